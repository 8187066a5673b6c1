/*
 * Checks ML-KEM-768 by known answers, by digests over many rounds and by inputs at the edge of
 * what is valid. Key generation from d and z and encapsulation from m are deterministic, which
 * makes fixed answers possible; MlKem768Encapsulate takes no m and gives varying results. Wrong
 * lengths and inconsistent keys give errors, whereas a ciphertext of the right length that does
 * not belong to the key gives a different secret without an error.
 */
#include "pq/mlkem768.h"

#include <gtest/gtest.h>

#include "pq/keccak.h"
#include "test_util.h"

namespace nevrik::pq {
namespace {

using testing::Hex;

// A wrong length fails the test, but the copy stays within 32 bytes and pads a short value with
// zeros.
std::array<uint8_t, 32> Seed(const std::string& hex) {
  Buffer b = Hex(hex);
  std::array<uint8_t, 32> s{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<size_t>(b.size(), 32), s.begin());
  return s;
}

TEST(MlKem768, KnownAnswers) {
  nlohmann::json kat = testing::LoadJson("mlkem768/kat.json");
  ASSERT_FALSE(kat["cases"].empty());
  for (const auto& c : kat["cases"]) {
    MlKem768KeyPair kp = MlKem768KeyGen(Seed(c["d"]), Seed(c["z"]));
    EXPECT_EQ(HexEncode(kp.encapsulation_key), c["ek"]);
    EXPECT_EQ(HexEncode(kp.decapsulation_key.span()), c["dk"]);
    // A generated key must also pass the check that encapsulation applies to keys.
    ASSERT_TRUE(MlKem768CheckEncapsulationKey(kp.encapsulation_key));

    Result<MlKem768Encapsulation> enc = MlKem768EncapsulateWith(kp.encapsulation_key, Seed(c["m"]));
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(HexEncode(enc->ciphertext), c["ct"]);
    EXPECT_EQ(HexEncode(enc->shared_secret.span()), c["ss"]);

    Result<MlKemSharedSecret> dec = MlKem768Decapsulate(kp.decapsulation_key.span(), enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(HexEncode(dec->span()), c["ss"]);

    // Implicit rejection: a flipped bit gives J(z || c), not an error.
    MlKem768Ciphertext flipped = enc->ciphertext;
    flipped[0] ^= 0x01;
    Result<MlKemSharedSecret> rejected = MlKem768Decapsulate(kp.decapsulation_key.span(), flipped);
    ASSERT_TRUE(rejected.ok());
    EXPECT_EQ(HexEncode(rejected->span()), c["ct_flipped_first_bit_ss"]);
  }
}

// Keys, ciphertexts and secrets of many rounds from one SHAKE-128 stream,
// hashed together into a single SHAKE-128.
std::string Accumulate(int rounds) {
  // Nothing is absorbed, so this is the SHAKE-128 stream of the empty input and the same on each
  // run.
  Sponge random = Sponge::Shake128();
  Sponge out = Sponge::Shake128();
  std::array<uint8_t, 32> d, z, m;
  MlKem768Ciphertext bad;
  for (int i = 0; i < rounds; ++i) {
    // The order of the draws, d, z, m and then the bad ciphertext, is part of the expected digest.
    // A reordered, added or missing draw changes all that follows.
    random.Squeeze(d);
    random.Squeeze(z);
    MlKem768KeyPair kp = MlKem768KeyGen(d, z);
    random.Squeeze(m);
    Result<MlKem768Encapsulation> enc = MlKem768EncapsulateWith(kp.encapsulation_key, m);
    EXPECT_TRUE(enc.ok());
    // EXPECT does not end the function, so it returns here before enc is read. The empty string
    // then fails the caller's comparison.
    if (!enc.ok()) return "";
    Result<MlKemSharedSecret> dec = MlKem768Decapsulate(kp.decapsulation_key.span(), enc->ciphertext);
    EXPECT_TRUE(dec.ok() && dec->bytes == enc->shared_secret.bytes) << i;
    // Random bytes of the right length are a well-formed ciphertext, so this must succeed and give
    // the rejection secret, which goes into the digest as well.
    random.Squeeze(bad);
    Result<MlKemSharedSecret> rejected = MlKem768Decapsulate(kp.decapsulation_key.span(), bad);
    EXPECT_TRUE(rejected.ok());
    if (!rejected.ok()) return "";
    out.Absorb(kp.encapsulation_key)
        .Absorb(kp.decapsulation_key.span())
        .Absorb(enc->ciphertext)
        .Absorb(enc->shared_secret.span())
        .Absorb(rejected->span());
  }
  std::array<uint8_t, 32> digest;
  out.Squeeze(digest);
  return HexEncode(digest);
}

TEST(MlKem768, Accumulated100) {
  EXPECT_EQ(Accumulate(100), "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7");
}

TEST(MlKem768, Accumulated10000) {
  // The long run is left out unless asked for; the 100 rounds above check the same steps.
  if (!testing::LongTests()) GTEST_SKIP() << "set NEVRIK_TEST_LONG=1";
  EXPECT_EQ(Accumulate(10000), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

MlKem768KeyPair SomeKey() {
  std::array<uint8_t, 32> d{}, z{};
  d[0] = 1;
  z[0] = 2;
  return MlKem768KeyGen(d, z);
}

TEST(MlKem768, EncapsulationKeyModulusCheck) {
  MlKem768KeyPair kp = SomeKey();
  std::array<uint8_t, 32> m{};
  struct Case {
    size_t offset;  // of the 3-byte group holding two coefficients
    uint8_t b0, b1, b2;
    bool valid;
  };
  // Coefficient pairs (c0, c1) are b0 | (b1 & 0xf) << 8 and b1 >> 4 | b2 << 4.
  const Case cases[] = {
      {0, 0x00, 0x0d, 0x00, true},      // c0 = 3328
      {0, 0x01, 0x0d, 0x00, false},     // c0 = 3329 = q
      {0, 0xff, 0x0f, 0x00, false},     // c0 = 4095
      {0, 0x00, 0x00, 0xd0, true},      // c1 = 3328
      {0, 0x00, 0x10, 0xd0, false},     // c1 = q
      {384, 0x01, 0x0d, 0x00, false},   // second polynomial
      {1149, 0x00, 0x10, 0xd0, false},  // last coefficient of the third
  };
  // Each case replaces a whole 3-byte group, so both of its coefficients are known. With 00 0d 00,
  // c0 is 0xd00 = 3328 and c1 is 0. With 00 10 d0, c0 is 0 and c1 is 1 + 0xd00 = 3329. A
  // polynomial takes 256 × 12 bits = 384 bytes, so the second starts at 384 and the last group of
  // the third at 1149.
  for (const Case& c : cases) {
    MlKem768EncapsulationKey ek = kp.encapsulation_key;
    ek[c.offset] = c.b0;
    ek[c.offset + 1] = c.b1;
    ek[c.offset + 2] = c.b2;
    EXPECT_EQ(MlKem768CheckEncapsulationKey(ek), c.valid) << c.offset;
    // Encapsulation must agree with the separate check, so a caller cannot get past it by leaving
    // the check out.
    Result<MlKem768Encapsulation> enc = MlKem768EncapsulateWith(ek, m);
    EXPECT_EQ(enc.ok(), c.valid) << c.offset;
    if (!c.valid) {
      EXPECT_TRUE(Is(enc.error(), ErrMlKemEncapsulationKey));
    }
  }
  // rho is any 32 bytes.
  MlKem768EncapsulationKey ek = kp.encapsulation_key;
  // The last 32 bytes are not coefficients, so the modulus check does not apply to them.
  std::fill(ek.end() - 32, ek.end(), 0xff);
  EXPECT_TRUE(MlKem768CheckEncapsulationKey(ek));

  ByteSpan whole(kp.encapsulation_key);
  // The key has exactly 1184 bytes; one less, none and one more are each refused.
  EXPECT_FALSE(MlKem768CheckEncapsulationKey(whole.first(1183)));
  EXPECT_FALSE(MlKem768CheckEncapsulationKey({}));
  Buffer longer(whole.begin(), whole.end());
  longer.push_back(0);
  EXPECT_FALSE(MlKem768CheckEncapsulationKey(longer));
  EXPECT_TRUE(Is(MlKem768Encapsulate(longer).error(), ErrMlKemEncapsulationKey));
}

TEST(MlKem768, RandomEncapsulationRoundTrips) {
  MlKem768KeyPair kp = SomeKey();
  Result<MlKem768Encapsulation> a = MlKem768Encapsulate(kp.encapsulation_key);
  Result<MlKem768Encapsulation> b = MlKem768Encapsulate(kp.encapsulation_key);
  ASSERT_TRUE(a.ok() && b.ok());
  // Each call must draw fresh randomness, or the same key would give the same ciphertext twice.
  EXPECT_NE(a->ciphertext, b->ciphertext);
  Result<MlKemSharedSecret> k = MlKem768Decapsulate(kp.decapsulation_key.span(), a->ciphertext);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->bytes, a->shared_secret.bytes);
}

TEST(MlKem768, DecapsulationInputChecks) {
  MlKem768KeyPair kp = SomeKey();
  // All zeros but of the right length, so in the key checks below only the key can be at fault.
  MlKem768Ciphertext ct{};
  ByteSpan dk = kp.decapsulation_key.span();
  EXPECT_TRUE(Is(MlKem768Decapsulate(dk, ByteSpan(ct).first(1087)).error(), ErrMlKemCiphertext));
  Buffer long_ct(1089);
  EXPECT_TRUE(Is(MlKem768Decapsulate(dk, long_ct).error(), ErrMlKemCiphertext));
  EXPECT_TRUE(Is(MlKem768Decapsulate(dk.first(2399), ct).error(), ErrMlKemDecapsulationKey));
  // A key whose embedded ek no longer matches H(ek).
  MlKem768DecapsulationKey altered = kp.decapsulation_key;
  // The key holds 1152 bytes of secret vector, then the 1184 bytes of ek, then H(ek) at 2336 and z
  // at 2368. Byte 1157 is therefore inside ek, and the stored hash no longer fits it.
  altered.bytes[1152 + 5] ^= 1;
  EXPECT_TRUE(Is(MlKem768Decapsulate(altered.span(), ct).error(), ErrMlKemDecapsulationKey));
  // An all-zero ciphertext is well formed and simply rejected.
  EXPECT_TRUE(MlKem768Decapsulate(dk, ct).ok());

  // A parsed key passes the same key checks once; then only the
  // ciphertext's length is checked, and the secrets are the same.
  EXPECT_TRUE(Is(MlKem768PrivateKey::Parse(dk.first(2399)).error(), ErrMlKemDecapsulationKey));
  EXPECT_TRUE(Is(MlKem768PrivateKey::Parse(altered.span()).error(), ErrMlKemDecapsulationKey));
  Result<MlKem768PrivateKey> parsed = MlKem768PrivateKey::Parse(dk);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(Is(MlKem768Decapsulate(*parsed, long_ct).error(), ErrMlKemCiphertext));
  Result<MlKem768Encapsulation> enc = MlKem768Encapsulate(kp.encapsulation_key);
  ASSERT_TRUE(enc.ok());
  std::array<uint8_t, 32> d{}, z{};  // SomeKey's seeds
  d[0] = 1;
  z[0] = 2;
  // The same seeds must give the same key, whether it was parsed from bytes or generated in this
  // form.
  for (const MlKem768PrivateKey& key : {*parsed, MlKem768PrivateKey::Generate(d, z)}) {
    Result<MlKemSharedSecret> k = MlKem768Decapsulate(key, enc->ciphertext);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->bytes, enc->shared_secret.bytes);
    // The zero ciphertext is rejected, and the rejection secret is derived from z, so equality
    // here shows that z is held correctly too.
    EXPECT_EQ(MlKem768Decapsulate(key, ct)->bytes, MlKem768Decapsulate(dk, ct)->bytes);
  }
}

}  // namespace
}  // namespace nevrik::pq
