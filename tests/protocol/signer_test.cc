/*
 * Signs a statement, verifies the armored result against an identity, and reads the signing key
 * and certificate start back out of it. In most tests the Signing fixture supplies an identity, a
 * working key certified by it and the namespace both sign under. Verification takes the same
 * statement and namespace plus a clock reading, and its result tells through its rank which key
 * signed. The refusal tests begin with a good signature and spoil one input at a time, so the
 * expected error has one cause.
 */
#include "protocol/signer.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "protocol/namespaces.h"
#include "protocol/signature.h"
#include "ssh/wire.h"
#include "sshsig/sshsig.h"

namespace nevrik::protocol {
namespace {

constexpr int64_t kT = 1735689600;  // 2025-01-01T00:00:00Z
const std::string kPrekeyStatement = "nevrik-prekey-v1\nthe rest\n";

// Declaration order matters: members are initialized in this order, the identity is built from
// identity_key, and ns from the identity's address.
struct Signing {
  // The working key takes the next seed, so the default fixture uses 11 and 12 and Signing(21)
  // uses 21 and 22. Seeds for stranger keys in the tests must stay clear of these; 13 is used
  // below.
  explicit Signing(uint8_t seed = 11)
      : identity_key(testing::Ed25519Signer(seed)),
        identity(testing::IdentityFor(identity_key->public_key())),
        working_key(testing::Ed25519Signer(static_cast<uint8_t>(seed + 1))),
        ns(PrekeyNamespace(identity.Address())) {}
  std::shared_ptr<ssh::Signer> identity_key;
  Identity identity;
  std::shared_ptr<ssh::Signer> working_key;
  std::string ns;

  // A signer under a certificate of this serial, valid from kT - 1h for 2 days.
  std::unique_ptr<ssh::Signer> Worker(uint64_t serial) {
    Result<Certificate> cert = NewCertificate(identity, *identity_key, working_key->public_key(), serial,
                                              FromUnixSeconds(kT), std::chrono::hours(48));
    EXPECT_TRUE(cert.ok()) << cert.error().message();
    // The fixture keeps its own pointer to the working key, so Worker can be called again for
    // another serial.
    Result<std::unique_ptr<ssh::Signer>> s = cert->Signer(working_key);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  // Reads ns at the time of the call, so a test may replace the namespace before signing.
  std::string SignWith(ssh::Signer& signer, std::string_view statement = kPrekeyStatement) {
    Result<std::string> armored = Sign(signer, AsBytes(statement), ns);
    EXPECT_TRUE(armored.ok());
    return *armored;
  }
};

TEST(VerifySignedTest, IdentityAndWorkingKey) {
  Signing m;
  const Time now = FromUnixSeconds(kT);
  Result<Signer> by_identity =
      VerifySigned(m.identity, AsBytes(kPrekeyStatement), m.SignWith(*m.identity_key), m.ns, now);
  ASSERT_TRUE(by_identity.ok()) << by_identity.error().message();
  // Rank 0 stands for the identity key itself; a certified key ranks as its certificate's serial,
  // 7 in the second half of this test.
  EXPECT_EQ(by_identity->Rank(), 0u);
  EXPECT_EQ(by_identity->Certificate(), nullptr);

  std::unique_ptr<ssh::Signer> worker = m.Worker(7);
  std::string armored = m.SignWith(*worker);
  // 850 bytes is the longest armored text expected here; the Refusals test pads a good signature
  // to 851 and is turned away.
  EXPECT_LE(armored.size(), 850u);
  Result<Signer> by_worker = VerifySigned(m.identity, AsBytes(kPrekeyStatement), armored, m.ns, now);
  ASSERT_TRUE(by_worker.ok()) << by_worker.error().message();
  EXPECT_EQ(by_worker->Rank(), 7u);
  ASSERT_NE(by_worker->Certificate(), nullptr);
  EXPECT_EQ(by_worker->Certificate()->Serial(), 7u);

  // Takes nothing but the armored text, so it reads the start without an identity or statement to
  // check the signature against. NewCertificate was given kT and sets the start an hour earlier,
  // 1735686000.
  Result<Time> began = CertificateBegan(armored);
  ASSERT_TRUE(began.ok());
  EXPECT_EQ(*began, FromUnixSeconds(kT - 3600));
  Result<Time> no_cert = CertificateBegan(m.SignWith(*m.identity_key));
  ASSERT_FALSE(no_cert.ok());
  EXPECT_EQ(no_cert.error().message(), "bad certificate: the signing key is not a certificate");
}

TEST(VerifySignedTest, P256IdentityCertifiesAnEd25519WorkingKey) {
  std::shared_ptr<ssh::Signer> p256 = testing::P256Signer();
  Identity identity = testing::IdentityFor(p256->public_key());
  std::shared_ptr<ssh::Signer> working = testing::Ed25519Signer(14);
  Result<Certificate> cert = NewCertificate(identity, *p256, working->public_key(), 9, FromUnixSeconds(kT),
                                            std::chrono::hours(48));
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  Result<std::unique_ptr<ssh::Signer>> signer = cert->Signer(working);
  ASSERT_TRUE(signer.ok());
  const std::string ns = PrekeyNamespace(identity.Address());
  Result<std::string> armored = Sign(**signer, AsBytes(kPrekeyStatement), ns);
  ASSERT_TRUE(armored.ok());
  // The bound is 97 bytes above the one for an Ed25519 identity: the certificate carries its
  // issuer's key and signature, and both are longer for P-256.
  EXPECT_LE(armored->size(), 947u);
  Result<Signer> by = VerifySigned(identity, AsBytes(kPrekeyStatement), *armored, ns, FromUnixSeconds(kT));
  ASSERT_TRUE(by.ok()) << by.error().message();
  EXPECT_EQ(by->Rank(), 9u);
}

TEST(VerifySignedTest, CertificateTimes) {
  Signing m;
  std::string armored = m.SignWith(*m.Worker(7));
  // The 48 hours run from the earlier start, not from kT: va is 1735686000 and vb is 1735858800,
  // which is 47 hours after kT.
  const int64_t va = kT - 3600, vb = va + 48 * 3600;
  EXPECT_TRUE(Is(VerifySigned(m.identity, AsBytes(kPrekeyStatement), armored, m.ns, FromUnixSeconds(va - 1)).error(),
                 ErrCertificateNotBegun()));
  // The end is exclusive: at exactly vb the certificate has already ended.
  EXPECT_TRUE(Is(VerifySigned(m.identity, AsBytes(kPrekeyStatement), armored, m.ns, FromUnixSeconds(vb)).error(),
                 ErrCertificateEnded()));
  // The record rule judges no time.
  Result<Signer> kept = VerifySignedWith(m.identity, AsBytes(kPrekeyStatement), armored, m.ns, CertificateRecord());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Rank(), 7u);
}

TEST(VerifySignedTest, Refusals) {
  Signing m;
  const Time now = FromUnixSeconds(kT);
  Signing other(21);  // another identity, whose certificate means nothing here
  // Signs under the namespace the verifier will expect, so that the certificate's issuer is the
  // only mismatch left.
  other.ns = m.ns;
  std::string by_other_worker = other.SignWith(*other.Worker(7));
  std::string good = m.SignWith(*m.Worker(7));
  // The first case adds only trailing newlines, up to 851 bytes, so length is its sole defect;
  // good must not be longer than that, or the unsigned subtraction would wrap.
  struct Case {
    const char* name;
    std::string armored;
    std::string statement;
    const Sentinel* want;
  } cases[] = {
      {"too long", good + std::string(851 - good.size(), '\n'), kPrekeyStatement, &ErrSignatureTooLongForType},
      {"not armored", "hello", kPrekeyStatement, &ErrArmorBegin},
      {"other identity's certificate", by_other_worker, kPrekeyStatement, &ErrBadCertificate},
      {"other statement", good, "nevrik-prekey-v1\nanother\n", &sshsig::ErrDidNotVerify},
      {"plain stranger", m.SignWith(*testing::Ed25519Signer(13)), kPrekeyStatement, &ErrBadCertificate},
  };
  for (const Case& c : cases) {
    Result<Signer> r = VerifySigned(m.identity, AsBytes(c.statement), c.armored, m.ns, now);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }
  // ErrBadCertificate also covers a certificate from another identity, so the full message is
  // compared to pin down this cause.
  EXPECT_EQ(VerifySigned(m.identity, AsBytes(kPrekeyStatement), m.SignWith(*testing::Ed25519Signer(13)), m.ns, now)
                .error()
                .message(),
            "bad certificate: the signing key is not a certificate");
  // Same identity, statement and signature, but the message namespace: a prekey signature must not
  // pass as one for a message.
  EXPECT_TRUE(Is(VerifySigned(m.identity, AsBytes(kPrekeyStatement), good, MessageNamespace(m.identity.Address()), now)
                     .error(),
                 sshsig::ErrOtherNamespace));
}

TEST(VerifySignedTest, SigningKey) {
  Signing m;
  Result<Buffer> blob = Dearmor(m.SignWith(*m.identity_key));
  ASSERT_TRUE(blob.ok());
  Result<ssh::PublicKey> key = SigningKey(*blob);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, m.identity_key->public_key());
  Buffer v2 = *blob;
  // The blob starts with the six bytes SSHSIG and a four-byte big-endian version, so index 9 is
  // the version's lowest byte.
  v2[9] = 2;
  ssh::Writer junk_key;
  // The magic is written raw while the key gets a length prefix, so the framing is valid and only
  // the key's content is bad. The cut case below does the reverse: of its 20 bytes, 14 are magic,
  // version and key length, leaving 6 bytes of a longer key.
  junk_key.PutBytes(AsBytes("SSHSIG")).PutUint32(1).PutString(AsBytes("junk"));
  struct Case {
    const char* name;
    Buffer blob;
    const Sentinel* want;
  } cases[] = {
      {"empty", {}, &ErrNotSignatureBlob},
      {"version 2", v2, &ErrNotSignatureBlob},
      {"cut key", Buffer(blob->begin(), blob->begin() + 20), &ErrNotSignatureBlob},
      {"junk key", junk_key.Take(), &ErrSignatureKey},
  };
  for (const Case& c : cases) {
    Result<ssh::PublicKey> r = SigningKey(c.blob);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().sentinel(), c.want) << c.name;
  }
  EXPECT_EQ(Error(ErrNotSignatureBlob).message(), "not an SSH signature");
}

TEST(VerifySignedTest, StatementHash) {
  // This is the standard SHA-256 example for abc in lowercase hex, so the hash covers the bare
  // statement with no prefix or namespace added.
  EXPECT_EQ(StatementHash(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nevrik::protocol
