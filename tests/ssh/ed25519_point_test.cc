#include "ssh/ed25519_point.h"

#include <gtest/gtest.h>

#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::Hex;
using V = Ed25519PointVerdict;

struct PointCase {
  const char* what;
  const char* hex;
  V verdict;
};

// Verdicts checked against an independent implementation in Python's big
// integers.
TEST(Ed25519Point, KnownPoints) {
  const PointCase cases[] = {
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", V::kOk},
      {"RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", V::kOk},
      // B + T8: a mixed-order point, accepted.
      {"mixed order", "98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819", V::kOk},
      // The eight torsion points.
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", V::kSmallOrder},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", V::kSmallOrder},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", V::kSmallOrder},
      {"order 4, -x", "0000000000000000000000000000000000000000000000000000000000000080", V::kSmallOrder},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", V::kSmallOrder},
      {"order 8, -x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", V::kSmallOrder},
      {"order 8'", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", V::kSmallOrder},
      {"order 8', -x", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", V::kSmallOrder},
      // x = 0 with the sign bit set (y = 1 and y = -1): they decode, so they
      // are refused as non-canonical, before the small-order test.
      {"identity, sign set", "0100000000000000000000000000000000000000000000000000000000000080", V::kNonCanonical},
      {"order 2, sign set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", V::kNonCanonical},
      // y values with no x.
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000", V::kNotOnCurve},
      {"y = 7", "0700000000000000000000000000000000000000000000000000000000000000", V::kNotOnCurve},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", V::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckEd25519Point(Hex(c.hex)), c.verdict);
  }
  EXPECT_EQ(CheckEd25519Point(Hex("00")), V::kWrongSize);
  EXPECT_EQ(CheckEd25519Point(Hex(std::string(66, '0'))), V::kWrongSize);
}

// Every y of p + k (k = 0 .. 18, the whole range of 255-bit values at or
// above p) either has no x or decodes (reduced) and re-encodes otherwise.
TEST(Ed25519Point, NonCanonicalY) {
  // k whose reduced y has no x on the curve (with either sign).
  const int off_curve[] = {2, 7, 8, 11, 12, 13, 17};
  for (int k = 0; k <= 18; ++k) {
    bool off = std::find(std::begin(off_curve), std::end(off_curve), k) != std::end(off_curve);
    for (int sign = 0; sign <= 1; ++sign) {
      SCOPED_TRACE(k * 2 + sign);
      Buffer enc(32, 0xff);
      enc[0] = static_cast<uint8_t>(0xed + k);
      enc[31] = sign ? 0xff : 0x7f;
      EXPECT_EQ(CheckEd25519Point(enc), off ? V::kNotOnCurve : V::kNonCanonical);
    }
  }
}

TEST(Ed25519Point, GroupLaw) {
  Ed25519Point b = Ed25519Point::Base();
  auto enc = b.Encode();
  EXPECT_EQ(Buffer(enc.begin(), enc.end()), Hex("5866666666666666666666666666666666666666666666666666666666666666"));
  auto b2 = b.Double().Encode();
  EXPECT_EQ(Buffer(b2.begin(), b2.end()), Hex("c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022"));
  auto b3 = b.Double().Add(b).Encode();
  EXPECT_EQ(Buffer(b3.begin(), b3.end()), Hex("d4b4f5784868c3020403246717ec169ff79e26608ea126a1ab69ee77d1b16712"));
  EXPECT_TRUE(b.Add(Ed25519Point::Identity()).Equals(b));
  EXPECT_FALSE(b.MulByCofactor().IsIdentity());

  auto t8 = Ed25519Point::Decode(Hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"));
  ASSERT_TRUE(t8);
  EXPECT_TRUE(t8->MulByCofactor().IsIdentity());
  EXPECT_FALSE(t8->Double().Double().IsIdentity());  // of order 8 exactly
  auto mixed = b.Add(*t8);
  auto m = mixed.Encode();
  EXPECT_EQ(Buffer(m.begin(), m.end()), Hex("98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819"));
  // [8](B + T) = [8]B.
  EXPECT_TRUE(mixed.MulByCofactor().Equals(b.MulByCofactor()));
}

}  // namespace
}  // namespace nevrik::ssh
