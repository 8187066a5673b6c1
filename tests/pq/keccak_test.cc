/*
 * Checks the Keccak sponge against the hash functions of the crypto library, first in one call for
 * many input lengths, then fed and read in pieces. A sponge is used in one order: absorb
 * everything, then squeeze.
 */
#include "pq/keccak.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "crypto/hash.h"

namespace nevrik::pq {
namespace {

Buffer Pattern(size_t n) {
  Buffer b(n);
  // As 131 is odd, the byte values repeat only after 256 positions, so a block read from the wrong
  // offset changes the input.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Lengths around every block boundary of the four rates.
std::vector<size_t> Lengths() {
  std::vector<size_t> lengths;
  // This run covers two blocks at a rate of 168 bytes and four at 72; the longer lengths below sit
  // around multiples such as 504, 672 and 1088.
  for (size_t n = 0; n <= 350; ++n) lengths.push_back(n);
  for (size_t n : std::initializer_list<size_t>{503, 504, 505, 671, 672, 673, 1087, 1088, 1089, 4096}) lengths.push_back(n);
  return lengths;
}

TEST(Keccak, MatchesOpenSsl) {
  for (size_t n : Lengths()) {
    Buffer in = Pattern(n);
    std::array<uint8_t, 32> d256;
    Sponge::Sha3_256().Absorb(in).Squeeze(d256);
    ASSERT_EQ(d256, crypto::Sha3_256(in)) << n;
    std::array<uint8_t, 64> d512;
    Sponge::Sha3_512().Absorb(in).Squeeze(d512);
    ASSERT_EQ(d512, crypto::Sha3_512(in)) << n;
    // Output lengths that cross squeeze blocks too.
    size_t out_len = 1 + n % 700;
    Buffer mine(out_len), theirs(out_len);
    Sponge::Shake128().Absorb(in).Squeeze(mine);
    crypto::Shake128(in, theirs);
    ASSERT_EQ(mine, theirs) << n;
    Sponge::Shake256().Absorb(in).Squeeze(mine);
    crypto::Shake256(in, theirs);
    ASSERT_EQ(mine, theirs) << n;
  }
}

TEST(Keccak, PiecewiseAbsorbAndSqueezeContinueTheStream) {
  Buffer in = Pattern(1000);
  Buffer whole(2000);
  crypto::Shake128(in, whole);
  // 168 is the SHAKE128 rate, so the steps fall below, on and just above a block, and 500 spans
  // several.
  for (size_t step : std::initializer_list<size_t>{1, 7, 168, 169, 500}) {
    Sponge s = Sponge::Shake128();
    for (size_t i = 0; i < in.size(); i += step) s.Absorb(ByteSpan(in).subspan(i, std::min(step, in.size() - i)));
    Buffer pieces;
    while (pieces.size() < whole.size()) {
      Buffer part(std::min(step, whole.size() - pieces.size()));
      s.Squeeze(part);
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces, whole) << step;
  }
}

}  // namespace
}  // namespace nevrik::pq
