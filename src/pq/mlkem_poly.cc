#include "pq/mlkem_poly.h"

#include <cassert>

#include "base/check.h"
#include "pq/keccak.h"

namespace nevrik::pq::mlkem {
namespace {

constexpr unsigned BitRev7(unsigned i) {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr uint16_t Power17(unsigned e) {
  uint32_t r = 1;
  for (unsigned k = 0; k < e; ++k) r = r * 17 % kQ;
  return static_cast<uint16_t>(r);
}

// zetas[i] = 17^BitRev7(i), the NTT's twiddle factors.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = Power17(BitRev7(i));
  return z;
}();

// gammas[i] = 17^(2 BitRev7(i) + 1), the roots of the base-case products.
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = Power17(2 * BitRev7(i) + 1);
  return g;
}();

// Shoup's precomputed quotients floor(w 2^16 / q): multiplying by a known
// constant w then needs only 32-bit products.
constexpr uint16_t ShoupOf(uint16_t w) { return static_cast<uint16_t>((uint32_t{w} << 16) / kQ); }

constexpr std::array<uint16_t, 128> kZetasShoup = [] {
  std::array<uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = ShoupOf(kZetas[i]);
  return z;
}();

// 128^-1 mod q, the scale of NTTInverse.
constexpr uint16_t kInverse128 = 3303;
static_assert(kInverse128 * 128 % kQ == 1);

// r - q when r >= q, for r < 2q; without a branch.  In 16-bit arithmetic,
// so that loops over coefficients vectorize.
inline uint16_t CondSubQ(uint16_t r) {
  auto t = static_cast<int16_t>(r - kQ);
  t = static_cast<int16_t>(t + ((t >> 15) & kQ));
  return static_cast<uint16_t>(t);
}

// Barrett reduction: 20158 = floor(2^26 / q); the quotient estimate is
// short by at most one, so one conditional subtraction finishes it.
constexpr uint64_t kBarrettMultiplier = 20158;
constexpr unsigned kBarrettShift = 26;

// a w mod q for a < 2^12 and w_shoup = ShoupOf(w): the quotient estimate
// a w_shoup / 2^16 is short of a w / q by less than 2.
// The remainder is below 2q < 2^16, so it is exact modulo 2^16 and the
// whole computation fits 16-bit lanes.
inline uint16_t MulConstant(uint16_t a, uint16_t w, uint16_t w_shoup) {
  auto quotient = static_cast<uint16_t>((uint32_t{a} * w_shoup) >> 16);
  return CondSubQ(static_cast<uint16_t>(a * w - quotient * kQ));
}

constexpr uint16_t kInverse128Shoup = ShoupOf(kInverse128);

}  // namespace

// No asserts on the values here or in Compress: they are secret, and a
// debug build must not branch on them either.
uint16_t FieldReduce(uint32_t x) {
  uint32_t quotient = static_cast<uint32_t>((x * kBarrettMultiplier) >> kBarrettShift);
  return CondSubQ(static_cast<uint16_t>(x - quotient * kQ));
}

uint16_t FieldAdd(uint16_t a, uint16_t b) { return CondSubQ(static_cast<uint16_t>(a + b)); }
uint16_t FieldSub(uint16_t a, uint16_t b) { return CondSubQ(static_cast<uint16_t>(a + kQ - b)); }
uint16_t FieldMul(uint16_t a, uint16_t b) { return FieldReduce(uint32_t{a} * b); }

void PolyAdd(Poly& f, const Poly& g) {
  for (size_t i = 0; i < kN; ++i) f[i] = FieldAdd(f[i], g[i]);
}

void PolySub(Poly& f, const Poly& g) {
  for (size_t i = 0; i < kN; ++i) f[i] = FieldSub(f[i], g[i]);
}

void MultiplyNTTsAdd(Poly& f, const Poly& g, const Poly& h) {
  for (size_t i = 0; i < 128; ++i) {
    uint32_t a0 = g[2 * i], a1 = g[2 * i + 1];
    uint32_t b0 = h[2 * i], b1 = h[2 * i + 1];
    // Each sum stays below 2 q^2 < 2^26.
    uint16_t c0 = FieldReduce(a0 * b0 + uint32_t{FieldReduce(a1 * b1)} * kGammas[i]);
    uint16_t c1 = FieldReduce(a0 * b1 + a1 * b0);
    f[2 * i] = FieldAdd(f[2 * i], c0);
    f[2 * i + 1] = FieldAdd(f[2 * i + 1], c1);
  }
}

namespace {

// The butterflies of one block.  The two halves never overlap; saying so
// (and making the length a constant) lets the compiler vectorize.
template <size_t kLen>
inline void Butterflies(uint16_t* __restrict lo, uint16_t* __restrict hi, uint16_t zeta,
                        uint16_t zeta_shoup) {
  for (size_t j = 0; j < kLen; ++j) {
    uint16_t t = MulConstant(hi[j], zeta, zeta_shoup);
    hi[j] = FieldSub(lo[j], t);
    lo[j] = FieldAdd(lo[j], t);
  }
}

template <size_t kLen>
inline void InverseButterflies(uint16_t* __restrict lo, uint16_t* __restrict hi, uint16_t zeta,
                               uint16_t zeta_shoup) {
  for (size_t j = 0; j < kLen; ++j) {
    uint16_t t = lo[j];
    lo[j] = FieldAdd(t, hi[j]);
    hi[j] = MulConstant(FieldSub(hi[j], t), zeta, zeta_shoup);
  }
}

template <size_t kLen>
void NTTLayer(Poly& f, size_t& k) {
  for (size_t start = 0; start < kN; start += 2 * kLen, ++k) {
    Butterflies<kLen>(&f[start], &f[start + kLen], kZetas[k], kZetasShoup[k]);
  }
}

template <size_t kLen>
void NTTInverseLayer(Poly& f, size_t& k) {
  for (size_t start = 0; start < kN; start += 2 * kLen, --k) {
    InverseButterflies<kLen>(&f[start], &f[start + kLen], kZetas[k], kZetasShoup[k]);
  }
}

}  // namespace

void NTT(Poly& f) {
  size_t k = 1;
  NTTLayer<128>(f, k);
  NTTLayer<64>(f, k);
  NTTLayer<32>(f, k);
  NTTLayer<16>(f, k);
  NTTLayer<8>(f, k);
  NTTLayer<4>(f, k);
  NTTLayer<2>(f, k);
}

void NTTInverse(Poly& f) {
  size_t k = 127;
  NTTInverseLayer<2>(f, k);
  NTTInverseLayer<4>(f, k);
  NTTInverseLayer<8>(f, k);
  NTTInverseLayer<16>(f, k);
  NTTInverseLayer<32>(f, k);
  NTTInverseLayer<64>(f, k);
  NTTInverseLayer<128>(f, k);
  for (uint16_t& c : f) c = MulConstant(c, kInverse128, kInverse128Shoup);
}

// Rejection sampling on public data: the branches depend only on rho.
Poly SampleNTT(ByteSpan seed) {
  Sponge xof = Sponge::Shake128();
  xof.Absorb(seed);
  Poly a{};
  std::array<uint8_t, 168> block;  // one SHAKE128 block, 56 triples
  size_t j = 0;
  while (j < kN) {
    xof.Squeeze(block);
    for (size_t i = 0; i < block.size() && j < kN; i += 3) {
      uint16_t d1 = static_cast<uint16_t>(block[i] | ((block[i + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((block[i + 1] >> 4) | (block[i + 2] << 4));
      if (d1 < kQ) a[j++] = d1;
      if (d2 < kQ && j < kN) a[j++] = d2;
    }
  }
  return a;
}

Poly SamplePolyCBD2(std::span<const uint8_t, 128> input) {
  Poly f{};
  for (size_t i = 0; i < 32; ++i) {
    uint32_t t = uint32_t{input[4 * i]} | uint32_t{input[4 * i + 1]} << 8 |
                 uint32_t{input[4 * i + 2]} << 16 | uint32_t{input[4 * i + 3]} << 24;
    // Each 2-bit field of d is the sum of the two bits it covers.
    uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (size_t k = 0; k < 8; ++k) {
      uint32_t a = (d >> (4 * k)) & 3;
      uint32_t b = (d >> (4 * k + 2)) & 3;
      f[8 * i + k] = CondSubQ(static_cast<uint16_t>(a + kQ - b));
    }
  }
  return f;
}

uint16_t Compress(uint16_t x, unsigned d) {
  assert(d >= 1 && d <= 11);
  // round(2^d x / q) = floor((2^d x + (q - 1) / 2) / q), the division done
  // by multiplying with ceil(2^36 / q), exact for numerators below 2^23.
  uint64_t n = (uint64_t{x} << d) + (kQ - 1) / 2;
  uint32_t quotient = static_cast<uint32_t>((n * 20642679) >> 36);
  return static_cast<uint16_t>(quotient & ((1u << d) - 1));
}

uint16_t Decompress(uint16_t y, unsigned d) {
  assert(d >= 1 && d <= 11);
  return static_cast<uint16_t>((uint32_t{kQ} * y + (1u << (d - 1))) >> d);
}

void PolyCompress(Poly& f, unsigned d) {
  for (uint16_t& c : f) c = Compress(c, d);
}

void PolyDecompress(Poly& f, unsigned d) {
  for (uint16_t& c : f) c = Decompress(c, d);
}

void ByteEncode(const Poly& f, unsigned d, std::span<uint8_t> out) {
  NEVRIK_CHECK(out.size() == 32 * d);  // every byte below is written unchecked
  if (d == 12) {  // the common case: two coefficients in three bytes
    for (size_t i = 0; i < kN / 2; ++i) {
      uint32_t c0 = f[2 * i], c1 = f[2 * i + 1];
      out[3 * i] = static_cast<uint8_t>(c0);
      out[3 * i + 1] = static_cast<uint8_t>((c0 >> 8) | (c1 << 4));
      out[3 * i + 2] = static_cast<uint8_t>(c1 >> 4);
    }
    return;
  }
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t o = 0;
  for (uint16_t c : f) {
    acc |= uint32_t{c} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

namespace {

// The raw d-bit values of ByteDecode_d, before any reduction.
Poly DecodeBits(ByteSpan in, unsigned d) {
  NEVRIK_CHECK(in.size() == 32 * d);  // every byte below is read unchecked
  Poly f{};
  if (d == 12) {
    for (size_t i = 0; i < kN / 2; ++i) {
      uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
      f[2 * i] = static_cast<uint16_t>(b0 | ((b1 & 0x0f) << 8));
      f[2 * i + 1] = static_cast<uint16_t>((b1 >> 4) | (b2 << 4));
    }
    return f;
  }
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t i = 0;
  uint32_t mask = (1u << d) - 1;
  for (uint16_t& c : f) {
    while (bits < d) {
      acc |= uint32_t{in[i++]} << bits;
      bits += 8;
    }
    c = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
  return f;
}

}  // namespace

Poly ByteDecode(ByteSpan in, unsigned d) {
  Poly f = DecodeBits(in, d);
  if (d == 12) {
    for (uint16_t& c : f) c = CondSubQ(c);  // c < 4096 < 2q
  }
  return f;
}

bool ByteDecode12IsCanonical(ByteSpan in) {
  Poly f = DecodeBits(in, 12);
  uint16_t bad = 0;
  for (uint16_t c : f) bad |= static_cast<uint16_t>(c >= kQ);
  return bad == 0;
}

}  // namespace nevrik::pq::mlkem
