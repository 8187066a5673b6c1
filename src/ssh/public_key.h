// SSH public keys, as blobs in the wire encoding (RFC 4253 section 6.6) and
// as public key lines ("type base64 [comment]").
//
// ssh-ed25519 and ecdsa-sha2-nistp256 keys are fully understood: parsed,
// checked (a P-256 point must be uncompressed and on the curve) and used to
// verify signatures.  The other published OpenSSH types (ssh-rsa, ssh-dss,
// ecdsa-sha2-nistp384/521 and the two security-key types) are parsed far
// enough to check their structure and report their type name; they verify
// nothing.  Certificates (the "-cert-v01@openssh.com" types) are public keys
// too: certificate() gives the parsed certificate.
//
// A PublicKey is an immutable value.  Its wire encoding is exactly the blob
// it was parsed from, and two keys are equal when their wire encodings are.
#ifndef NEVRIK_SSH_PUBLIC_KEY_H_
#define NEVRIK_SSH_PUBLIC_KEY_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "ssh/signature.h"

namespace nevrik::ssh {

class Certificate;

inline constexpr std::string_view kEd25519Type = "ssh-ed25519";
inline constexpr std::string_view kEcdsaP256Type = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kEd25519CertType = "ssh-ed25519-cert-v01@openssh.com";
inline constexpr std::string_view kEcdsaP256CertType = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
// What a certificate type appends to the type name of the key it certifies.
inline constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kP256PointSize = 65;

// The blob is not a well-formed key of the type it names.
inline constexpr Sentinel ErrBadKey{"ssh: malformed public key"};
// The type name is not one of the published OpenSSH key or certificate types.
inline constexpr Sentinel ErrUnknownKeyType{"ssh: unknown key type"};
// The key parsed, but this program does not verify signatures made by its type.
inline constexpr Sentinel ErrUnsupportedKeyType{"ssh: unsupported key type"};
inline constexpr Sentinel ErrBadKeyLine{"ssh: malformed public key line"};

enum class KeyKind {
  kEd25519,
  kEcdsaP256,
  kOther,        // a published type parsed for its structure only
  kCertificate,  // certificate() is set
};

class PublicKey {
 public:
  // An empty key: no type, no encoding; a placeholder until assigned.
  PublicKey() = default;
  // The whole blob must be one key; trailing bytes are refused.
  static Result<PublicKey> Parse(ByteSpan blob);
  // The type of a blob (its first string) without parsing the rest.
  static Result<std::string_view> TypeOf(ByteSpan blob);

  static PublicKey Ed25519(const std::array<uint8_t, kEd25519KeySize>& raw);
  // point: 0x04, X, Y; ErrBadKey when it is not on P-256.
  static Result<PublicKey> EcdsaP256(ByteSpan point);

  KeyKind kind() const { return kind_; }
  bool is_certificate() const { return kind_ == KeyKind::kCertificate; }
  bool empty() const { return wire_.empty(); }
  // The key's SSH type name, e.g. "ssh-ed25519".
  const std::string& type() const { return type_; }
  // The wire encoding (the blob).
  ByteSpan wire() const { return wire_; }

  // ssh-ed25519: the 32 raw bytes; ecdsa-sha2-nistp256: the 65-byte point;
  // empty for other kinds.
  ByteSpan raw() const { return ByteSpan(wire_).subspan(raw_offset_, raw_size_); }
  // Set only for KeyKind::kCertificate.
  const Certificate* certificate() const { return cert_.get(); }

  // Whether sig is this key's valid signature of data.  A certificate
  // verifies with the key it certifies.  ErrBadSignature when it does not
  // verify (or is not of this key's format); ErrUnsupportedKeyType for keys
  // of KeyKind::kOther.
  Error Verify(ByteSpan data, const Signature& sig) const;

  // "SHA256:" and the unpadded base64 of the SHA-256 of the wire encoding,
  // as ssh-keygen -l prints it.
  std::string Fingerprint() const;

  friend bool operator==(const PublicKey& a, const PublicKey& b);

 private:
  friend class Certificate;
  friend struct KeyParser;  // public_key.cc

  KeyKind kind_ = KeyKind::kOther;
  std::string type_;
  Buffer wire_;
  size_t raw_offset_ = 0, raw_size_ = 0;  // raw() within wire_
  std::shared_ptr<const Certificate> cert_;
};

// A public key line: "type base64 [comment]", as in .pub and authorized_keys
// files.
struct PublicKeyLine {
  PublicKey key;
  std::string comment;  // empty when the line has none
};

// One line; a final "\n" (or "\r\n") is allowed, and blanks or tabs around
// the fields.  The type field must name the blob's own type.  A line that
// is not of this form fails with ErrBadKeyLine; a blob that is no key, with
// the key parser's error.
Result<PublicKeyLine> ParsePublicKeyLine(std::string_view text);
// "type base64", then " comment" when one is given, then "\n".
std::string PublicKeyLineOf(const PublicKey& key, std::string_view comment = {});

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_PUBLIC_KEY_H_
