/*
 * Issues and checks the SSH certificates by which a mailbox's identity key vouches for a working
 * key. CertificateForm holds the rules that do not depend on the current time;
 * CheckCertificateRecord applies just those, and CheckCertificate adds the longest lifetime and
 * the clock. NewCertificate signs first and then puts its own result through CheckCertificate, so
 * it returns nothing that a reader with the same clock would refuse.
 */
#include "protocol/certificate.h"

#include <algorithm>
#include <limits>
#include <string>

#include "protocol/keytypes.h"
#include "protocol/serial.h"
#include "protocol/signature.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {

namespace {

Error Bad(std::string_view words) { return WithWords(ErrBadCertificate, words); }

bool SameKey(const ssh::PublicKey& a, const ssh::PublicKey& b) { return std::ranges::equal(a.wire(), b.wire()); }

// A clock before 1970 counts as second 0, matching the lower bound that NewCertificate puts on
// valid after.
int64_t SecondsOf(Time now) { return std::max<int64_t>(UnixSeconds(now), 0); }

}  // namespace

const Error& ErrCertificateNotBegun() {
  static const Error e = WithWords(ErrCertificateNotValid, "it has not begun");
  return e;
}

const Error& ErrCertificateEnded() {
  static const Error e = WithWords(ErrCertificateNotValid, "it has ended");
  return e;
}

Time Certificate::NotBefore() const { return FromUnixSeconds(valid_after()); }
Time Certificate::NotAfter() const { return FromUnixSeconds(valid_before()); }

Duration Certificate::Lifetime() const {
  int64_t seconds = valid_before() - valid_after();
  // The largest number of whole seconds whose nanoseconds fit in 64 bits, 9223372036 or about 292
  // years. A certificate checked only by CheckCertificateRecord can run longer, and its lifetime
  // is then reported as Duration::max().
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return seconds > kMax ? Duration::max() : Duration(std::chrono::seconds(seconds));
}

bool Certificate::SignsMessages(Time now) const {
  // The comparison is strict: with exactly kSignsMessagesSeconds left the answer is already false.
  // The start of the certificate plays no part here.
  return valid_before() - UnixSeconds(now) > kSignsMessagesSeconds;
}

Result<std::unique_ptr<ssh::Signer>> Certificate::Signer(std::shared_ptr<ssh::Signer> working_key) const {
  return ssh::NewCertSigner(key_, std::move(working_key));
}

Error CheckWorkingKey(const Identity& identity, const ssh::PublicKey& key) {
  std::string_view work = WorkingKeyType(identity.Type());
  // An empty work means that the identity's type has no working key type, so no key can pass.
  if (work.empty() || key.type() != work || key.raw().empty()) {
    std::string words = "the working key is not an ";
    words += work;
    words += " key";
    return Bad(words);
  }
  if (Error e = CheckKeyOfType(work, key); !e.ok()) {
    std::string words = "the working key fails the ";
    words += work;
    words += " key checks: ";
    words += e.message();
    return Bad(words);
  }
  if (SameKey(key, identity.PublicKey())) return Bad("the working key is the identity key");
  return {};
}

Result<Certificate> CertificateForm(const Identity& identity, const ssh::PublicKey& key) {
  const ssh::Certificate* cert = key.certificate();
  if (cert == nullptr) return Bad("the signing key is not a certificate");
  if (cert->cert_type() != ssh::kUserCert) return Bad("it is not a user certificate");
  if (cert->key_id() != kCertificateKeyId) return Bad("its key id is not nevrik-cert-v1");
  if (cert->serial() == 0 || cert->serial() > kMaxSerial) return Bad("its serial is not from 1 to 2^53 \u2212 1");
  // The count is tested first, so that principals()[0] is read only when it exists.
  if (cert->principals().size() != 1 || cert->principals()[0] != identity.Address().String()) {
    return Bad("its one principal must be the mailbox's address");
  }
  if (!cert->critical_options().empty()) return Bad("it carries a critical option");
  if (!cert->extensions().empty()) return Bad("it carries an extension");
  if (cert->nonce().size() != 32 || !cert->reserved().empty()) {
    return Bad("its nonce is not 32 bytes, or its reserved field is not empty");
  }
  if (!SameKey(cert->signature_key(), identity.PublicKey())) return Bad("it is not signed by the mailbox's identity");
  NEVRIK_TRY(CheckWorkingKey(identity, cert->key()));
  // Compares the signature's bytes with those of its OneSignature form, so a second encoding of
  // the same signature is refused even if it would verify.
  if (ssh::MarshalSignature(cert->signature()) != ssh::MarshalSignature(OneSignature(cert->signature()))) {
    return Bad("the identity's signature on it is not in its one form");
  }
  // Compared as unsigned, before any conversion: SSH's "forever", 2^64 - 1, is refused here
  // instead of turning into -1. The bound also keeps the signed subtraction of the two dates in
  // Lifetime and CheckCertificate from overflowing.
  if (cert->valid_after() > static_cast<uint64_t>(kLastCertificateSecond) ||
      cert->valid_before() > static_cast<uint64_t>(kLastCertificateSecond)) {
    return Bad("it names a date after 9999-12-31");
  }
  // The SSH library's own check with its clock at the certificate's first
  // second: what it adds to the above is valid after strictly before valid
  // before, and the identity's signature over the certificate.  The clock
  // is in Unix seconds, since a date in the year 9999 is past what Time
  // holds; valid after is at most kLastCertificateSecond, so it fits.
  if (!ssh::CheckCertificateAtUnix(*cert, identity.Address().String(), static_cast<int64_t>(cert->valid_after()))
           .ok()) {
    return Bad("the identity's signature on it does not verify");
  }
  return Certificate(key);
}

Result<Certificate> CheckCertificateRecord(const Identity& identity, const ssh::PublicKey& key) {
  return CertificateForm(identity, key);
}

Result<Certificate> CheckCertificate(const Identity& identity, const ssh::PublicKey& key, Time now) {
  Result<Certificate> cert = CertificateForm(identity, key);
  if (!cert.ok()) return cert;
  if (cert->valid_before() - cert->valid_after() > kMaxCertificateSeconds) {
    return Bad("it runs longer than 45 days and an hour");
  }
  int64_t t = SecondsOf(now);
  // The first second is inside and the last bound outside: with valid after 100 and valid before
  // 200, seconds 100 to 199 pass and 200 has ended.
  if (t < cert->valid_after()) return ErrCertificateNotBegun();
  if (t >= cert->valid_before()) return ErrCertificateEnded();
  return cert;
}

Result<Certificate> NewCertificate(const Identity& identity, ssh::Signer& signer, const ssh::PublicKey& working_key,
                                   uint64_t serial, Time now, Duration lifetime) {
  if (!SameKey(signer.public_key(), identity.PublicKey())) return ErrSignerNotIdentity;
  // Kept at 0 or above because the field is unsigned; a negative start would become a huge date.
  int64_t valid_after = std::max<int64_t>(UnixSeconds(now) - kCertificateBackdate, 0);
  // Fractions are cut off, so 1.9 seconds count as 1, and a negative lifetime becomes 0. The
  // seconds run from the backdated start, not from now; with 0 of them both dates are equal, which
  // CertificateForm refuses.
  int64_t seconds = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count(), 0);
  ssh::CertificateFields fields{
      .nonce = {},  // SignCertificate draws it
      .key = working_key,
      .serial = serial,
      .cert_type = ssh::kUserCert,
      .key_id = std::string(kCertificateKeyId),
      .principals = {identity.Address().String()},
      .valid_after = static_cast<uint64_t>(valid_after),
      .valid_before = static_cast<uint64_t>(valid_after) + static_cast<uint64_t>(seconds),
      .critical_options = {},
      .extensions = {},
      .reserved = {},
  };
  Result<ssh::Certificate> cert = ssh::SignCertificate(std::move(fields), signer);
  if (!cert.ok()) return cert.error();
  // The serial, the working key and the lifetime are first judged here, after signing, so a bad
  // argument comes back as a certificate error.
  return CheckCertificate(identity, cert->AsPublicKey(), now);
}

}  // namespace nevrik::protocol
