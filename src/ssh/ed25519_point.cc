#include "ssh/ed25519_point.h"

#include <algorithm>

namespace nevrik::ssh {

namespace {

using Fe = FieldElement;
__extension__ using u128 = unsigned __int128;  // g++ and clang both have it

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

constexpr Fe FeFromInt(uint64_t v) {
  Fe r{};
  r[0] = v;
  return r;
}

// Limb bounds: the results of FeMul, FeSquare, FeSub and FeCarry have every
// limb below 2^51 + 2^18; FeAdd of two such values stays below 2^53.  FeMul
// and FeSquare take limbs below 2^54, so that each 128-bit column sum stays
// below 2^116 and a column's carry fits in 64 bits.

// Moves each limb's excess above 51 bits into the next one; the carry out of
// the top limb re-enters limb 0 times 19 (2^255 = 19 mod p).
void FeCarry(Fe& a) {
  for (size_t i = 0; i < 4; ++i) {
    a[i + 1] += a[i] >> 51;
    a[i] &= kMask51;
  }
  a[0] += 19 * (a[4] >> 51);
  a[4] &= kMask51;
}

Fe FeAdd(const Fe& a, const Fe& b) {
  Fe r;
  for (size_t i = 0; i < 5; ++i) r[i] = a[i] + b[i];
  return r;
}

// a - b + 4p, so that no limb goes below zero for b below 2^53.
Fe FeSub(const Fe& a, const Fe& b) {
  constexpr uint64_t kFourP0 = 4 * ((uint64_t{1} << 51) - 19), kFourP = 4 * kMask51;
  Fe r;
  r[0] = a[0] + kFourP0 - b[0];
  for (size_t i = 1; i < 5; ++i) r[i] = a[i] + kFourP - b[i];
  FeCarry(r);
  return r;
}

// FeReduce, FeMul and FeSquare are forced inline: a square root is a chain
// of some 250 squarings, and a call at each of them, passing the limbs
// through memory, made a third of the time of a point check.

// The five 128-bit columns of a product, carried into limbs.
[[gnu::always_inline]] inline Fe FeReduce(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<uint64_t>(t0 >> 51);
  r[0] = static_cast<uint64_t>(t0) & kMask51;
  t2 += static_cast<uint64_t>(t1 >> 51);
  r[1] = static_cast<uint64_t>(t1) & kMask51;
  t3 += static_cast<uint64_t>(t2 >> 51);
  r[2] = static_cast<uint64_t>(t2) & kMask51;
  t4 += static_cast<uint64_t>(t3 >> 51);
  r[3] = static_cast<uint64_t>(t3) & kMask51;
  r[4] = static_cast<uint64_t>(t4) & kMask51;
  u128 x = u128{r[0]} + u128{19} * static_cast<uint64_t>(t4 >> 51);
  r[0] = static_cast<uint64_t>(x) & kMask51;
  r[1] += static_cast<uint64_t>(x >> 51);
  return r;
}

[[gnu::always_inline]] inline Fe FeMul(const Fe& a, const Fe& b) {
  const uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
  auto m = [](uint64_t x, uint64_t y) { return u128{x} * y; };
  return FeReduce(m(a[0], b[0]) + m(a[1], b4) + m(a[2], b3) + m(a[3], b2) + m(a[4], b1),
                  m(a[0], b[1]) + m(a[1], b[0]) + m(a[2], b4) + m(a[3], b3) + m(a[4], b2),
                  m(a[0], b[2]) + m(a[1], b[1]) + m(a[2], b[0]) + m(a[3], b4) + m(a[4], b3),
                  m(a[0], b[3]) + m(a[1], b[2]) + m(a[2], b[1]) + m(a[3], b[0]) + m(a[4], b4),
                  m(a[0], b[4]) + m(a[1], b[3]) + m(a[2], b[2]) + m(a[3], b[1]) + m(a[4], b[0]));
}

[[gnu::always_inline]] inline Fe FeSquare(const Fe& a) {
  const uint64_t d0 = 2 * a[0], d1 = 2 * a[1], d2 = 2 * a[2], d3 = 2 * a[3];
  const uint64_t a3 = 19 * a[3], a4 = 19 * a[4];
  auto m = [](uint64_t x, uint64_t y) { return u128{x} * y; };
  return FeReduce(m(a[0], a[0]) + m(d1, a4) + m(d2, a3),
                  m(d0, a[1]) + m(d2, a4) + m(a[3], a3),
                  m(d0, a[2]) + m(a[1], a[1]) + m(d3, a4),
                  m(d0, a[3]) + m(d1, a[2]) + m(a[4], a4),
                  m(d0, a[4]) + m(d1, a[3]) + m(a[2], a[2]));
}

// a^e for an exponent given little-endian.
Fe FePow(const Fe& a, const std::array<uint8_t, 32>& e) {
  Fe r = FeFromInt(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = FeSquare(r);
    auto byte = e[static_cast<size_t>(bit / 8)];
    if ((byte >> (bit % 8)) & 1) r = FeMul(r, a);
  }
  return r;
}

// (p - 1) / 4 = 2^253 - 5, little-endian: 2^((p-1)/4) is a square root of -1.
constexpr std::array<uint8_t, 32> kPMinus1Over4 = [] {
  std::array<uint8_t, 32> e{};
  e[0] = 0xfb;
  for (size_t i = 1; i < 31; ++i) e[i] = 0xff;
  e[31] = 0x1f;
  return e;
}();

Fe FeSquareTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = FeSquare(a);
  return a;
}

// The two exponents that matter, p - 2 (inversion) and (p - 5) / 8 =
// 2^252 - 3 (square roots), share one addition chain up to z^(2^250 - 1):
// 254 squarings and 11 multiplications instead of a multiplication per bit.
struct Chain {
  Fe z11;      // z^11
  Fe z250_0;   // z^(2^250 - 1)
};
Chain PowChain(const Fe& z) {
  Fe z2 = FeSquare(z);
  Fe z9 = FeMul(FeSquareTimes(z2, 2), z);
  Fe z11 = FeMul(z9, z2);
  Fe z5_0 = FeMul(FeSquare(z11), z9);                // 2^5 - 1
  Fe z10_0 = FeMul(FeSquareTimes(z5_0, 5), z5_0);    // 2^10 - 1
  Fe z20_0 = FeMul(FeSquareTimes(z10_0, 10), z10_0);
  Fe z40_0 = FeMul(FeSquareTimes(z20_0, 20), z20_0);
  Fe z50_0 = FeMul(FeSquareTimes(z40_0, 10), z10_0);
  Fe z100_0 = FeMul(FeSquareTimes(z50_0, 50), z50_0);
  Fe z200_0 = FeMul(FeSquareTimes(z100_0, 100), z100_0);
  Fe z250_0 = FeMul(FeSquareTimes(z200_0, 50), z50_0);
  return {z11, z250_0};
}

// z^(p-2) = z^(2^255 - 21)
Fe FeInvert(const Fe& z) {
  Chain c = PowChain(z);
  return FeMul(FeSquareTimes(c.z250_0, 5), c.z11);
}

// z^(2^252 - 3)
Fe FePowP58(const Fe& z) { return FeMul(FeSquareTimes(PowChain(z).z250_0, 2), z); }

// The unique representative in [0, p), little-endian.
std::array<uint8_t, 32> FePack(const Fe& in) {
  Fe t = in;
  FeCarry(t);
  FeCarry(t);
  // Now the value is below 2^255 + 19 with limbs below 2^51 (limb 0 below
  // 2^51 + 19). t >= p exactly when t + 19 carries out of bit 255; then
  // t - p = t + 19 - 2^255.
  uint64_t q = (t[0] + 19) >> 51;
  for (size_t i = 1; i < 5; ++i) q = (t[i] + q) >> 51;
  t[0] += 19 * q;
  for (size_t i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[4] &= kMask51;
  std::array<uint8_t, 32> out{};
  // 255 bits, 51 per limb, into bytes.
  unsigned bits = 0;
  u128 acc = 0;
  size_t o = 0;
  for (size_t i = 0; i < 5; ++i) {
    acc |= u128{t[i]} << bits;
    bits += 51;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  out[o] = static_cast<uint8_t>(acc);  // the last 7 bits
  return out;
}

// The low 255 bits of 32 bytes, little-endian, not reduced.
Fe FeUnpack(ByteSpan b) {
  auto load = [&b](size_t at) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v |= uint64_t{b[at + k]} << (8 * k);
    return v;
  };
  Fe r;
  r[0] = load(0) & kMask51;
  r[1] = (load(6) >> 3) & kMask51;
  r[2] = (load(12) >> 6) & kMask51;
  r[3] = (load(19) >> 1) & kMask51;
  r[4] = (load(24) >> 12) & kMask51;
  return r;
}

bool FeEqual(const Fe& a, const Fe& b) { return FePack(a) == FePack(b); }
bool FeIsZero(const Fe& a) { return FePack(a) == std::array<uint8_t, 32>{}; }
int FeParity(const Fe& a) { return FePack(a)[0] & 1; }

Fe FeNeg(const Fe& a) { return FeSub(FeFromInt(0), a); }

struct Constants {
  Fe d, d2, sqrt_m1;
  Fe base_x, base_y;
};

const Constants& K() {
  static const Constants k = [] {
    Constants c;
    // d = -121665 / 121666
    c.d = FeMul(FeNeg(FeFromInt(121665)), FeInvert(FeFromInt(121666)));
    c.d2 = FeAdd(c.d, c.d);
    c.sqrt_m1 = FePow(FeFromInt(2), kPMinus1Over4);
    // B has y = 4/5 and an even x.
    c.base_y = FeMul(FeFromInt(4), FeInvert(FeFromInt(5)));
    return c;
  }();
  return k;
}

// The x with -x^2 + y^2 = 1 + d x^2 y^2 and the given parity, if any.  For
// x = 0 either parity is taken (negating zero changes nothing).
bool RecoverX(const Fe& y, int sign, Fe* x_out) {
  const Constants& k = K();
  Fe yy = FeSquare(y);
  Fe u = FeSub(yy, FeFromInt(1));          // y^2 - 1
  Fe v = FeAdd(FeMul(k.d, yy), FeFromInt(1));  // d y^2 + 1, never zero
  // x = u v^3 (u v^7)^((p-5)/8)
  Fe v3 = FeMul(FeSquare(v), v);
  Fe v7 = FeMul(FeSquare(v3), v);
  Fe x = FeMul(FeMul(u, v3), FePowP58(FeMul(u, v7)));
  Fe vxx = FeMul(v, FeSquare(x));
  if (!FeEqual(vxx, u)) {
    if (!FeEqual(vxx, FeNeg(u))) return false;
    x = FeMul(x, k.sqrt_m1);
  }
  if (FeParity(x) != sign) x = FeNeg(x);
  *x_out = x;
  return true;
}

}  // namespace

Ed25519Point Ed25519Point::Identity() {
  Ed25519Point p;
  p.y_ = FeFromInt(1);
  p.z_ = FeFromInt(1);
  return p;
}

Ed25519Point Ed25519Point::Base() {
  static const Ed25519Point base = [] {
    Ed25519Point p;
    p.y_ = K().base_y;
    RecoverX(p.y_, 0, &p.x_);
    p.z_ = FeFromInt(1);
    p.t_ = FeMul(p.x_, p.y_);
    return p;
  }();
  return base;
}

std::optional<Ed25519Point> Ed25519Point::Decode(ByteSpan encoded) {
  if (encoded.size() != 32) return std::nullopt;
  Ed25519Point p;
  p.y_ = FeUnpack(encoded);
  if (!RecoverX(p.y_, encoded[31] >> 7, &p.x_)) return std::nullopt;
  p.z_ = FeFromInt(1);
  p.t_ = FeMul(p.x_, p.y_);
  return p;
}

std::array<uint8_t, 32> Ed25519Point::Encode() const {
  // A point just decoded has Z = 1 and needs no inversion.
  Fe x = x_, y = y_;
  if (!FeEqual(z_, FeFromInt(1))) {
    Fe zinv = FeInvert(z_);
    x = FeMul(x_, zinv);
    y = FeMul(y_, zinv);
  }
  std::array<uint8_t, 32> out = FePack(y);
  out[31] = static_cast<uint8_t>(out[31] | (FeParity(x) << 7));
  return out;
}

// The unified addition of Hisil, Wong, Carter and Dawson for a = -1
// (add-2008-hwcd-3), complete on this curve because d is not a square: it
// also doubles and handles the identity and the torsion points.
Ed25519Point Ed25519Point::Add(const Ed25519Point& q) const {
  const Constants& k = K();
  Fe a = FeMul(FeSub(y_, x_), FeSub(q.y_, q.x_));
  Fe b = FeMul(FeAdd(y_, x_), FeAdd(q.y_, q.x_));
  Fe c = FeMul(FeMul(t_, k.d2), q.t_);
  Fe d = FeMul(FeAdd(z_, z_), q.z_);
  Fe e = FeSub(b, a), f = FeSub(d, c), g = FeAdd(d, c), h = FeAdd(b, a);
  Ed25519Point r;
  r.x_ = FeMul(e, f);
  r.y_ = FeMul(g, h);
  r.t_ = FeMul(e, h);
  r.z_ = FeMul(f, g);
  return r;
}

Ed25519Point Ed25519Point::MulByCofactor() const { return Double().Double().Double(); }

bool Ed25519Point::IsIdentity() const { return FeIsZero(x_) && FeEqual(y_, z_); }

bool Ed25519Point::Equals(const Ed25519Point& q) const {
  return FeEqual(FeMul(x_, q.z_), FeMul(q.x_, z_)) && FeEqual(FeMul(y_, q.z_), FeMul(q.y_, z_));
}

Ed25519PointVerdict CheckEd25519Point(ByteSpan encoded) {
  if (encoded.size() != 32) return Ed25519PointVerdict::kWrongSize;
  auto p = Ed25519Point::Decode(encoded);
  if (!p) return Ed25519PointVerdict::kNotOnCurve;
  auto canonical = p->Encode();
  if (!std::equal(canonical.begin(), canonical.end(), encoded.begin())) return Ed25519PointVerdict::kNonCanonical;
  if (p->MulByCofactor().IsIdentity()) return Ed25519PointVerdict::kSmallOrder;
  return Ed25519PointVerdict::kOk;
}

}  // namespace nevrik::ssh
