/*
 * Builds and checks SSHSIG blobs. Sign hashes the message and passes the digest to SignSha512,
 * which has the signer sign the output of SignedData and packs the result with the signer's public
 * key. Verify takes a blob apart, compares its key and namespace with the caller's, rebuilds the
 * signed bytes and has the key check them. Both directions use SignedData, so a change to its
 * layout breaks existing signatures.
 */
#include "sshsig/sshsig.h"

#include <algorithm>
#include <array>

#include "crypto/hash.h"
#include "ssh/signature.h"
#include "ssh/wire.h"

namespace nevrik::sshsig {

namespace {

// The security-key formats carry a flags byte and a counter after the blob.
bool IsSecurityKeyFormat(std::string_view format) {
  return format == "sk-ssh-ed25519@openssh.com" || format == "sk-ecdsa-sha2-nistp256@openssh.com";
}

}  // namespace

std::string UnsupportedVersionError::Message() const {
  return "sshsig: unsupported signature version " + std::to_string(version_);
}

Buffer SignedData(std::string_view ns, std::string_view hash_algorithm, ByteSpan digest) {
  Buffer out;
  // Each 4 is a length prefix, and the one without a size beside it is the empty reserved string.
  // A 4-byte namespace with "sha512" comes to 96 bytes.
  out.reserve(kMagic.size() + 4 + ns.size() + 4 + 4 + hash_algorithm.size() + 4 + digest.size());
  ssh::Writer w(&out);
  w.PutBytes(AsBytes(kMagic)).PutString(ns).PutString(ByteSpan{}).PutString(hash_algorithm).PutString(digest);
  return out;
}

Result<Buffer> Sign(ssh::Signer& signer, ByteSpan message, std::string_view ns) {
  return SignSha512(signer, crypto::Sha512(message), ns);
}

Result<Buffer> SignSha512(ssh::Signer& signer, const crypto::Digest512& sha512, std::string_view ns) {
  if (ns.empty()) return ErrEmptyNamespace;
  // PutString aborts the process on such a length, so it is turned into an error first.
  if (ns.size() > UINT32_MAX) return ErrNamespaceTooLong;
  Result<ssh::Signature> sig = signer.Sign(SignedData(ns, kHashSha512, sha512));
  if (!sig.ok()) return sig.error();
  Buffer record = ssh::MarshalSignature(*sig);
  // For a certificate signer this is the certificate's blob, so Verify must be given the
  // certificate, not the plain key.
  ByteSpan key = signer.public_key().wire();
  Buffer out;
  out.reserve(kMagic.size() + 4 + 4 + key.size() + 4 + ns.size() + 4 + 4 + kHashSha512.size() + 4 + record.size());
  ssh::Writer w(&out);
  w.PutBytes(AsBytes(kMagic))
      .PutUint32(kVersion)
      .PutString(key)
      .PutString(ns)
      .PutString(ByteSpan{})
      .PutString(kHashSha512)
      .PutString(record);
  return out;
}

Error Verify(const ssh::PublicKey& key, ByteSpan message, ByteSpan blob, std::string_view ns) {
  return Verify(key, message, blob, ns, Sha512Of());
}

Error Verify(const ssh::PublicKey& key, ByteSpan message, ByteSpan blob, std::string_view ns, const Sha512Of& sha512) {
  if (ns.empty()) return ErrEmptyNamespace;
  ssh::Reader r(blob);
  ByteSpan magic;
  // The magic has no length prefix. A blob too short to hold it counts as no signature, not as a
  // truncated one.
  if (!r.ReadBytes(kMagic.size(), &magic).ok() || AsText(magic) != kMagic) return ErrNotSignature;
  uint32_t version = 0;
  if (!r.ReadUint32(&version).ok()) return ErrTruncated;
  if (version != kVersion) return MakeError<UnsupportedVersionError>(version);
  ByteSpan public_key, signed_ns, reserved, hash, record;
  for (ByteSpan* field : {&public_key, &signed_ns, &reserved, &hash, &record}) {
    if (!r.ReadString(field).ok()) return ErrTruncated;
  }
  if (!r.empty()) return ErrTrailingAfterSignature;
  if (!std::ranges::equal(public_key, key.wire())) return ErrDifferentKey;
  if (AsText(signed_ns) != ns) return ErrOtherNamespace;
  std::string_view hash_name = AsText(hash);
  if (hash_name != kHashSha512 && hash_name != kHashSha256) return ErrUnsupportedHash;
  Result<ssh::Signature> sig = ssh::ParseSignature(record);
  if (!sig.ok()) return ErrMalformed;
  if (sig->format == "ssh-rsa") return ErrLegacyRsa;
  if (!sig->rest.empty() && !IsSecurityKeyFormat(sig->format)) return ErrTrailingInSignature;
  Buffer data;
  if (hash_name == kHashSha512) {
    // sha512 is empty when the shorter overload calls, and the message is hashed here instead. A
    // supplied digest is used as given, so it must be that of this message.
    data = SignedData(AsText(signed_ns), hash_name, sha512 ? sha512() : crypto::Sha512(message));
  } else {
    data = SignedData(AsText(signed_ns), hash_name, crypto::Sha256(message));
  }
  // Any failure from the key, an unsupported key type included, is reported as ErrDidNotVerify.
  if (!key.Verify(data, *sig).ok()) return ErrDidNotVerify;
  return {};
}

}  // namespace nevrik::sshsig
