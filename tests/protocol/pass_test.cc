/*
 * Checks the making of passes and their trip through text and back. NewPass signs a statement of
 * address, server and end time, and its authorization text must read back through ParsePass to the
 * same values and verify under the pass namespace. RecordOf takes the raw signature out of the
 * armor so that tests can look at the ECDSA s. The later tests build a Pass directly, to feed it
 * signatures of their own choosing.
 */
#include "protocol/pass.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "fixtures.h"
#include "protocol/namespaces.h"
#include "protocol/signature.h"
#include "protocol/timestamp.h"
#include "ssh/wire.h"

namespace nevrik::protocol {
namespace {

// 2025-01-01T12:00:00.9Z
const Time kPassNow = FromUnixSeconds(1735732800) + std::chrono::milliseconds(900);

// The 10 bytes skipped are the SSHSIG magic (6) and version (4). Five strings follow: public key,
// namespace, reserved, hash algorithm and signature, hence s[4]. EXPECT is used because gtest's
// ASSERT macros need a function that returns void.
ssh::Signature RecordOf(const std::string& armored) {
  Result<Buffer> blob = Dearmor(armored);
  EXPECT_TRUE(blob.ok());
  ssh::Reader r(*blob);
  ByteSpan head, s[5];
  EXPECT_TRUE(r.ReadBytes(10, &head).ok());
  for (ByteSpan& f : s) EXPECT_TRUE(r.ReadString(&f).ok());
  Result<ssh::Signature> sig = ssh::ParseSignature(s[4]);
  EXPECT_TRUE(sig.ok());
  return *sig;
}

TEST(PassTest, MakeAndRead) {
  for (const std::shared_ptr<ssh::Signer>& signer : {testing::Ed25519Signer(41), testing::P256Signer()}) {
    Identity id = testing::IdentityFor(signer->public_key());
    Result<NewPassResult> made = NewPass(*signer, "relay.example:8443", kPassNow, id.Address());
    ASSERT_TRUE(made.ok()) << made.error().message();
    // The .9 second of kPassNow is dropped, not rounded up: 12:00:00.9 plus ten minutes gives
    // 12:10:00.
    EXPECT_EQ(FormatTime(made->not_after), "2025-01-01T12:10:00Z");
    EXPECT_TRUE(made->authorization.starts_with("nevrik-pass address=\"" + id.Address().String() +
                                                "\", not_after=\"2025-01-01T12:10:00Z\", signature=\""));
    Result<Pass> pass = ParsePass(made->authorization);
    ASSERT_TRUE(pass.ok()) << pass.error().message();
    EXPECT_EQ(pass->address(), id.Address());
    EXPECT_EQ(pass->not_after(), made->not_after);
    EXPECT_EQ(pass->Authorization(), made->authorization);
    // The server verifies the statement under the pass namespace.
    std::string statement = PassStatement(id.Address(), "relay.example:8443", made->not_after);
    EXPECT_EQ(statement, "nevrik-pass-v1\n" + id.Address().String() + "\nrelay.example:8443\n2025-01-01T12:10:00Z\n");
    EXPECT_TRUE(Verify(id, AsBytes(statement), pass->signature(), PassNamespace(id.Address())).ok());
    // Every ECDSA s that travels is low.
    ssh::Signature sig = RecordOf(pass->signature());
    EXPECT_EQ(LowS(sig), sig);
  }
  Result<NewPassResult> bad = NewPass(*testing::Ed25519Signer(41), "Relay:443", kPassNow, Address());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrBadPass));
}

TEST(PassTest, AuthorizationRewritesHighS) {
  std::shared_ptr<ssh::Signer> signer = testing::P256Signer();
  Identity id = testing::IdentityFor(signer->public_key());
  const Time not_after = FromUnixSeconds(1735733400);
  const std::string statement = PassStatement(id.Address(), "relay", not_after);
  // About half of ECDSA signatures have a high s, so the loop signs until one turns up. It relies
  // on signatures that differ from one try to the next; 64 low ones in a row have a chance of
  // about 1 in 2^64.
  for (int i = 0; i < 64; ++i) {
    Result<std::string> armored = Sign(*signer, AsBytes(statement), PassNamespace(id.Address()));
    ASSERT_TRUE(armored.ok());
    ssh::Signature sig = RecordOf(*armored);
    if (LowS(sig) == sig) continue;
    // The Pass is given the high s, and its text comes out with the low one. Both forms verify
    // over the same statement, which the checks below confirm for the rewritten one.
    Pass pass(id.Address(), not_after, *armored);
    Result<Pass> back = ParsePass(pass.Authorization());
    ASSERT_TRUE(back.ok());
    EXPECT_NE(back->signature(), *armored);
    EXPECT_EQ(RecordOf(back->signature()), LowS(sig));
    EXPECT_TRUE(Verify(id, AsBytes(statement), back->signature(), PassNamespace(id.Address())).ok());
    return;
  }
  FAIL() << "no high-s signature in 64 tries";
}

TEST(PassTest, UnreadableSignatureTravelsAsItIs) {
  Pass pass(Address(), FromUnixSeconds(0), "not armored");
  // Text that cannot be dearmored has no s to rewrite, so it is put into base64 unchanged.
  // ParsePass accepts it, since it does not check the armor.
  Result<Pass> back = ParsePass(pass.Authorization());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->signature(), "not armored");
}

TEST(PassTest, LargestPassFits) {
  // The largest armored signature read, 947 bytes, gives exactly the largest pass.
  std::string armored(947, 'x');
  Pass pass(Address(), FromUnixSeconds(0), armored);
  EXPECT_EQ(pass.Authorization().size(), kMaxPassSize);
  EXPECT_TRUE(ParsePass(pass.Authorization()).ok());
  // 947 and 948 bytes both take 316 groups of three, which is 1264 characters of base64, so one
  // more byte would still fit. With two more, 949 bytes need a 317th group.
  Pass over(Address(), FromUnixSeconds(0), armored + "xx");  // 1268 characters of base64
  EXPECT_FALSE(ParsePass(over.Authorization()).ok());
}

}  // namespace
}  // namespace nevrik::protocol
