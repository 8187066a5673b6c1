#include "protocol/signer.h"

#include <algorithm>

#include "crypto/hash.h"
#include "protocol/signature.h"
#include "protocol/timestamp.h"
#include "ssh/wire.h"
#include "sshsig/sshsig.h"

namespace nevrik::protocol {

CertificateRule CertificateAt(Time now) {
  return [now](const Identity& identity, const ssh::PublicKey& key) { return CheckCertificate(identity, key, now); };
}

CertificateRule CertificateRecord() { return &CheckCertificateRecord; }

Result<Signer> VerifySigned(const Identity& identity, ByteSpan statement, std::string_view armored,
                            std::string_view ns, Time now) {
  return VerifySignedWith(identity, statement, armored, ns, CertificateAt(now));
}

Result<Signer> VerifySignedWith(const Identity& identity, ByteSpan statement, std::string_view armored,
                                std::string_view ns, const CertificateRule& rule) {
  if (!WithinBound(identity, armored)) return ErrSignatureTooLongForType;
  Result<Buffer> blob = Dearmor(armored);
  if (!blob.ok()) return blob.error();
  Result<ssh::PublicKey> key = SigningKey(*blob);
  if (!key.ok()) return key.error();
  if (std::ranges::equal(key->wire(), identity.PublicKey().wire())) {
    NEVRIK_TRY(sshsig::Verify(identity.PublicKey(), statement, *blob, ns));
    return Signer();
  }
  // Without a rule no certificate is admitted: only the identity may sign.
  if (!rule) return ErrSignerNotIdentity;
  Result<Certificate> cert = rule(identity, *key);
  if (!cert.ok()) return cert.error();
  NEVRIK_TRY(sshsig::Verify(cert->PublicKey(), statement, *blob, ns));
  return Signer(std::move(*cert));
}

Result<ssh::PublicKey> SigningKey(ByteSpan blob) {
  ssh::Reader r(blob);
  ByteSpan magic, key;
  uint32_t version = 0;
  if (!r.ReadBytes(sshsig::kMagic.size(), &magic).ok() || AsText(magic) != sshsig::kMagic || !r.ReadUint32(&version).ok() ||
      version != sshsig::kVersion || !r.ReadString(&key).ok()) {
    return ErrNotSignatureBlob;
  }
  Result<ssh::PublicKey> parsed = ssh::PublicKey::Parse(key);
  if (!parsed.ok() || !std::ranges::equal(parsed->wire(), key)) return ErrSignatureKey;
  return parsed;
}

Result<Time> CertificateBegan(std::string_view armored) {
  Result<Buffer> blob = Dearmor(armored);
  if (!blob.ok()) return blob.error();
  Result<ssh::PublicKey> key = SigningKey(*blob);
  if (!key.ok()) return key.error();
  const ssh::Certificate* cert = key->certificate();
  if (cert == nullptr || cert->valid_after() > (uint64_t{1} << 62)) {
    return WithWords(ErrBadCertificate, "the signing key is not a certificate");
  }
  return FromUnixSeconds(static_cast<int64_t>(cert->valid_after()));
}

std::string StatementHash(ByteSpan statement) { return HexEncode(crypto::Sha256(statement)); }

}  // namespace nevrik::protocol
