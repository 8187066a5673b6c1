// The SSH signature blob (OpenSSH's SSHSIG format): what a key signs for a
// message under a namespace, and the blob that carries the signature.
//
//   "SSHSIG", uint32 version 1, string publickey, string namespace,
//   string reserved, string hash_algorithm, string signature
//
// The key signs "SSHSIG", string namespace, string reserved (always empty),
// string hash_algorithm, string H(message).  Sign always writes version 1,
// an empty reserved field and "sha512"; Verify also takes "sha256", the
// other hash OpenSSH writes.
#ifndef NEVRIK_SSHSIG_SSHSIG_H_
#define NEVRIK_SSHSIG_SSHSIG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/hash.h"
#include "ssh/public_key.h"
#include "ssh/signer.h"

namespace nevrik::sshsig {

inline constexpr std::string_view kMagic = "SSHSIG";
inline constexpr uint32_t kVersion = 1;
inline constexpr std::string_view kHashSha512 = "sha512";
inline constexpr std::string_view kHashSha256 = "sha256";

inline constexpr Sentinel ErrEmptyNamespace{"sshsig: empty namespace"};
inline constexpr Sentinel ErrNamespaceTooLong{"sshsig: namespace too long"};
inline constexpr Sentinel ErrNotSignature{"sshsig: not an SSH signature"};
inline constexpr Sentinel ErrTruncated{"sshsig: truncated signature"};
inline constexpr Sentinel ErrTrailingAfterSignature{"sshsig: trailing data after the signature"};
inline constexpr Sentinel ErrDifferentKey{"sshsig: signed by a different key"};
inline constexpr Sentinel ErrOtherNamespace{"sshsig: signature is for another namespace"};
inline constexpr Sentinel ErrUnsupportedHash{"sshsig: unsupported hash algorithm"};
inline constexpr Sentinel ErrMalformed{"sshsig: malformed signature"};
inline constexpr Sentinel ErrLegacyRsa{"sshsig: legacy \"ssh-rsa\" (SHA-1) signatures are not accepted"};
inline constexpr Sentinel ErrTrailingInSignature{"sshsig: trailing data in the signature"};
inline constexpr Sentinel ErrDidNotVerify{"sshsig: signature did not verify"};

// A blob whose version field is not 1.
class UnsupportedVersionError final : public ErrorValue {
 public:
  explicit UnsupportedVersionError(uint32_t version) : version_(version) {}
  uint32_t version() const { return version_; }
  std::string Message() const override;

 private:
  uint32_t version_;
};

// The bytes a key signs: the digest of the message under hash_algorithm.
Buffer SignedData(std::string_view ns, std::string_view hash_algorithm, ByteSpan digest);

// The blob of signer's signature of message under ns ("sha512").  Signing
// an ECDSA key draws its nonce from the secure random source.
Result<Buffer> Sign(ssh::Signer& signer, ByteSpan message, std::string_view ns);
// The same of the message given by its SHA-512, the digest the signature is
// made over: for a caller that took it beside other work.
Result<Buffer> SignSha512(ssh::Signer& signer, const crypto::Digest512& sha512, std::string_view ns);

// Whether blob is key's signature of message under ns; the first failing
// rule's error.  A certificate as key verifies with the key it certifies.
Error Verify(const ssh::PublicKey& key, ByteSpan message, ByteSpan blob, std::string_view ns);

// The SHA-512 of the message, taken elsewhere (on another thread, while
// the message was still being opened); asked only when the blob names
// "sha512" and every rule before the key's check holds.
using Sha512Of = std::function<crypto::Digest512()>;
// Verify with message's SHA-512 from sha512 when one is given: the same
// rules in the same order, the same errors.
Error Verify(const ssh::PublicKey& key, ByteSpan message, ByteSpan blob, std::string_view ns, const Sha512Of& sha512);

}  // namespace nevrik::sshsig

#endif  // NEVRIK_SSHSIG_SSHSIG_H_
