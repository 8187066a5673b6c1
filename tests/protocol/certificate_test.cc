/*
 * Checks the rules for working-key certificates, both when NewCertificate issues one and when an
 * existing one is checked. GoodFields gives a set of fields that passes, a test changes one thing,
 * and Certified signs the result, so a refusal can be traced to that change.
 * CheckCertificateRecord applies the rules of form, and CheckCertificate also takes the current
 * time. The exact error words are compared, which fixes the rule that speaks for each case.
 */
#include "protocol/certificate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.h"
#include "protocol/serial.h"
#include "ssh/wire.h"

namespace nevrik::protocol {
namespace {

constexpr int64_t kT = 1735689600;  // 2025-01-01T00:00:00Z

// A mailbox with two different keys, as the working key may not be the identity key. The identity
// is built from identity_key, so it must be declared after it.
struct CertMailbox {
  std::shared_ptr<ssh::Signer> identity_key = testing::Ed25519Signer(7);
  Identity identity = testing::IdentityFor(identity_key->public_key());
  std::shared_ptr<ssh::Signer> working_key = testing::Ed25519Signer(8);
};

// Fields that pass every rule, valid from va to vb.
ssh::CertificateFields GoodFields(const CertMailbox& m, uint64_t va, uint64_t vb) {
  // The nonce length, the key id, the single principal and the empty option lists are each
  // required by a rule that FormRules breaks in turn.
  return ssh::CertificateFields{
      .nonce = Buffer(32, 9),
      .key = m.working_key->public_key(),
      .serial = 7,
      .cert_type = ssh::kUserCert,
      .key_id = "nevrik-cert-v1",
      .principals = {m.identity.Address().String()},
      .valid_after = va,
      .valid_before = vb,
      .critical_options = {},
      .extensions = {},
      .reserved = {},
  };
}

// The fields signed by ca as they stand (nonce included), with the signature
// record edited when asked.
ssh::PublicKey Certified(const ssh::CertificateFields& fields, ssh::Signer& ca,
                    const std::function<void(ssh::Signature&)>& edit = nullptr) {
  // The first assembly has an empty signature and serves to obtain the bytes to be signed. The
  // second puts the real signature next to the same fields.
  Result<ssh::Certificate> unsigned_cert = ssh::Certificate::Assemble(fields, ca.public_key(), ssh::Signature{});
  EXPECT_TRUE(unsigned_cert.ok()) << unsigned_cert.error().message();
  Result<ssh::Signature> sig = ca.Sign(unsigned_cert->signed_bytes());
  EXPECT_TRUE(sig.ok());
  // The edit comes after signing, so it can spoil the signature while the signed fields stay as
  // they were.
  if (edit) edit(*sig);
  Result<ssh::Certificate> cert = ssh::Certificate::Assemble(fields, ca.public_key(), *sig);
  EXPECT_TRUE(cert.ok()) << cert.error().message();
  return cert->AsPublicKey();
}

TEST(CertificateTest, NewCertificateLifetimes) {
  CertMailbox m;
  const Time now = FromUnixSeconds(kT);
  // A certificate starts an hour before now, and its lifetime counts from that start. So 1800
  // seconds ended half an hour ago, 3600 ends at this very second and counts as ended, and 3601
  // leaves one second of validity.
  struct Case {
    int64_t lifetime;
    const Sentinel* bad;  // ErrBadCertificate, or null
    bool ended;
  } cases[] = {
      {-5, &ErrBadCertificate, false},  // counts as 0: valid after == valid before
      {0, &ErrBadCertificate, false},
      {1800, nullptr, true},
      {3600, nullptr, true},
      {3601, nullptr, false},
      {kMaxCertificateSeconds, nullptr, false},
      {kMaxCertificateSeconds + 1, &ErrBadCertificate, false},
  };
  for (const Case& c : cases) {
    Result<Certificate> cert = NewCertificate(m.identity, *m.identity_key, m.working_key->public_key(), 42, now,
                                              std::chrono::seconds(c.lifetime));
    if (c.bad != nullptr) {
      ASSERT_FALSE(cert.ok()) << c.lifetime;
      EXPECT_EQ(cert.error().sentinel(), c.bad) << c.lifetime << ": " << cert.error().message();
    } else if (c.ended) {
      ASSERT_FALSE(cert.ok()) << c.lifetime;
      // The "ended" error also matches the broader "not valid" one, so a caller can test for
      // either.
      EXPECT_TRUE(Is(cert.error(), ErrCertificateEnded())) << c.lifetime;
      EXPECT_TRUE(Is(cert.error(), ErrCertificateNotValid));
    } else {
      ASSERT_TRUE(cert.ok()) << c.lifetime << ": " << cert.error().message();
      EXPECT_EQ(cert->valid_after(), kT - 3600);
      // For a lifetime of 3601 this is kT + 1.
      EXPECT_EQ(cert->valid_before(), kT - 3600 + c.lifetime);
      EXPECT_EQ(cert->Serial(), 42u);
      EXPECT_EQ(cert->Lifetime(), std::chrono::seconds(c.lifetime));
      EXPECT_EQ(cert->NotBefore(), FromUnixSeconds(kT - 3600));
      EXPECT_EQ(cert->WorkingKey(), m.working_key->public_key());
      EXPECT_EQ(cert->cert().nonce().size(), 32u);
    }
  }
  // A lifetime of zero makes the start and the end equal, and that is reported in the words for a
  // signature that does not verify. FormRules expects the same words for such a certificate made
  // by hand.
  EXPECT_EQ(NewCertificate(m.identity, *m.identity_key, m.working_key->public_key(), 42, now, std::chrono::seconds(0))
                .error()
                .message(),
            "bad certificate: the identity's signature on it does not verify");
  // One second over the limit. The extra hour in it makes up for the start lying an hour in the
  // past, so a certificate can still run 45 full days from its issue.
  EXPECT_EQ(NewCertificate(m.identity, *m.identity_key, m.working_key->public_key(), 42, now,
                           std::chrono::seconds(kMaxCertificateSeconds + 1))
                .error()
                .message(),
            "bad certificate: it runs longer than 45 days and an hour");
}

TEST(CertificateTest, NewCertificateRefuses) {
  CertMailbox m;
  const Time now = FromUnixSeconds(kT);
  const auto day = std::chrono::hours(24);
  // Before 01:00 on 1970-01-01 a certificate begins at 0.
  Result<Certificate> early = NewCertificate(m.identity, *m.identity_key, m.working_key->public_key(), 1,
                                             FromUnixSeconds(1800), day);
  ASSERT_TRUE(early.ok()) << early.error().message();
  EXPECT_EQ(early->valid_after(), 0);
  // The day counts from the start after it was raised to 0. Counting from 1800 - 3600 would have
  // given 84600.
  EXPECT_EQ(early->valid_before(), 86400);

  std::shared_ptr<ssh::Signer> stranger = testing::Ed25519Signer(9);
  // A key other than the mailbox's identity key gets an error of its own, not the general one for
  // a bad certificate.
  EXPECT_EQ(NewCertificate(m.identity, *stranger, m.working_key->public_key(), 1, now, day).error().sentinel(),
            &ErrSignerNotIdentity);
  // Arguments for NewCertificate that must be refused under the same rules as a certificate
  // received from elsewhere, with the words expected after the common prefix.
  struct Case {
    const char* name;
    ssh::PublicKey key;
    uint64_t serial;
    std::string words;
  } cases[] = {
      {"identity as working key", m.identity_key->public_key(), 1, "the working key is the identity key"},
      {"ecdsa working key", testing::P256Signer()->public_key(), 1, "the working key is not an ssh-ed25519 key"},
      {"serial 0", m.working_key->public_key(), 0, "its serial is not from 1 to 2^53 \u2212 1"},
      {"serial 2^53", m.working_key->public_key(), kMaxSerial + 1, "its serial is not from 1 to 2^53 \u2212 1"},
  };
  for (const Case& c : cases) {
    Result<Certificate> cert = NewCertificate(m.identity, *m.identity_key, c.key, c.serial, now, day);
    ASSERT_FALSE(cert.ok()) << c.name;
    EXPECT_EQ(cert.error().message(), "bad certificate: " + c.words) << c.name;
  }
  // The highest serial, 2^53 - 1, is itself allowed.
  EXPECT_TRUE(NewCertificate(m.identity, *m.identity_key, m.working_key->public_key(), kMaxSerial, now, day).ok());
}

TEST(CertificateTest, FormRules) {
  CertMailbox m;
  // The range contains kT, the moment used for the checks below, so the time is not what gets a
  // case refused.
  const uint64_t va = kT - 3600, vb = kT + 86400;
  const std::string addr = m.identity.Address().String();
  std::string upper = addr;
  // Swaps the first character after "n_" for a different one, which keeps the principal's length
  // but makes it name another address.
  upper[2] = upper[2] == 'A' ? 'B' : 'A';
  std::shared_ptr<ssh::Signer> stranger = testing::Ed25519Signer(9);
  // Edits the fields before they are signed. The signature then covers the changed fields, and the
  // rule on that field is the one left to fail.
  auto with = [&](const std::function<void(ssh::CertificateFields&)>& edit) {
    ssh::CertificateFields f = GoodFields(m, va, vb);
    edit(f);
    return Certified(f, *m.identity_key);
  };
  // A P-256 identity whose signature on the certificate has a padded s.
  std::shared_ptr<ssh::Signer> p256 = testing::P256Signer();
  Identity p256_id = testing::IdentityFor(p256->public_key());
  ssh::CertificateFields p256_fields = GoodFields(m, va, vb);
  p256_fields.principals = {p256_id.Address().String()};
  // Reads the two numbers of the ECDSA signature and writes the second back with two zero bytes in
  // front. Its value is unchanged, but its encoding is no longer the shortest. PutString is used
  // because it writes the bytes as given, where an mpint has no room for surplus zeros.
  ssh::PublicKey padded = Certified(p256_fields, *p256, [](ssh::Signature& sig) {
    ssh::Reader r(sig.blob);
    ByteSpan rr, ss;
    ASSERT_TRUE(r.ReadMpint(&rr).ok() && r.ReadMpint(&ss).ok());
    Buffer s0{0, 0};
    s0.insert(s0.end(), ss.begin(), ss.end());
    ssh::Writer w;
    w.PutMpint(rr).PutString(s0);
    sig.blob = w.Take();
  });

  // One broken certificate with the words it must be refused with. A null identity means the
  // mailbox's own; the padded signature sets another because it is made with a P-256 key.
  struct Case {
    const char* name;
    ssh::PublicKey key;
    std::string words;
    const Identity* identity = nullptr;
  } cases[] = {
      {"plain key", m.working_key->public_key(), "the signing key is not a certificate"},
      {"host", with([](auto& f) { f.cert_type = ssh::kHostCert; }), "it is not a user certificate"},
      {"key id", with([](auto& f) { f.key_id = "nevrik-cert-v2"; }), "its key id is not nevrik-cert-v1"},
      {"serial 0", with([](auto& f) { f.serial = 0; }), "its serial is not from 1 to 2^53 \u2212 1"},
      {"serial 2^53", with([](auto& f) { f.serial = kMaxSerial + 1; }), "its serial is not from 1 to 2^53 \u2212 1"},
      {"two principals", with([&](auto& f) { f.principals.push_back("other"); }),
       "its one principal must be the mailbox's address"},
      {"letter case", with([&](auto& f) { f.principals = {upper}; }), "its one principal must be the mailbox's address"},
      {"no principal", with([](auto& f) { f.principals.clear(); }), "its one principal must be the mailbox's address"},
      {"critical option", with([](auto& f) { f.critical_options = {{"verify-required", {}}}; }),
       "it carries a critical option"},
      {"permit-pty", with([](auto& f) { f.extensions = {{"permit-pty", {}}}; }), "it carries an extension"},
      {"nonce", with([](auto& f) { f.nonce = Buffer(16, 1); }),
       "its nonce is not 32 bytes, or its reserved field is not empty"},
      {"reserved", with([](auto& f) { f.reserved = {1}; }),
       "its nonce is not 32 bytes, or its reserved field is not empty"},
      {"another signer", Certified(GoodFields(m, va, vb), *stranger), "it is not signed by the mailbox's identity"},
      {"working key is identity", with([&](auto& f) { f.key = m.identity_key->public_key(); }),
       "the working key is the identity key"},
      {"ecdsa working key", with([&](auto& f) { f.key = p256->public_key(); }),
       "the working key is not an ssh-ed25519 key"},
      {"signature trailing bytes", Certified(GoodFields(m, va, vb), *m.identity_key, [](auto& s) { s.rest = {0}; }),
       "the identity's signature on it is not in its one form"},
      {"signature padded s", padded, "the identity's signature on it is not in its one form", &p256_id},
      {"year 10000", with([](auto& f) { f.valid_before = kLastCertificateSecond + 1; }),
       "it names a date after 9999-12-31"},
      {"never ends", with([](auto& f) { f.valid_before = ssh::kCertTimeInfinity; }),
       "it names a date after 9999-12-31"},
      {"after == before", with([](auto& f) { f.valid_before = f.valid_after; }),
       "the identity's signature on it does not verify"},
      {"after > before", with([](auto& f) { f.valid_before = f.valid_after - 1; }),
       "the identity's signature on it does not verify"},
      {"bad signature", Certified(GoodFields(m, va, vb), *m.identity_key, [](auto& s) { s.blob[5] ^= 1; }),
       "the identity's signature on it does not verify"},
  };
  for (const Case& c : cases) {
    const Identity& id = c.identity ? *c.identity : m.identity;
    // Both entry points must refuse with the same words, so a fault of form is reported ahead of
    // anything about the current time. That matters for the cases whose end is not after their
    // start, which could otherwise be reported as ended.
    for (Result<Certificate> r : {CheckCertificateRecord(id, c.key), CheckCertificate(id, c.key, FromUnixSeconds(kT))}) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), "bad certificate: " + c.words) << c.name;
      EXPECT_EQ(r.error().sentinel(), &ErrBadCertificate);
    }
  }
  // The last second any certificate may name is allowed by the record rule.
  Result<Certificate> last = CheckCertificateRecord(
      m.identity, with([](auto& f) { f.valid_before = kLastCertificateSecond; }));
  // This goes through the record check alone, which takes no time. One second more is the "year
  // 10000" case above.
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->valid_before(), kLastCertificateSecond);
  EXPECT_EQ(last->NotAfter(), Time::max());  // past what Time holds
  // The untouched fields pass, which shows that the refusals above come from the edits.
  EXPECT_TRUE(CheckCertificateRecord(m.identity, Certified(GoodFields(m, va, vb), *m.identity_key)).ok());
}

TEST(CertificateTest, Validity) {
  CertMailbox m;
  // The start belongs to the validity and the end does not: at va the certificate is valid, at vb
  // it has ended.
  const int64_t va = kT, vb = kT + 10 * 86400;
  ssh::PublicKey key = Certified(GoodFields(m, va, vb), *m.identity_key);
  // Each time lies on an edge of the range or one second to the side of it.
  struct Case {
    int64_t t;
    const Error* want;  // null when valid
  } cases[] = {
      {va - 1, &ErrCertificateNotBegun()},
      {va, nullptr},
      {vb - 1, nullptr},
      {vb, &ErrCertificateEnded()},
  };
  for (const Case& c : cases) {
    Result<Certificate> r = CheckCertificate(m.identity, key, FromUnixSeconds(c.t));
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << c.t;
    } else {
      ASSERT_FALSE(r.ok()) << c.t;
      EXPECT_TRUE(Is(r.error(), *c.want));
      // Both errors also match the common "not valid" error, whichever side of the range the time
      // falls on.
      EXPECT_TRUE(Is(r.error(), ErrCertificateNotValid));
    }
  }
  EXPECT_EQ(ErrCertificateNotBegun().message(), "the certificate is not valid now: it has not begun");
  EXPECT_EQ(ErrCertificateEnded().message(), "the certificate is not valid now: it has ended");
  // Before 1970 the clock reads 0.
  ssh::PublicKey from_zero = Certified(GoodFields(m, 0, 86400), *m.identity_key);
  // A time of -50 is taken as 0, which is just where this certificate begins.
  EXPECT_TRUE(CheckCertificate(m.identity, from_zero, FromUnixSeconds(-50)).ok());

  Result<Certificate> cert = CheckCertificate(m.identity, key, FromUnixSeconds(va));
  ASSERT_TRUE(cert.ok());
  // A certificate signs messages while more than seven days, or 604800 seconds, remain. With
  // 604801 left it still does; with exactly 604800 it no longer does, although it stays valid
  // until vb.
  EXPECT_TRUE(cert->SignsMessages(FromUnixSeconds(vb - 604801)));
  EXPECT_FALSE(cert->SignsMessages(FromUnixSeconds(vb - 604800)));
  // The certificate gives back the very key it was checked from.
  EXPECT_EQ(cert->PublicKey(), key);
}

TEST(CertificateTest, CertificateSigner) {
  CertMailbox m;
  Result<Certificate> cert = NewCertificate(m.identity, *m.identity_key, m.working_key->public_key(), 3,
                                            FromUnixSeconds(kT), std::chrono::hours(48));
  ASSERT_TRUE(cert.ok());
  // Joins the certificate to the private half of its working key. The signer then presents the
  // certificate as its public key in place of the plain one.
  Result<std::unique_ptr<ssh::Signer>> signer = cert->Signer(m.working_key);
  ASSERT_TRUE(signer.ok());
  EXPECT_EQ((*signer)->public_key(), cert->PublicKey());
  // The identity key issued the certificate but is not the key certified in it, so no signer can
  // be made from it.
  EXPECT_FALSE(cert->Signer(m.identity_key).ok());
}

}  // namespace
}  // namespace nevrik::protocol
