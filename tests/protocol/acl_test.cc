/*
 * Checks how address lists are built, compared, written as JSON and read back, and how an allow
 * list and a deny list together decide on one address. Lists come either straight from NewACLList
 * or from JSON text that passes through Read and then CheckACL. A null ACL behaves as one that
 * allows everybody and denies nobody.
 */
#include "protocol/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/acl_internal.h"

namespace nevrik::protocol {
namespace {

// Sets the two end bytes and leaves zeros between, so two addresses can differ at either end.
Address Addr(uint8_t first, uint8_t last = 0) {
  Address::Bytes b{};
  b[0] = first;
  b[Address::kSize - 1] = last;
  return Address(b);
}

// C shares its first byte with kA and differs in the last one, which gives the order kA, C, B and
// shows that comparison goes past the first byte.
const Address kA = Addr(1), B = Addr(2), C = Addr(1, 9);

TEST(ACLList, SortedWithoutDuplicates) {
  std::vector<Address> in = {B, C, kA, B, kA};
  ACLList l = NewACLList(false, in);
  EXPECT_EQ(l.Addrs, (std::vector<Address>{kA, C, B}));
  EXPECT_EQ(l.Len(), 3u);
  EXPECT_TRUE(l.Has(C));
  EXPECT_FALSE(l.Has(Addr(3)));
  ACLList any = NewACLList(true, std::vector<Address>{B});
  EXPECT_EQ(any.Entries(), (std::vector<std::string>{"*", B.String()}));
  // The wildcard counts as an entry: "*" and one address make 2.
  EXPECT_EQ(any.Len(), 2u);
  EXPECT_TRUE(any.Has(Addr(3)));
  EXPECT_EQ(compareAddresses(kA, C), -1);
  EXPECT_EQ(compareAddresses(B, C), 1);
  EXPECT_EQ(compareAddresses(kA, kA), 0);
}

TEST(ACL, Admits) {
  ACL allow_all_deny_a{NewACLList(true, {}), NewACLList(false, std::vector<Address>{kA})};
  ACL allow_a{NewACLList(false, std::vector<Address>{kA}), NewACLList(false, {})};
  ACL deny_all{NewACLList(true, std::vector<Address>{kA}), NewACLList(true, {})};
  // The same address on both lists is refused, because the deny list outranks the allow list.
  ACL both{NewACLList(false, std::vector<Address>{kA}), NewACLList(false, std::vector<Address>{kA})};
  EXPECT_TRUE(Admits(nullptr, kA));
  EXPECT_FALSE(Admits(&allow_all_deny_a, kA));
  EXPECT_TRUE(Admits(&allow_all_deny_a, B));
  EXPECT_TRUE(Admits(&allow_a, kA));
  EXPECT_FALSE(Admits(&allow_a, B));
  EXPECT_FALSE(Admits(&deny_all, kA));
  EXPECT_FALSE(Admits(&deny_all, B));
  EXPECT_FALSE(Admits(&both, kA));
}

TEST(ACL, SameListsAndDocument) {
  ACL open{NewACLList(true, {}), NewACLList(false, {})};
  ACL closed{NewACLList(true, {}), NewACLList(true, {})};
  EXPECT_TRUE(SameLists(nullptr, &open));
  EXPECT_TRUE(SameLists(nullptr, nullptr));
  EXPECT_FALSE(SameLists(&open, &closed));
  EXPECT_FALSE(SameLists(nullptr, &closed));
  EXPECT_EQ(json::Marshal(Document(nullptr)), R"({"allow":["*"],"deny":[]})");
  ACL some{NewACLList(false, std::vector<Address>{B, kA}), NewACLList(true, std::vector<Address>{C})};
  EXPECT_EQ(json::Marshal(Document(&some)),
            R"({"allow":[")" + kA.String() + R"(",")" + B.String() + R"("],"deny":["*",")" + C.String() + R"("]})");
}

// Only the JSON reading is expected to succeed here. The malformed lists below must get through
// this step so that CheckACL is what refuses them.
ACLDocument Read(const std::string& text) {
  ACLDocument d;
  EXPECT_TRUE(json::Unmarshal(text, &d).ok()) << text;
  return d;
}

TEST(CheckACL, Reads) {
  const std::string a = kA.String(), b = B.String();
  // Repeated addresses and repeated wildcards collapse, and a missing deny member reads as an
  // empty list.
  Result<ACL> acl = CheckACL(Read(R"({"allow":[")" + a + R"(","*",")" + a + R"(","*"]})"), 0);
  ASSERT_TRUE(acl.ok());
  EXPECT_TRUE(acl->Allow.Any);
  EXPECT_EQ(acl->Allow.Addrs, std::vector<Address>{kA});
  EXPECT_EQ(acl->Deny.Len(), 0u);
  EXPECT_EQ(json::Marshal(Document(&*acl)), R"({"allow":["*",")" + a + R"("],"deny":[]})");

  const std::string three = R"({"allow":[")" + a + R"(",")" + b + R"("],"deny":["*"]})";
  // The limit covers both lists together, wildcard included: two allowed plus one denied is 3,
  // over a limit of 2. A limit of 0 sets no bound.
  EXPECT_TRUE(Is(CheckACL(Read(three), 2).error(), ErrACLTooLong));
  EXPECT_TRUE(CheckACL(Read(three), 3).ok());
  EXPECT_TRUE(CheckACL(Read(three), 0).ok());

  // Unlike deny, allow may be neither missing nor null. The address entries fail on length: 65
  // characters, none, or one trailing space too many.
  const std::string bad[] = {
      R"({"deny":[]})",
      R"({"allow":null,"deny":[]})",
      R"({"allow":["n_)" + std::string(63, 'A') + R"("]})",
      R"({"allow":["*"],"deny":["**"]})",
      R"({"allow":[""]})",
      R"({"allow":[")" + a + R"( "]})",
  };
  for (const auto& text : bad) {
    Result<ACL> r = CheckACL(Read(text), 0);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(Is(r.error(), ErrNotACL)) << text;
    EXPECT_EQ(r.error().message(), ErrNotACL.text) << text;  // bare, not wrapped
  }
  // An empty allow list is a list: it admits nobody.
  Result<ACL> none = CheckACL(Read(R"({"allow":[]})"), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(Admits(&*none, kA));
}

}  // namespace
}  // namespace nevrik::protocol
