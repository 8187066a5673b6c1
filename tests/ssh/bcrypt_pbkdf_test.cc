#include "ssh/bcrypt_pbkdf.h"

// libcrypto's own Blowfish is deprecated, and this test is its only user: a
// second implementation to hold ours against.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <cstring>

#include "ssh/blowfish_internal.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::Hex;

// Vectors from an independent implementation (python3-bcrypt's kdf).
TEST(BcryptPbkdf, KnownAnswers) {
  struct Case {
    const char* pass;
    const char* salt;
    uint32_t rounds;
    const char* want;
  } cases[] = {
      {"password", "73616c74", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
      {"password", "000102030405060708090a0b0c0d0e0f", 16,
       "3bf00d79f63fbfe0da0fb0fdf469a1a144b39eb1c527e3e7e7acc2639b77a272851b705e76d964c0277a199a494ca980"},
      {"correct horse", "e9d8e21f46516da15156756b2db5c3ce", 8,
       "b20d01c93d7f3d64a61ca77c99f74ecafe737aaabd499e664c04336ebd5587e8"
       "3201359c2e0c969f940a4032081d419eca08f0ed95309f4712e047bcec514a59"},
      {"pw", "000102030405060708090a0b0c0d0e0f", 1,
       "2ad199e3c5dcdbcb0f779884d2ef76b2293f6887b4dc07d2299d11004904d09d612544260baf865053425da4"},
  };
  for (const auto& c : cases) {
    Buffer want = Hex(c.want);
    Buffer got(want.size());
    ASSERT_TRUE(BcryptPbkdf(AsBytes(c.pass), Hex(c.salt), c.rounds, got).ok());
    EXPECT_EQ(HexEncode(got), c.want) << c.pass << " " << c.rounds;
  }
}

TEST(BcryptPbkdf, RefusesWhatItCannotDerive) {
  Buffer salt = Hex("0011"), out(32), big(1025), none;
  EXPECT_TRUE(Is(BcryptPbkdf(AsBytes(""), salt, 1, out), ErrBcryptPbkdfArgs));
  EXPECT_TRUE(Is(BcryptPbkdf(AsBytes("pw"), ByteSpan(), 1, out), ErrBcryptPbkdfArgs));
  EXPECT_TRUE(Is(BcryptPbkdf(AsBytes("pw"), salt, 0, out), ErrBcryptPbkdfArgs));
  EXPECT_TRUE(Is(BcryptPbkdf(AsBytes("pw"), salt, 1, none), ErrBcryptPbkdfArgs));
  EXPECT_TRUE(Is(BcryptPbkdf(AsBytes("pw"), salt, 1, big), ErrBcryptPbkdfArgs));
  Buffer max(1024);
  EXPECT_TRUE(BcryptPbkdf(AsBytes("pw"), salt, 1, max).ok());
}

// The standard key schedule and block cipher, against libcrypto's, over
// keys whose lengths do and do not fill whole words (the key stream wraps
// byte by byte) up to the cipher's 72-byte limit.
TEST(Blowfish, MatchesLibcrypto) {
  for (size_t len : {1u, 4u, 5u, 7u, 16u, 56u, 64u, 71u, 72u}) {
    Buffer key(len);
    for (size_t i = 0; i < len; ++i) key[i] = static_cast<uint8_t>(i * 37 + len);
    BF_KEY theirs;
    BF_set_key(&theirs, static_cast<int>(len), key.data());
    internal::Blowfish ours;
    ours.Init();
    ours.Expand0(key);
    ASSERT_EQ(0, std::memcmp(ours.p, theirs.P, sizeof ours.p)) << len;
    ASSERT_EQ(0, std::memcmp(ours.s, theirs.S, sizeof ours.s)) << len;
    uint32_t l = 0x01234567, r = 0x89abcdef;
    for (int i = 0; i < 100; ++i) {
      BF_LONG block[2] = {l, r};
      BF_encrypt(block, &theirs);
      ours.Encrypt(l, r);
      ASSERT_EQ(l, block[0]);
      ASSERT_EQ(r, block[1]);
    }
    // Two schedules side by side give what each gives alone.
    internal::Blowfish a, b;
    a.Init();
    b.Init();
    a.Expand0(key);
    internal::Expand0Pair(a, AsBytes("x"), b, key);
    ours.Expand0(AsBytes("x"));
    EXPECT_EQ(0, std::memcmp(&a, &ours, sizeof a));
    EXPECT_EQ(0, std::memcmp(b.p, theirs.P, sizeof b.p));
    EXPECT_EQ(0, std::memcmp(b.s, theirs.S, sizeof b.s));

    ours.Wipe();
    for (uint32_t w : ours.p) ASSERT_EQ(w, 0u);
    for (const auto& box : ours.s)
      for (uint32_t w : box) ASSERT_EQ(w, 0u);
  }
}

}  // namespace
}  // namespace nevrik::ssh
