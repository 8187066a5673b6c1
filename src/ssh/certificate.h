// OpenSSH certificates (PROTOCOL.certkeys): a key, its validity and
// principals, signed by a certificate authority's key.
//
//   type, nonce, key fields, serial, cert type, key id, principals,
//   valid after, valid before, critical options, extensions, reserved,
//   signature key, signature
//
// A parsed Certificate keeps the blob it came from: wire() is that blob and
// signed_bytes() is everything before the signature string, the bytes the
// authority signed.  Certificates are made by SignCertificate (which fills a
// fresh nonce and signs through any Signer) or, with a signature of the
// caller's choosing, by Assemble.  A certificate is also a public key:
// PublicKey::Parse of its blob gives a key of KeyKind::kCertificate.
#ifndef NEVRIK_SSH_CERTIFICATE_H_
#define NEVRIK_SSH_CERTIFICATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "ssh/public_key.h"
#include "ssh/signature.h"

namespace nevrik::ssh {

class Signer;

inline constexpr uint32_t kUserCert = 1;
inline constexpr uint32_t kHostCert = 2;
// valid_before of a certificate that never expires.
inline constexpr uint64_t kCertTimeInfinity = UINT64_MAX;
inline constexpr size_t kCertNonceSize = 32;

inline constexpr Sentinel ErrBadCertificate{"ssh: malformed certificate"};
// The authority's key is itself a certificate.
inline constexpr Sentinel ErrCertificateAuthority{"ssh: a certificate authority's key is not a certificate"};

// Refusals of CheckCertificate.
inline constexpr Sentinel ErrCertNotUser{"ssh: not a user certificate"};
inline constexpr Sentinel ErrCertCriticalOption{"ssh: unsupported critical option in certificate"};
inline constexpr Sentinel ErrCertPrincipal{"ssh: principal not in the certificate's valid principals"};
inline constexpr Sentinel ErrCertNotYetValid{"ssh: certificate is not yet valid"};
inline constexpr Sentinel ErrCertExpired{"ssh: certificate has expired"};
inline constexpr Sentinel ErrCertSignature{"ssh: certificate signature does not verify"};

// A critical option or extension: a name and its data as stored (for a
// text value, the data is itself an SSH string holding the text).
struct CertOption {
  std::string name;
  Buffer data;
  friend bool operator==(const CertOption&, const CertOption&) = default;
};

// Everything a certificate says except the authority's key and signature.
struct CertificateFields {
  Buffer nonce;
  PublicKey key;  // the certified key; never a certificate
  uint64_t serial = 0;
  uint32_t cert_type = kUserCert;
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = kCertTimeInfinity;
  std::vector<CertOption> critical_options;  // written in the order given
  std::vector<CertOption> extensions;        // written in the order given
  Buffer reserved;
};

class Certificate {
 public:
  // The whole blob must be one certificate; trailing bytes are refused.
  static Result<Certificate> Parse(ByteSpan blob);
  // Writes the fields with the given authority key and signature, unsigned
  // by this call: for tests and for re-encoding a signature.
  static Result<Certificate> Assemble(const CertificateFields& fields, const PublicKey& signature_key,
                                      const Signature& signature);

  // The certificate type name, e.g. "ssh-ed25519-cert-v01@openssh.com".
  const std::string& type() const { return type_; }
  const CertificateFields& fields() const { return fields_; }
  const Buffer& nonce() const { return fields_.nonce; }
  const PublicKey& key() const { return fields_.key; }
  uint64_t serial() const { return fields_.serial; }
  uint32_t cert_type() const { return fields_.cert_type; }
  const std::string& key_id() const { return fields_.key_id; }
  const std::vector<std::string>& principals() const { return fields_.principals; }
  uint64_t valid_after() const { return fields_.valid_after; }
  uint64_t valid_before() const { return fields_.valid_before; }
  const std::vector<CertOption>& critical_options() const { return fields_.critical_options; }
  const std::vector<CertOption>& extensions() const { return fields_.extensions; }
  const Buffer& reserved() const { return fields_.reserved; }
  const PublicKey& signature_key() const { return signature_key_; }
  const Signature& signature() const { return signature_; }

  // The blob.
  ByteSpan wire() const { return wire_; }
  // The bytes the authority signed: the blob up to the signature string.
  ByteSpan signed_bytes() const { return ByteSpan(wire_).first(signed_size_); }
  // The certificate as a public key (a key of KeyKind::kCertificate).
  PublicKey AsPublicKey() const;

 private:
  friend struct KeyParser;  // public_key.cc
  Certificate() = default;

  std::string type_;
  CertificateFields fields_;
  PublicKey signature_key_;
  Signature signature_;
  Buffer wire_;
  size_t signed_size_ = 0;
};

// Signs the fields as a certificate by authority: the nonce is replaced by
// kCertNonceSize fresh random bytes and the signature key is the authority's
// public key (which must not be a certificate).
Result<Certificate> SignCertificate(CertificateFields fields, Signer& authority);

// Whether cert may be used now for principal, as an SSH server checks a
// user certificate: a user certificate; no critical option other than
// force-command, source-address and verify-required (whose enforcement is
// the caller's); principal among the valid principals (an empty list names
// nobody); valid_after <= now < valid_before (kCertTimeInfinity never
// ends); and the authority's signature over signed_bytes() verifies with
// signature_key().  Whether that authority is trusted is the caller's call.
// The first failure is returned as one of the ErrCert* refusals above.
Error CheckCertificate(const Certificate& cert, std::string_view principal, Time now);
// The same with the clock in Unix seconds, which reach the far dates a
// certificate may name (Time, in nanoseconds, ends in 2262).
Error CheckCertificateAtUnix(const Certificate& cert, std::string_view principal, int64_t now);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_CERTIFICATE_H_
