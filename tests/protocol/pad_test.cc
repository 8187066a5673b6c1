/*
 * Checks how a message is padded so that its sealed size falls on a bucket, then encrypts real age
 * files to confirm the predicted sizes.
 */
#include "protocol/pad.h"

#include <gtest/gtest.h>

#include <string>

#include "age/age.h"
#include "protocol/pad_internal.h"
#include "statements.h"

namespace nevrik::protocol {
namespace {

TEST(PadTest, Buckets) {
  // An empty plaintext seals to 1659 bytes, so 389 bytes just fill the first bucket of 2048, and
  // 390 need the next, with 3072 - 1659 - 390 = 1023 of padding.
  const struct {
    uint64_t n, sealed, pad;
  } cases[] = {
      {0, 2048, 389},     {1, 2048, 388},       {389, 2048, 0},       {390, 3072, 1023},         {2437, 4096, 0},
      {2438, 5120, 1023}, {15000, 18432, 1773}, {65536, 73728, 6517}, {1000000, 1048576, 46677},
  };
  for (const auto& c : cases) {
    Padding p = padTo(c.n);
    EXPECT_EQ(p.sealed, c.sealed) << c.n;
    EXPECT_EQ(p.pad, c.pad) << c.n;
    EXPECT_EQ(Plaintext(std::string(c.n, 'l'), "", "other").sealed, p.sealed);
  }
  EXPECT_EQ(BlockOf(18432), 2048u);
  EXPECT_FALSE(PlaintextSize(1658).has_value());
  EXPECT_EQ(PlaintextSize(1659), 0u);
  // After a full 64 KiB chunk, a second one needs a 16-byte tag and at least one byte of data, so
  // a single extra byte is impossible.
  EXPECT_FALSE(PlaintextSize(1643 + 65536 + 16 + 1).has_value());  // no payload gives it
  EXPECT_FALSE(PlaintextSize(100).has_value());
}

// Every bucket's plaintext size leads to a file of exactly that size.
TEST(PadTest, SizesMatchTheAgeFile) {
  Result<age::HybridRecipient> r = age::HybridRecipient::Parse(testing::HybridRecipientText());
  ASSERT_TRUE(r.ok());
  // Includes both sides of the 65536-byte chunk boundary.
  for (uint64_t n : {0u, 390u, 65535u, 65536u, 65537u, 140000u}) {
    std::string line(n / 2, 'l');
    std::string sig(n - n / 2, 's');
    SealedPlaintext sp = Plaintext(line, sig, "mlkem768x25519");
    ASSERT_EQ(sp.plaintext.size(), n + padTo(n).pad);
    EXPECT_EQ(sp.plaintext.substr(0, line.size()), line);
    EXPECT_EQ(sp.plaintext.find_first_not_of('.', n), std::string::npos);
    Result<Buffer> file = age::Encrypt(*r, AsBytes(sp.plaintext));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->size(), sp.sealed) << n;
    EXPECT_EQ(SealedSize(sp.plaintext.size()), sp.sealed);
  }
}

}  // namespace
}  // namespace nevrik::protocol
