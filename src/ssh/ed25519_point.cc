#include "ssh/ed25519_point.h"

#include <algorithm>

namespace nevrik::ssh {

namespace {

using Fe = FieldElement;

constexpr Fe FeFromInt(int64_t v) {
  Fe r{};
  r[0] = v;
  return r;
}

// Moves each limb's excess above 16 bits into the next one; the carry out of
// the top limb re-enters limb 0 times 38 (2^256 = 38 mod p).
void Carry(Fe& a) {
  for (size_t i = 0; i < 16; ++i) {
    int64_t c = a[i] >> 16;  // arithmetic shift: floor division
    a[i] -= c * 65536;
    if (i < 15) {
      a[i + 1] += c;
    } else {
      a[0] += 38 * c;
    }
  }
}

Fe FeAdd(const Fe& a, const Fe& b) {
  Fe r;
  for (size_t i = 0; i < 16; ++i) r[i] = a[i] + b[i];
  return r;
}

Fe FeSub(const Fe& a, const Fe& b) {
  Fe r;
  for (size_t i = 0; i < 16; ++i) r[i] = a[i] - b[i];
  return r;
}

Fe FeMul(const Fe& a, const Fe& b) {
  int64_t t[31] = {};
  for (size_t i = 0; i < 16; ++i)
    for (size_t j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  for (size_t i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  Fe r;
  std::copy(t, t + 16, r.begin());
  Carry(r);
  Carry(r);
  return r;
}

Fe FeSquare(const Fe& a) { return FeMul(a, a); }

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
  Carry(t);
  Carry(t);
  Carry(t);
  // Now every limb is in [0, 2^16) and the value is below 2^256, so at most
  // two subtractions of p reach [0, p).
  for (int round = 0; round < 2; ++round) {
    Fe m;
    m[0] = t[0] - 0xffed;
    for (size_t i = 1; i < 15; ++i) {
      m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
      m[i - 1] &= 0xffff;
    }
    m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
    m[14] &= 0xffff;
    bool borrow = ((m[15] >> 16) & 1) != 0;
    m[15] &= 0xffff;
    if (!borrow) t = m;
  }
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<uint8_t>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>((t[i] >> 8) & 0xff);
  }
  return out;
}

// The low 255 bits of 32 bytes, little-endian, not reduced.
Fe FeUnpack(ByteSpan b) {
  Fe r;
  for (size_t i = 0; i < 16; ++i) r[i] = b[2 * i] | (int64_t{b[2 * i + 1]} << 8);
  r[15] &= 0x7fff;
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
