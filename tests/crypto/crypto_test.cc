/*
 * Pins hashing, MACs, authenticated encryption, key agreement, signatures and secret handling to
 * fixed answers, and checks that bad input is refused. Inputs are mostly hex or text, and many
 * results are compared as hex so that a mismatch prints readable bytes. Where an operation has a
 * counterpart, one call's output feeds the other: sealed text is opened, a signature is verified.
 * ASSERT stops a test where later lines read the result, while EXPECT lets the remaining checks
 * run. Tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/mac.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "crypto/signature.h"
#include "crypto/x25519.h"
#include "support/testing.h"

namespace nevrik::crypto {
namespace {

using nevrik::testing::Hex;

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(HexEncode(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha384(AsBytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // Only the first 32 hex digits are compared, so 16 of the 64 bytes are pinned here.
  EXPECT_EQ(HexEncode(Sha512(AsBytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  EXPECT_EQ(HexEncode(Sha3_256(AsBytes(""))), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(HexEncode(Sha3_512(AsBytes(""))).substr(0, 32), "a69f73cca23a9ac5c8b567dc185a756e");
  uint8_t out[32];
  // SHAKE has no fixed digest size: the length of the span passed in, 32 bytes here, decides how
  // much is squeezed out.
  Shake128(AsBytes(""), out);
  EXPECT_EQ(HexEncode(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256(AsBytes(""), out);
  EXPECT_EQ(HexEncode(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

TEST(Hash, IncrementalEqualsOneShot) {
  Hasher h(HashAlgorithm::kSha256);
  // The chunk borders must not matter: "a", nothing and "bc" hash as "abc", and the empty update
  // must change nothing.
  h.Update(AsBytes("a")).Update(AsBytes("")).Update(AsBytes("bc"));
  std::array<uint8_t, 32> d;
  h.Final(d);
  EXPECT_EQ(d, Sha256(AsBytes("abc")));
  // A longer SHAKE output begins with the shorter one.
  uint8_t shortout[16], longout[600];
  Shake128(AsBytes("seed"), shortout);
  Hasher x(HashAlgorithm::kShake128);
  x.Update(AsBytes("se")).Update(AsBytes("ed"));
  // SHAKE128 gives 168 bytes per permutation, so 600 bytes take four squeezes. Only the first 16
  // are compared, against the one-shot call.
  x.FinalXof(longout);
  EXPECT_EQ(0, memcmp(shortout, longout, sizeof shortout));
}

TEST(Mac, HmacAndHkdfKnownAnswers) {
  // Keys shorter than the 64-byte block, exactly one block (padded, not
  // hashed), longer (hashed first), and empty.
  struct {
    std::string key, data, mac;
  } cases[] = {
      {"Jefe", "what do ya want for nothing?",  // RFC 4231 test case 2
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(64, '\x0c'), "sixty-four byte key",
       "4d1b72ec92da6fe26f7ac501832faf1a34418dfc79478a999b48c3f0baad65ea"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",  // test case 6
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(AsBytes(c.key), AsBytes(c.data))), c.mac) << c.key.size() << "-byte key";
  }
  // RFC 5869 test case 1.
  Buffer okm(42);
  // The arguments go key, salt, info, output, and the output's size sets the length. 42 bytes need
  // two HMAC blocks, 32 bytes and then 10 of the second.
  ASSERT_TRUE(HkdfSha256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"),
                         Hex("f0f1f2f3f4f5f6f7f8f9"), okm)
                  .ok());
  EXPECT_EQ(HexEncode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info, as age's header key uses them.
  Buffer k(32);
  EXPECT_TRUE(HkdfSha256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, k).ok());
  EXPECT_EQ(HexEncode(k), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // An output of no bytes is refused rather than treated as trivially done.
  Buffer none;
  EXPECT_TRUE(Is(HkdfSha256(k, {}, {}, none), ErrHkdf));
  // HKDF numbers its blocks with one byte, so 255 * 32 = 8160 bytes is the most it can give; 8161
  // must fail.
  Buffer too_long(255 * 32 + 1);
  EXPECT_TRUE(Is(HkdfSha256(k, {}, {}, too_long), ErrHkdf));
}

TEST(Aead, Rfc8439Vector) {
  Buffer key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Buffer nonce = Hex("070000004041424344454647");
  Buffer aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  ChaCha20Poly1305 aead(key);
  // Seal writes the ciphertext with the tag right behind it in one buffer, so the buffer must be
  // the text's size plus the tag's.
  Buffer ct(pt.size() + kChaChaTagSize);
  ASSERT_TRUE(aead.Seal(nonce, aad, AsBytes(pt), ct));
  EXPECT_EQ(HexEncode(ByteSpan(ct).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(HexEncode(ByteSpan(ct).first(8)), "d31a8d34648e60db");
  Buffer back(pt.size());
  ASSERT_TRUE(aead.Open(nonce, aad, ct, back));
  EXPECT_EQ(AsText(back), pt);
  // Reuse of one context for many messages, and refusal of a changed byte.
  for (size_t i = 0; i < ct.size(); i += 37) {
    // With 114 bytes of text the steps are 0, 37, 74 and 111, which all fall in the ciphertext;
    // the tag starts at 114 and has its own loop below.
    Buffer bad = ct;
    bad[i] ^= 1;
    EXPECT_FALSE(aead.Open(nonce, aad, bad, back)) << i;
  }
  // The context must still work after refusals. This also refills the buffer with plaintext, so
  // the first refusal below has something to clear.
  EXPECT_TRUE(aead.Open(nonce, aad, ct, back));
  // Each byte of the tag is checked, and a refused message leaves nothing.
  for (size_t i = ct.size() - kChaChaTagSize; i < ct.size(); ++i) {
    Buffer bad = ct;
    bad[i] ^= 0x80;
    EXPECT_FALSE(aead.Open(nonce, aad, bad, back)) << i;
    EXPECT_EQ(back, Buffer(back.size(), 0)) << i;
  }
  EXPECT_TRUE(aead.Open(nonce, aad, ct, back));
  Buffer empty_ct(kChaChaTagSize);
  // With no text the sealed message is the bare 16-byte tag, which must still open; one byte less
  // cannot hold a tag and is refused.
  ASSERT_TRUE(aead.Seal(nonce, {}, {}, empty_ct));
  Buffer nothing;
  EXPECT_TRUE(aead.Open(nonce, {}, empty_ct, nothing));
  EXPECT_FALSE(aead.Open(nonce, {}, ByteSpan(empty_ct).first(15), nothing));
}

TEST(X25519, Rfc7748Vector) {
  Buffer alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Buffer bob_pub = Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(HexEncode(X25519Base(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  std::array<uint8_t, 32> shared;
  ASSERT_TRUE(X25519(alice, bob_pub, shared));
  EXPECT_EQ(HexEncode(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  std::array<uint8_t, 32> zero_point{};
  EXPECT_FALSE(X25519(alice, zero_point, shared));  // all-zero result refused

  // With the public half given: the same secret, the same refusals.
  std::array<uint8_t, 32> alice_pub = X25519Base(alice), again{};
  // This form takes the caller's own public half between the private key and the peer's. The
  // output starts as zeros, so a match can only come from this call.
  ASSERT_TRUE(X25519(alice, alice_pub, bob_pub, again));
  EXPECT_EQ(HexEncode(again), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(X25519(alice, alice_pub, zero_point, again));
  // The public half's length is checked too: 31 bytes fail although the peer's key is good.
  EXPECT_FALSE(X25519(alice, ByteSpan(alice_pub).first(31), bob_pub, again));
}

TEST(Ed25519, Rfc8032Vector) {
  Buffer seed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = Ed25519PublicKey(seed);
  EXPECT_EQ(HexEncode(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(seed, {});
  ASSERT_TRUE(sig.ok());
  // Ed25519 signatures are deterministic, so the bytes can be compared at all. Half of R is pinned
  // here; the verification below takes in the whole signature.
  EXPECT_EQ(HexEncode(*sig).substr(0, 32), "e5564300c360ac729086e2cc806e828a");
  EXPECT_TRUE(Ed25519Verify(pub, {}, *sig));
  EXPECT_FALSE(Ed25519Verify(pub, AsBytes("x"), *sig));
  EXPECT_FALSE(Ed25519Verify(ByteSpan(pub).first(31), {}, *sig));
}

TEST(EcdsaP256, SignVerifyAndPointChecks) {
  // The key is fresh on each run, so there is no fixed signature to compare with; the test signs,
  // verifies and then changes one letter of the message.
  auto priv = P256GenerateKey();
  ASSERT_TRUE(priv.ok());
  auto pub = P256PublicKey(priv->span());
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(P256ValidPoint(*pub));
  auto sig = EcdsaP256Sign(priv->span(), AsBytes("message"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(EcdsaP256Verify(*pub, AsBytes("message"), sig->r, sig->s));
  EXPECT_FALSE(EcdsaP256Verify(*pub, AsBytes("massage"), sig->r, sig->s));

  auto off_curve = *pub;
  // The point is 0x04, x, y in 65 bytes, so index 64 is the last byte of y. An x on the curve has
  // only y and p - y to go with it, and a flipped bit practically never leads from one to the
  // other.
  off_curve[64] ^= 1;
  EXPECT_FALSE(P256ValidPoint(off_curve));
  auto compressed = *pub;
  // 0x02 marks the compressed form, which carries x alone in 33 bytes, so it does not fit this
  // 65-byte point.
  compressed[0] = 0x02;
  EXPECT_FALSE(P256ValidPoint(compressed));
  EXPECT_FALSE(P256PublicKey(P256Order()).has_value());  // n itself is no scalar
  // Valid scalars run from 1 to n - 1; zero is the other end just outside that range.
  std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(P256PublicKey(zero).has_value());
}

TEST(Secure, CompareAndWipe) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  // Different lengths compare as unequal, even when one input is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  SecretBuffer s(AsBytes("secret"));
  // A move must leave the source empty, so that the secret has a single owner afterwards.
  SecretBuffer moved = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.size(), 6u);
  std::array<uint8_t, 8> a{1, 2, 3, 4, 5, 6, 7, 8};
  Wipe(a);
  EXPECT_EQ(a, (std::array<uint8_t, 8>{}));
  std::array<uint8_t, 32> r1{}, r2{};
  ASSERT_TRUE(RandomBytes(r1).ok());
  ASSERT_TRUE(RandomBytes(r2).ok());
  // Two honest 32-byte draws agree with a chance of 2^-256, so equality means the buffers were not
  // filled with fresh bytes, for instance left at zero.
  EXPECT_NE(r1, r2);
}

}  // namespace
}  // namespace nevrik::crypto
