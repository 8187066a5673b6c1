/*
 * Decides who signed a statement and whether the signature holds. The armor is first turned into a
 * blob and the key that blob names; that key is either the identity's own or a certificate put to
 * the caller's rule, and the signature is then checked against whichever key was accepted. The
 * overloads taking armored text only read it and pass the result on, and those taking a time only
 * build a rule, so all of them end in the one VerifySignedWith that takes a ReadSignature.
 */
#include "protocol/signer.h"

#include <algorithm>

#include "crypto/hash.h"
#include "protocol/signature.h"
#include "protocol/timestamp.h"
#include "ssh/wire.h"
#include "sshsig/sshsig.h"

namespace nevrik::protocol {

CertificateRule CertificateAt(Time now) {
  // The time is captured by value, so the rule stays valid after this call returns and judges
  // every certificate at the same instant.
  return [now](const Identity& identity, const ssh::PublicKey& key) { return CheckCertificate(identity, key, now); };
}

CertificateRule CertificateRecord() { return &CheckCertificateRecord; }

namespace {

// Dearmor, then SigningKey.
Result<ReadSignature> ReadArmored(std::string_view armored) {
  Result<Buffer> blob = Dearmor(armored);
  if (!blob.ok()) return blob.error();
  // The key is read before the blob is moved into the result; afterwards *blob must not be used.
  Result<ssh::PublicKey> key = SigningKey(*blob);
  if (!key.ok()) return key.error();
  return ReadSignature{std::move(*blob), std::move(*key)};
}

}  // namespace

Result<ReadSignature> ReadStatementSignature(const Identity& identity, std::string_view armored) {
  // The bound is tested on the text itself, so an overlong armor is refused before it is decoded.
  if (!WithinBound(identity, armored)) return ErrSignatureTooLongForType;
  return ReadArmored(armored);
}

Result<Signer> VerifySigned(const Identity& identity, ByteSpan statement, std::string_view armored,
                            std::string_view ns, Time now) {
  return VerifySignedWith(identity, statement, armored, ns, CertificateAt(now));
}

Result<Signer> VerifySigned(const Identity& identity, ByteSpan statement, const ReadSignature& sig,
                            std::string_view ns, Time now, const sshsig::Sha512Of& sha512) {
  return VerifySignedWith(identity, statement, sig, ns, CertificateAt(now), sha512);
}

Result<Signer> VerifySignedWith(const Identity& identity, ByteSpan statement, std::string_view armored,
                                std::string_view ns, const CertificateRule& rule) {
  Result<ReadSignature> sig = ReadStatementSignature(identity, armored);
  if (!sig.ok()) return sig.error();
  return VerifySignedWith(identity, statement, *sig, ns, rule);
}

Result<Signer> VerifySignedWith(const Identity& identity, ByteSpan statement, const ReadSignature& sig,
                                std::string_view ns, const CertificateRule& rule, const sshsig::Sha512Of& sha512) {
  // The whole wire encodings are compared. Once they match, a failed check is final: the
  // certificate rule is not tried as a second chance.
  if (std::ranges::equal(sig.key.wire(), identity.PublicKey().wire())) {
    NEVRIK_TRY(sshsig::Verify(identity.PublicKey(), statement, sig.blob, ns, sha512));
    return Signer();
  }
  // Without a rule no certificate is admitted: only the identity may sign.
  if (!rule) return ErrSignerNotIdentity;
  // The rule runs before the signature check, so a refused certificate is reported ahead of a bad
  // signature. The check then uses the key from the certificate the rule returned.
  Result<Certificate> cert = rule(identity, sig.key);
  if (!cert.ok()) return cert.error();
  NEVRIK_TRY(sshsig::Verify(cert->PublicKey(), statement, sig.blob, ns, sha512));
  return Signer(std::move(*cert));
}

Result<ssh::PublicKey> SigningKey(ByteSpan blob) {
  ssh::Reader r(blob);
  ByteSpan magic, key;
  uint32_t version = 0;
  // The order of the reads is the blob's layout: the magic as bare bytes, the version, then the
  // key as a string. Each is read only if the one before it was right.
  if (!r.ReadBytes(sshsig::kMagic.size(), &magic).ok() || AsText(magic) != sshsig::kMagic || !r.ReadUint32(&version).ok() ||
      version != sshsig::kVersion || !r.ReadString(&key).ok()) {
    return ErrNotSignatureBlob;
  }
  Result<ssh::PublicKey> parsed = ssh::PublicKey::Parse(key);
  if (!parsed.ok() || !std::ranges::equal(parsed->wire(), key)) return ErrSignatureKey;
  return parsed;
}

Result<Time> CertificateBegan(std::string_view armored) {
  Result<ReadSignature> sig = ReadArmored(armored);
  if (!sig.ok()) return sig.error();
  return CertificateBegan(*sig);
}

Result<Time> CertificateBegan(const ReadSignature& sig) {
  const ssh::Certificate* cert = sig.key.certificate();
  // The bound keeps the cast below from going negative: a valid-after of 2^64-1 would otherwise
  // become second -1.
  if (cert == nullptr || cert->valid_after() > (uint64_t{1} << 62)) {
    return WithWords(ErrBadCertificate, "the signing key is not a certificate");
  }
  return FromUnixSeconds(static_cast<int64_t>(cert->valid_after()));
}

std::string StatementHash(ByteSpan statement) { return HexEncode(crypto::Sha256(statement)); }

}  // namespace nevrik::protocol
