/*
 * Checks polynomial arithmetic modulo kQ against slow, plainly written equivalents: the remainder
 * operator, rounding in integers, and a term-by-term product. The random polynomials come from
 * fixed seeds, so a failure repeats from run to run. Tests that transform a polynomial work on
 * copies and keep the original as the expected value.
 */
#include "pq/mlkem_poly.h"

#include <gtest/gtest.h>

#include <random>

namespace nevrik::pq::mlkem {
namespace {

// The remainder keeps coefficients below kQ, so a polynomial that has been through the transform
// and back can be compared with this one directly.
Poly RandomPoly(std::mt19937& rng) {
  Poly f;
  for (uint16_t& c : f) c = static_cast<uint16_t>(rng() % kQ);
  return f;
}

// The product in Z_q[X]/(X^256 + 1), term by term.
Poly SchoolbookMultiply(const Poly& f, const Poly& g) {
  // Signed, because wrapped terms are subtracted. At most 256 products below kQ squared meet in
  // one slot, far inside 64 bits, so reduction can wait until the end.
  std::array<int64_t, kN> h{};
  for (size_t i = 0; i < kN; ++i) {
    for (size_t j = 0; j < kN; ++j) {
      int64_t p = int64_t{f[i]} * g[j];
      if (i + j < kN) {
        h[i + j] += p;
      } else {
        // X^256 equals -1 here, so X^255 times X lands in slot 0 with its sign turned.
        h[i + j - kN] -= p;
      }
    }
  }
  Poly out;
  // The remainder of a negative sum is negative or zero, so kQ is added before the second
  // reduction: -1 becomes 3328.
  for (size_t i = 0; i < kN; ++i) out[i] = static_cast<uint16_t>(((h[i] % kQ) + kQ) % kQ);
  return out;
}

TEST(MlKemField, ReductionIsExactOverItsRange) {
  for (uint32_t x = 0; x < (1u << 26); x += 7) ASSERT_EQ(FieldReduce(x), x % kQ) << x;
  // 2^26 - 1 leaves 3 when divided by 7, so the loop steps over the top of the range.
  EXPECT_EQ(FieldReduce((1u << 26) - 1), ((1u << 26) - 1) % kQ);
  for (uint16_t a : std::array<uint16_t, 4>{0, 1, 1664, 3328}) {
    for (uint16_t b : std::array<uint16_t, 4>{0, 1, 1665, 3328}) {
      EXPECT_EQ(FieldAdd(a, b), (a + b) % kQ);
      EXPECT_EQ(FieldSub(a, b), (a + kQ - b) % kQ);
      EXPECT_EQ(FieldMul(a, b), a * b % kQ);
    }
  }
}

TEST(MlKemField, CompressAndDecompressFollowTheirDefinitions) {
  for (unsigned d : {1u, 4u, 10u, 11u}) {
    // Doubling the numerator and adding q rounds to nearest. For d = 1, x = 832 gives 6657 / 6658
    // = 0 and 833 gives 6661 / 6658 = 1; 2497 gives 2, which wraps to 0.
    for (uint32_t x = 0; x < kQ; ++x) {
      // round(2^d x / q) mod 2^d, with rational arithmetic in integers.
      uint32_t expected = (((x << d) * 2 + kQ) / (2 * kQ)) % (1u << d);
      ASSERT_EQ(Compress(static_cast<uint16_t>(x), d), expected) << d << " " << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      // The same rounding the other way: d = 1, y = 1 gives 6660 / 4 = 1665.
      uint32_t expected = (kQ * y * 2 + (1u << d)) / (2u << d);
      ASSERT_EQ(Decompress(static_cast<uint16_t>(y), d), expected) << d << " " << y;
      // Decompression followed by compression is the identity.
      ASSERT_EQ(Compress(Decompress(static_cast<uint16_t>(y), d), d), y);
    }
  }
}

TEST(MlKemNtt, InverseUndoesAndProductsMatchSchoolbook) {
  std::mt19937 rng(1);
  for (int round = 0; round < 4; ++round) {
    Poly f = RandomPoly(rng), g = RandomPoly(rng);
    Poly fn = f, gn = g;
    NTT(fn);
    NTT(gn);
    // A copy, since fn is still needed in transformed form for the product.
    Poly back = fn;
    NTTInverse(back);
    EXPECT_EQ(back, f);

    Poly h{};
    MultiplyNTTsAdd(h, fn, gn);
    NTTInverse(h);
    EXPECT_EQ(h, SchoolbookMultiply(f, g));
  }
}

TEST(MlKemEncoding, RoundTripsAndCanonicalCheck) {
  std::mt19937 rng(2);
  for (unsigned d : {1u, 4u, 10u, 12u}) {
    Poly f;
    // Twelve bits can hold values from kQ to 4095, but decoding reduces them, so they would not
    // round-trip.
    for (uint16_t& c : f) c = static_cast<uint16_t>(rng() % (d == 12 ? kQ : (1u << d)));
    Buffer bytes(32 * d);
    ByteEncode(f, d, bytes);
    EXPECT_EQ(ByteDecode(bytes, d), f) << d;
  }
  // Bit order: the first coefficient's low bit is the first byte's low bit.
  Poly one{};
  one[0] = 1;
  one[9] = 1;
  Buffer bits(32);
  ByteEncode(one, 1, bits);
  EXPECT_EQ(bits[0], 0x01);
  EXPECT_EQ(bits[1], 0x02);

  Buffer encoded(384, 0);
  EXPECT_TRUE(ByteDecode12IsCanonical(encoded));
  // The last coefficient set to q, then to 4095: both out of range.
  encoded[382] = static_cast<uint8_t>((kQ & 0x0f) << 4);
  // Coefficient 255 fills the high half of byte 382 and all of byte 383: 3329 is 0xd01, giving
  // 0x10 and 0xd0.
  encoded[383] = static_cast<uint8_t>(kQ >> 4);
  EXPECT_FALSE(ByteDecode12IsCanonical(encoded));
  EXPECT_EQ(ByteDecode(encoded, 12)[255], 0);  // reduced mod q
  encoded[382] = 0xf0;
  encoded[383] = 0xff;
  EXPECT_FALSE(ByteDecode12IsCanonical(encoded));
  encoded[383] = static_cast<uint8_t>((kQ - 1) >> 4);
  encoded[382] = static_cast<uint8_t>(((kQ - 1) & 0x0f) << 4);
  EXPECT_TRUE(ByteDecode12IsCanonical(encoded));
}

TEST(MlKemSampling, CbdStaysWithinEta) {
  std::array<uint8_t, 128> all_ones;
  all_ones.fill(0xff);
  // Every 4-bit group is 1111: (1 + 1) - (1 + 1) = 0.
  for (uint16_t c : SamplePolyCBD2(all_ones)) EXPECT_EQ(c, 0);
  all_ones.fill(0x33);  // groups 0011: 2 - 0
  for (uint16_t c : SamplePolyCBD2(all_ones)) EXPECT_EQ(c, 2);
  all_ones.fill(0xcc);  // groups 1100: 0 - 2
  // Negative samples are stored modulo kQ, so -2 reads as 3327.
  for (uint16_t c : SamplePolyCBD2(all_ones)) EXPECT_EQ(c, kQ - 2);
}

}  // namespace
}  // namespace nevrik::pq::mlkem
