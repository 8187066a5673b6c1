#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <array>

#include "support/testing.h"

namespace nevrik::crypto {
namespace {

using nevrik::testing::Hex;

const Buffer kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Buffer kBlock = Hex("6bc1bee22e409f96e93d7e117393172a");

// NIST SP 800-38A, F.2.5 and F.5.5 (first block); in place as well.
TEST(Aes256, CtrAndCbcKnownAnswers) {
  Buffer out(16);
  ASSERT_TRUE(AesCtr(kKey, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), kBlock, out));
  EXPECT_EQ(HexEncode(out), "601ec313775789a5b7a7f504bbf3d228");
  Buffer iv = Hex("000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(AesCbcEncrypt(kKey, iv, kBlock, out));
  EXPECT_EQ(HexEncode(out), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  ASSERT_TRUE(AesCbcDecrypt(kKey, iv, out, out));
  EXPECT_EQ(out, kBlock);
  // No padding: CBC takes whole blocks only, and gives exactly as many bytes.
  Buffer odd(15), big(32);
  EXPECT_FALSE(AesCbcDecrypt(kKey, iv, odd, odd));
  EXPECT_FALSE(AesCbcEncrypt(kKey, iv, kBlock, big));
  EXPECT_FALSE(AesCtr(ByteSpan(kKey).first(20), iv, kBlock, out));
}

// GCM test cases 13 and 14 of the original GCM paper (zero key and nonce).
TEST(Aes256, GcmKnownAnswersAndTampering) {
  Buffer key(32), nonce(12), zeros(16);
  Buffer sealed(32);
  ASSERT_TRUE(AesGcmSeal(key, nonce, {}, zeros, sealed));
  EXPECT_EQ(HexEncode(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  Buffer tag(16);
  ASSERT_TRUE(AesGcmSeal(key, nonce, {}, {}, tag));
  EXPECT_EQ(HexEncode(tag), "530f8afbc74536b9a963b4f1c4cb738b");

  Buffer opened(16, 0xff);
  ASSERT_TRUE(AesGcmOpen(key, nonce, {}, sealed, opened));
  EXPECT_EQ(opened, zeros);
  for (size_t at : {0u, 17u, 31u}) {
    Buffer bad = sealed;
    bad[at] ^= 1;
    Buffer out(16, 0xff);
    EXPECT_FALSE(AesGcmOpen(key, nonce, {}, bad, out)) << at;
    EXPECT_EQ(out, zeros) << "unauthenticated plaintext handed out";
  }
  EXPECT_FALSE(AesGcmOpen(key, nonce, AsBytes("aad"), sealed, opened));
  EXPECT_FALSE(AesGcmOpen(key, nonce, {}, ByteSpan(sealed).first(15), std::span<uint8_t>()));
}

// The smaller AES keys, NIST SP 800-38A F.5.1, F.5.3 and F.2.1 (first
// block) and GCM test case 2; DES-EDE3-CBC as openssl enc gives it.
TEST(Ciphers, EveryKeySizeKnownAnswers) {
  const Buffer ctr_iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), cbc_iv = Hex("000102030405060708090a0b0c0d0e0f");
  const Buffer k128 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Buffer k192 = Hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  Buffer out(16);
  ASSERT_TRUE(AesCtr(k128, ctr_iv, kBlock, out));
  EXPECT_EQ(HexEncode(out), "874d6191b620e3261bef6864990db6ce");
  ASSERT_TRUE(AesCtr(k192, ctr_iv, kBlock, out));
  EXPECT_EQ(HexEncode(out), "1abc932417521ca24f2b0459fe7e6e0b");
  ASSERT_TRUE(AesCbcEncrypt(k128, cbc_iv, kBlock, out));
  EXPECT_EQ(HexEncode(out), "7649abac8119b246cee98e9b12e9197d");
  ASSERT_TRUE(AesCbcDecrypt(k128, cbc_iv, out, out));
  EXPECT_EQ(out, kBlock);

  Buffer key(16), nonce(12), zeros(16), sealed(32);
  ASSERT_TRUE(AesGcmSeal(key, nonce, {}, zeros, sealed));
  EXPECT_EQ(HexEncode(sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  Buffer opened(16);
  EXPECT_TRUE(AesGcmOpen(key, nonce, {}, sealed, opened));

  Buffer des = Hex("9d50047a85efb2057a51e45711dae039");
  ASSERT_TRUE(DesEde3CbcDecrypt(Hex("0123456789abcdef23456789abcdef01456789abcdef0123"), Hex("1234567890abcdef"), des, des));
  EXPECT_EQ(des, kBlock);
  EXPECT_FALSE(DesEde3CbcDecrypt(Buffer(24), Buffer(8), Buffer(12), out));  // not whole blocks
  EXPECT_FALSE(DesEde3CbcDecrypt(Buffer(16), Buffer(8), Buffer(16), out));
}

// RFC 8439's block function vector (2.3.2), its 96-bit nonce read as the
// original form's counter high word and 64-bit nonce, so that the counter
// is seen to carry into the nonce's first word; and its Poly1305 vector
// (2.5.2).
TEST(Ciphers, ChaCha20AndPoly1305KnownAnswers) {
  Buffer key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  Buffer stream(128);
  ASSERT_TRUE(ChaCha20(key, Hex("0000004a00000000"), 0x0900000000000001, Buffer(128), stream));
  EXPECT_EQ(HexEncode(ByteSpan(stream).first(16)), "10f1e7e4d13b5915500fdd1fa32071c4");
  // The next block's counter starts where the first block ends; in place.
  Buffer second(64);
  ASSERT_TRUE(ChaCha20(key, Hex("0000004a00000000"), 0x0900000000000002, second, second));
  EXPECT_EQ(second, Buffer(stream.begin() + 64, stream.end()));
  EXPECT_FALSE(ChaCha20(key, Hex("0000004a"), 0, Buffer(8), second));

  std::array<uint8_t, kPoly1305TagSize> tag{};
  ASSERT_TRUE(Poly1305(Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                       AsBytes("Cryptographic Forum Research Group"), tag));
  EXPECT_EQ(HexEncode(tag), "a8061dc1305136c6c22b8baf0c0127a9");
  EXPECT_FALSE(Poly1305(Buffer(16), {}, tag));
}

}  // namespace
}  // namespace nevrik::crypto
