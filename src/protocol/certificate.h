// Working-key certificates: an OpenSSH user certificate that the identity
// key issues to an ssh-ed25519 working key for one address, so that the
// identity key can stay offline.  A certificate counts only when every
// field has the one value below:
//
//   type user, a 32-byte nonce, key id "nevrik-cert-v1", serial 1 to
//   2^53 - 1, the address text as the one principal, no critical option,
//   no extension, an empty reserved field, signed by the identity key with
//   its signature in its one form, valid after < valid before, both at most
//   9999-12-31T23:59:59Z.
#ifndef NEVRIK_PROTOCOL_CERTIFICATE_H_
#define NEVRIK_PROTOCOL_CERTIFICATE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/identity.h"
#include "ssh/certificate.h"
#include "ssh/public_key.h"
#include "ssh/signer.h"

namespace nevrik::protocol {

inline constexpr Sentinel ErrBadCertificate{"bad certificate"};
inline constexpr Sentinel ErrCertificateNotValid{"the certificate is not valid now"};
inline constexpr Sentinel ErrSignerNotIdentity{"the signer is not the mailbox's identity key"};

// ErrCertificateNotValid with the words "it has not begun" / "it has ended";
// each is made once and tested by identity (Is(err, ErrCertificateNotBegun())),
// and both still test as ErrCertificateNotValid.
const Error& ErrCertificateNotBegun();
const Error& ErrCertificateEnded();

inline constexpr std::string_view kCertificateKeyId = "nevrik-cert-v1";
// The last second a certificate may name: 9999-12-31T23:59:59Z.
inline constexpr int64_t kLastCertificateSecond = 253402300799;
// The longest a certificate may run: 45 days and an hour.
inline constexpr int64_t kMaxCertificateSeconds = 3891600;
// A certificate begins this long before it is made.
inline constexpr int64_t kCertificateBackdate = 3600;
// A working key signs messages only while more than this remains.
inline constexpr int64_t kSignsMessagesSeconds = 604800;

class Certificate {
 public:
  uint64_t Serial() const { return cert().serial(); }
  // Valid after and valid before.  Times beyond what Time holds (past 2262)
  // read as Time::max(); the exact seconds are valid_after()/valid_before().
  Time NotBefore() const;
  Time NotAfter() const;
  Duration Lifetime() const;
  int64_t valid_after() const { return static_cast<int64_t>(cert().valid_after()); }
  int64_t valid_before() const { return static_cast<int64_t>(cert().valid_before()); }
  // True while more than 7 days remain from now to NotAfter.
  bool SignsMessages(Time now) const;
  // The certificate as an SSH public key (the content of a certificate file).
  const ssh::PublicKey& PublicKey() const { return key_; }
  // The certified key.
  const ssh::PublicKey& WorkingKey() const { return cert().key(); }
  const ssh::Certificate& cert() const { return *key_.certificate(); }
  // Signs with the private working key and presents this certificate;
  // fails when the key is not the certified one.
  Result<std::unique_ptr<ssh::Signer>> Signer(std::shared_ptr<ssh::Signer> working_key) const;

 private:
  friend Result<Certificate> CertificateForm(const Identity&, const ssh::PublicKey&);
  explicit Certificate(ssh::PublicKey key) : key_(std::move(key)) {}
  ssh::PublicKey key_;  // a key of KeyKind::kCertificate
};

// Issues a certificate for working_key: valid after now - 1 hour (not below
// 0), valid before that plus lifetime (a negative lifetime counts as 0),
// signed by signer, which must hold the identity key; then CheckCertificate
// of it at now.
Result<Certificate> NewCertificate(const Identity& identity, ssh::Signer& signer, const ssh::PublicKey& working_key,
                                   uint64_t serial, Time now, Duration lifetime);

// The form rules, the length rule and validity at now.
Result<Certificate> CheckCertificate(const Identity& identity, const ssh::PublicKey& key, Time now);

// The form rules only, for statements kept earlier.
Result<Certificate> CheckCertificateRecord(const Identity& identity, const ssh::PublicKey& key);

// The form rules (including the working-key rules); every failure is
// ErrBadCertificate with words.
Result<Certificate> CertificateForm(const Identity& identity, const ssh::PublicKey& key);

// The working-key rules on a certified key.
Error CheckWorkingKey(const Identity& identity, const ssh::PublicKey& key);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_CERTIFICATE_H_
