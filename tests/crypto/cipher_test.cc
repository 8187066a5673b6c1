#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace nevrik::crypto {
namespace {

using nevrik::testing::Hex;

const Buffer kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Buffer kBlock = Hex("6bc1bee22e409f96e93d7e117393172a");

// NIST SP 800-38A, F.2.5 and F.5.5 (first block); in place as well.
TEST(Aes256, CtrAndCbcKnownAnswers) {
  Buffer out(16);
  ASSERT_TRUE(Aes256Ctr(kKey, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), kBlock, out));
  EXPECT_EQ(HexEncode(out), "601ec313775789a5b7a7f504bbf3d228");
  Buffer iv = Hex("000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(Aes256CbcEncrypt(kKey, iv, kBlock, out));
  EXPECT_EQ(HexEncode(out), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  ASSERT_TRUE(Aes256CbcDecrypt(kKey, iv, out, out));
  EXPECT_EQ(out, kBlock);
  // No padding: CBC takes whole blocks only, and gives exactly as many bytes.
  Buffer odd(15), big(32);
  EXPECT_FALSE(Aes256CbcDecrypt(kKey, iv, odd, odd));
  EXPECT_FALSE(Aes256CbcEncrypt(kKey, iv, kBlock, big));
  EXPECT_FALSE(Aes256Ctr(ByteSpan(kKey).first(16), iv, kBlock, out));
}

// GCM test cases 13 and 14 of the original GCM paper (zero key and nonce).
TEST(Aes256, GcmKnownAnswersAndTampering) {
  Buffer key(32), nonce(12), zeros(16);
  Buffer sealed(32);
  ASSERT_TRUE(Aes256GcmSeal(key, nonce, {}, zeros, sealed));
  EXPECT_EQ(HexEncode(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  Buffer tag(16);
  ASSERT_TRUE(Aes256GcmSeal(key, nonce, {}, {}, tag));
  EXPECT_EQ(HexEncode(tag), "530f8afbc74536b9a963b4f1c4cb738b");

  Buffer opened(16, 0xff);
  ASSERT_TRUE(Aes256GcmOpen(key, nonce, {}, sealed, opened));
  EXPECT_EQ(opened, zeros);
  for (size_t at : {0u, 17u, 31u}) {
    Buffer bad = sealed;
    bad[at] ^= 1;
    Buffer out(16, 0xff);
    EXPECT_FALSE(Aes256GcmOpen(key, nonce, {}, bad, out)) << at;
    EXPECT_EQ(out, zeros) << "unauthenticated plaintext handed out";
  }
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, AsBytes("aad"), sealed, opened));
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, {}, ByteSpan(sealed).first(15), std::span<uint8_t>()));
}

}  // namespace
}  // namespace nevrik::crypto
