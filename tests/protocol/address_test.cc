/*
 * Checks the text form of an address in both directions, the SHA-384 digest it is derived from,
 * and its order and hash. An address is 48 bytes, which base64 turns into exactly 64 characters,
 * so the text needs no padding. Parsing therefore has one accepted length, and each near miss must
 * give the same error.
 */
#include "protocol/address.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace nevrik::protocol {
namespace {

const std::string kValid = "n_" + std::string(63, 'A') + "w";

TEST(AddressTest, TextRoundTrip) {
  Address::Bytes b;
  // The cast wraps at 256, so the bytes start 250, 31, 68 and vary along the address.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 250);
  Address a(b);
  std::string text = a.String();
  EXPECT_EQ(text.size(), 66u);
  EXPECT_TRUE(text.starts_with("n_"));
  Result<Address> back = ParseAddress(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  EXPECT_EQ(a.MarshalText(), text);
}

TEST(AddressTest, ParseRefuses) {
  const std::string body = std::string(64, 'A');
  const std::string cases[] = {
      "",
      "n_",
      "n_" + body.substr(1),         // 65 characters
      "n_" + body + "A",             // 67 characters
      "N_" + body,                   // capital prefix
      "m_" + body,
      "n_" + body.substr(1) + "+",   // standard alphabet
      "n_" + body.substr(1) + "/",
      "n_" + body.substr(2) + "==",  // padding
      "n_" + body.substr(1) + "\n",
      "n_" + body.substr(1) + "\r",
  };
  for (const std::string& c : cases) {
    Result<Address> r = ParseAddress(c);
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_TRUE(Is(r.error(), ErrBadAddress));
    // Comparing the sentinel's own address as well pins down which error object is reported.
    EXPECT_EQ(r.error().sentinel(), &ErrBadAddress) << "returned bare";
  }
  EXPECT_TRUE(ParseAddress(kValid).ok());
  EXPECT_TRUE(ParseAddress("n_" + std::string(63, '_') + "w").ok());
}

TEST(AddressTest, ErrorText) {
  EXPECT_EQ(Error(ErrBadAddress).message(),
            "an address is \"n_\" and 64 characters of unpadded base64url (A-Z a-z 0-9 - _)");
}

TEST(AddressTest, UnmarshalLeavesReceiverOnFailure) {
  Result<Address> good = ParseAddress(kValid);
  ASSERT_TRUE(good.ok());
  // Starts from a known good value, so a failed read that wrote part of its result would show in
  // the comparison.
  Address a = *good;
  EXPECT_TRUE(Is(a.UnmarshalText("n_bad"), ErrBadAddress));
  EXPECT_EQ(a, *good);
  Address b;
  EXPECT_TRUE(b.UnmarshalText(kValid).ok());
  EXPECT_EQ(b, *good);
}

TEST(AddressTest, OfIsSha384OfExactBytes) {
  // SHA-384("abc"), FIPS 180-2.
  Address a = AddressOf(AsBytes("abc"));
  EXPECT_EQ(HexEncode(a.span()),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_NE(AddressOf(AsBytes("abd")), a);
}

TEST(AddressTest, OrderAndHash) {
  Address::Bytes lo{}, hi{};
  // The two differ only in the last of 48 bytes, so the order has to depend on the whole address.
  hi[47] = 1;
  EXPECT_LT(Address(lo), Address(hi));
  std::unordered_set<Address> set{Address(lo), Address(hi), Address(lo)};
  // Three insertions leave two elements, because equal addresses must hash alike and compare
  // equal.
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace nevrik::protocol
