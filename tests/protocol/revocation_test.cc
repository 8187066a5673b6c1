/*
 * Checks the two revocations a mailbox can sign: of its identity as a whole, and of its
 * certificates up to a serial. Both have a fixed text statement, a function that signs it, and one
 * that verifies the signature against the identity document and an expected address. Admits then
 * applies a certificate revocation to a signer. The last test covers the JSON record that carries
 * these pieces, where decoding and Check are separate steps.
 */
#include "protocol/revocation.h"

#include <gtest/gtest.h>

#include <string>

#include "json/errors.h"
#include "protocol/namespaces.h"
#include "protocol/revokedcerts.h"
#include "protocol/signature.h"
#include "ssh/wire.h"
#include "statements.h"

namespace nevrik::protocol {
namespace {

using testing::kNow;

using testing::Mailbox;

// A well-formed document of a key type this client parses but does not verify.
std::string RsaDocument() {
  Buffer e = {1, 0, 1};
  // The first of the 257 bytes is set to 0 and then left out by subspan(1), which leaves 256 bytes
  // of 0xc5 as a 2048-bit modulus. Its form is what matters, as no RSA signature is checked here.
  Buffer n(257, 0xc5);
  n[0] = 0;
  ssh::Writer w;
  w.PutString("ssh-rsa").PutMpint(e).PutMpint(ByteSpan(n).subspan(1));
  return testing::Document("ssh-rsa", w.Take());
}

TEST(RevocationTest, SignAndVerify) {
  Mailbox m(21), other(22);
  const Address& a = m.identity.Address();
  EXPECT_EQ(RevocationStatement(a), "nevrik-revoke-v1\n" + a.String() + "\n");
  Result<std::string> armored = SignRevocation(*m.signer, a);
  ASSERT_TRUE(armored.ok());
  Result<Identity> id = VerifyRevocation(m.identity.Document(), *armored, a);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->Address(), a);

  // Another document, another address, another signer, a working key.
  EXPECT_TRUE(Is(VerifyRevocation(other.identity.Document(), *armored, a).error(), ErrNotRevocation));
  EXPECT_TRUE(
      Is(VerifyRevocation(m.identity.Document(), *armored, other.identity.Address()).error(), ErrNotRevocation));
  Result<std::string> by_other = SignRevocation(*other.signer, a);
  EXPECT_TRUE(Is(VerifyRevocation(m.identity.Document(), *by_other, a).error(), ErrNotRevocation));
  // The working key holds a certificate from this identity, yet a revocation must come from the
  // identity key itself.
  testing::Work work = testing::MakeWork(m.identity, *m.signer, 4, kNow);
  Result<std::string> by_work = SignRevocation(*work.signer, a);
  ASSERT_TRUE(by_work.ok());
  EXPECT_TRUE(Is(VerifyRevocation(m.identity.Document(), *by_work, a).error(), ErrNotRevocation));

  // A document of a type this client does not verify keeps its own kind.
  std::string rsa = RsaDocument();
  // The address is computed from the RSA document, so the two agree and the key type is what stops
  // the check. It is reported ahead of the signature, which an unrelated key made, and in the next
  // call ahead of the statement x as well.
  Error unverified = VerifyRevocation(rsa, *armored, AddressOf(AsBytes(rsa))).error();
  EXPECT_TRUE(Is(unverified, ErrUnverifiedKeyType)) << unverified.message();
  EXPECT_TRUE(Is(VerifyRevokedCertificates(rsa, "x", *armored, AddressOf(AsBytes(rsa))).error(), ErrUnverifiedKeyType));
}

TEST(RevokedCertificatesTest, ParseAndStatement) {
  Mailbox m(23);
  const std::string addr = m.identity.Address().String();
  Result<RevokedCertificates> r = NewRevokedCertificates(m.identity.Address(), 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Statement(), "nevrik-revoke-certs-v1\n" + addr + "\n7\n");
  Result<RevokedCertificates> back = ParseRevokedCertificates(r->Statement());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Through, 7u);
  EXPECT_EQ(back->Address, m.identity.Address());

  // 0 and 2^53 are refused at construction, so a statement with such a serial cannot be built this
  // way.
  EXPECT_TRUE(Is(NewRevokedCertificates(m.identity.Address(), 0).error(), ErrNotRevokedCertificates));
  EXPECT_TRUE(Is(NewRevokedCertificates(m.identity.Address(), uint64_t{1} << 53).error(), ErrNotRevokedCertificates));
  // A braced list in a range-for needs one element type, so the plain literal is wrapped in
  // std::string. The cases are, in order: serial zero, a further line, no final newline, an empty
  // further line, the header of an identity revocation, and a short address.
  for (const std::string& bad : {
           "nevrik-revoke-certs-v1\n" + addr + "\n0\n",
           "nevrik-revoke-certs-v1\n" + addr + "\n7\nmore\n",
           "nevrik-revoke-certs-v1\n" + addr + "\n7",
           "nevrik-revoke-certs-v1\n" + addr + "\n7\n\n",
           "nevrik-revoke-v1\n" + addr + "\n7\n",
           std::string("nevrik-revoke-certs-v1\nn_x\n7\n"),
       }) {
    EXPECT_TRUE(Is(ParseRevokedCertificates(bad).error(), ErrNotRevokedCertificates)) << bad;
  }
}

TEST(RevokedCertificatesTest, VerifyAndAdmits) {
  Mailbox m(24), other(25);
  RevokedCertificates r = *NewRevokedCertificates(m.identity.Address(), 7);
  Result<std::string> armored = SignRevokedCertificates(*m.signer, r);
  ASSERT_TRUE(armored.ok());
  const std::string& doc = m.identity.Document();
  Result<RevokedCertificates> v = VerifyRevokedCertificates(doc, r.Statement(), *armored, m.identity.Address());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Through, 7u);

  // Signed over other bytes, for another address, by a working key.
  RevokedCertificates eight = *NewRevokedCertificates(m.identity.Address(), 8);
  // The signature was made over the statement for 7, so it cannot serve for 8.
  EXPECT_TRUE(Is(VerifyRevokedCertificates(doc, eight.Statement(), *armored, m.identity.Address()).error(),
                 ErrNotRevokedCertificates));
  EXPECT_TRUE(Is(VerifyRevokedCertificates(doc, r.Statement(), *armored, other.identity.Address()).error(),
                 ErrNotRevokedCertificates));
  // Serial 9 lies above the 7 being revoked, so the refusal is due to the kind of key and not to
  // the certificate's number.
  testing::Work work = testing::MakeWork(m.identity, *m.signer, 9, kNow);
  Result<std::string> by_work = SignRevokedCertificates(*work.signer, r);
  EXPECT_TRUE(Is(VerifyRevokedCertificates(doc, r.Statement(), *by_work, m.identity.Address()).error(),
                 ErrNotRevokedCertificates));
  // A statement that names another address, signed under this one's namespace.
  RevokedCertificates elsewhere = *NewRevokedCertificates(other.identity.Address(), 7);
  // Sign is called directly to pair this statement with the namespace of a different mailbox. The
  // signature then fits the document and the namespace, so the address inside the statement has to
  // be compared as well.
  Result<std::string> cross =
      Sign(*m.signer, AsBytes(elsewhere.Statement()), RevokeCertsNamespace(m.identity.Address()));
  EXPECT_TRUE(Is(VerifyRevokedCertificates(doc, elsewhere.Statement(), *cross, m.identity.Address()).error(),
                 ErrNotRevokedCertificates));

  // Admits: Through 7 refuses serial 7, admits 8 and the identity.
  testing::Work seven = testing::MakeWork(m.identity, *m.signer, 7, kNow);
  testing::Work eight_work = testing::MakeWork(m.identity, *m.signer, 8, kNow);
  EXPECT_TRUE(Is(Admits(&r, Signer(seven.cert)), ErrSignedUnderRevoked));
  EXPECT_TRUE(Admits(&r, Signer(eight_work.cert)).ok());
  EXPECT_TRUE(Admits(&r, Signer()).ok());
  // A null revocation stands for none, so even serial 7 is admitted.
  EXPECT_TRUE(Admits(nullptr, Signer(seven.cert)).ok());
}

TEST(RevocationsRecordTest, WriteReadCheck) {
  Revocations rec;
  rec.Type = "anything";  // always written as the record's type
  rec.Identity = json::Bytes(ToBuffer("nevrik-v1\n"));
  rec.RevocationSignature = json::Bytes(ToBuffer("sig"));
  std::string text = rec.MarshalJSON();
  EXPECT_EQ(text, R"({"type":"revocation_record","identity":"bmV2cmlrLXYxCg==","revocation_signature":"c2ln"})");
  EXPECT_TRUE(rec.Check().ok());

  Revocations back;
  ASSERT_TRUE(json::Unmarshal(text, &back).ok());
  EXPECT_EQ(back.Identity, rec.Identity);
  EXPECT_EQ(back.RevocationSignature, rec.RevocationSignature);
  EXPECT_TRUE(back.RevokedCertificates.empty());

  Revocations untyped;
  // A missing type is accepted. Check then passes revoked_certificates without its signature,
  // since it looks at which members are present and not at whether they verify.
  EXPECT_TRUE(json::Unmarshal(R"({"identity":"bmV2cmlrLXYxCg==","revoked_certificates":"eA=="})", &untyped).ok());
  EXPECT_TRUE(untyped.Check().ok());

  Revocations wrong;
  // A wrong type fails in decoding, before Check is reached.
  Error err = json::Unmarshal(R"({"type":"revocation","identity":"eA=="})", &wrong);
  const json::MemberError* member = As<json::MemberError>(err);
  ASSERT_NE(member, nullptr) << err.message();
  EXPECT_EQ(member->name(), "type");

  // Check wants an identity and at least one of revocation_signature and revoked_certificates;
  // revoked_certificates_signature does not count by itself. eA== is the single byte x, which is
  // enough here because the contents are not examined.
  const struct {
    const char* text;
    bool ok;
  } checks[] = {
      {R"({"identity":"eA=="})", false},
      {R"({"revocation_signature":"eA=="})", false},
      {R"({"identity":"eA==","revoked_certificates_signature":"eA=="})", false},
      {R"({"identity":"eA==","revocation_signature":"eA=="})", true},
      {R"({"identity":"eA==","revoked_certificates":"eA=="})", true},
  };
  for (const auto& c : checks) {
    Revocations r;
    ASSERT_TRUE(json::Unmarshal(c.text, &r).ok()) << c.text;
    EXPECT_EQ(Is(r.Check(), ErrNotRevocationRecord), !c.ok) << c.text;
  }
}

}  // namespace
}  // namespace nevrik::protocol
