#include "pq/mlkem768.h"

#include <cstring>
#include <memory>

#include "crypto/random.h"
#include "crypto/secure.h"
#include "pq/keccak.h"
#include "pq/mlkem768_internal.h"
#include "pq/mlkem_poly.h"

namespace nevrik::pq {
namespace {

using mlkem::Poly;

constexpr size_t kK = 3;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr size_t kPolyBytes = 384;                 // ByteEncode_12 of one polynomial
constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kU = kK * 32 * kDu;               // 960 bytes of c1
constexpr size_t kV = 32 * kDv;                    // 128 bytes of c2
static_assert(kPolyVecBytes + 32 == kMlKem768EncapsulationKeySize);
static_assert(2 * kPolyVecBytes + 96 == kMlKem768DecapsulationKeySize);
static_assert(kU + kV == kMlKem768CiphertextSize);

using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

using crypto::Wiped;

// Hides a value from the optimizer, so that a select by mask is not turned
// back into a branch.
inline uint8_t ValueBarrier(uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

void H(ByteSpan in, std::span<uint8_t, 32> out) { Sponge::Sha3_256().Absorb(in).Squeeze(out); }

// G(a || b) = SHA3-512, split into two 32-byte halves.
void G(ByteSpan a, ByteSpan b, std::span<uint8_t, 32> first, std::span<uint8_t, 32> second) {
  Wiped<std::array<uint8_t, 64>> out;
  Sponge::Sha3_512().Absorb(a).Absorb(b).Squeeze(out.value);
  std::memcpy(first.data(), out.value.data(), 32);
  std::memcpy(second.data(), out.value.data() + 32, 32);
}

// SamplePolyCBD_2(PRF_2(seed, n)).
Poly SampleNoise(std::span<const uint8_t, 32> seed, uint8_t n) {
  Wiped<std::array<uint8_t, 128>> prf;
  Sponge::Shake256().Absorb(seed).Absorb({&n, 1}).Squeeze(prf.value);
  return mlkem::SamplePolyCBD2(prf.value);
}

// Â[i][j] = SampleNTT(rho || j || i), or its transpose.
void ExpandMatrix(std::span<const uint8_t, 32> rho, bool transposed, Matrix& a) {
  std::array<uint8_t, 34> seed;
  std::memcpy(seed.data(), rho.data(), 32);
  for (size_t i = 0; i < kK; ++i) {
    for (size_t j = 0; j < kK; ++j) {
      seed[32] = static_cast<uint8_t>(transposed ? i : j);
      seed[33] = static_cast<uint8_t>(transposed ? j : i);
      a[i][j] = mlkem::SampleNTT(seed);
    }
  }
}

// out = M ∘ v, in the NTT domain.
void MatrixMultiply(const Matrix& m, const PolyVec& v, PolyVec& out) {
  for (size_t i = 0; i < kK; ++i) {
    out[i] = Poly{};
    for (size_t j = 0; j < kK; ++j) mlkem::MultiplyNTTsAdd(out[i], m[i][j], v[j]);
  }
}

Poly InnerProduct(const PolyVec& a, const PolyVec& b) {
  Poly out{};
  for (size_t j = 0; j < kK; ++j) mlkem::MultiplyNTTsAdd(out, a[j], b[j]);
  return out;
}

void EncodeVec(const PolyVec& v, std::span<uint8_t> out) {
  for (size_t i = 0; i < kK; ++i) {
    mlkem::ByteEncode(v[i], 12, out.subspan(i * kPolyBytes, kPolyBytes));
  }
}

void DecodeVec(ByteSpan in, PolyVec& v) {
  for (size_t i = 0; i < kK; ++i) v[i] = mlkem::ByteDecode(in.subspan(i * kPolyBytes, kPolyBytes), 12);
}

}  // namespace

// What K-PKE.Encrypt derives from ek_PKE alone: t decoded and the transposed
// matrix expanded from rho.  Public values; a decapsulation key keeps them,
// since its every use re-encrypts.
struct internal::ExpandedKey {
  PolyVec t;
  Matrix at;
};

namespace {

using internal::ExpandedKey;

// K-PKE.KeyGen(d): writes ek_PKE (1184 bytes) and dk_PKE (1152 bytes), and
// into expanded, when given, what Expand would make of ek_PKE: t as computed
// (its coefficients reduced, as ek encodes them) and A transposed.
void PkeKeyGen(MlKemSeed d, std::span<uint8_t> ek, std::span<uint8_t> dk, ExpandedKey* expanded) {
  Wiped<std::array<uint8_t, 33>> seed;
  std::memcpy(seed.value.data(), d.data(), 32);
  seed.value[32] = static_cast<uint8_t>(kK);
  std::array<uint8_t, 32> rho;
  Wiped<std::array<uint8_t, 32>> sigma;
  G(seed.value, {}, rho, sigma.value);

  Matrix a;
  ExpandMatrix(rho, false, a);
  Wiped<PolyVec> s, e;
  for (size_t i = 0; i < kK; ++i) {
    s.value[i] = SampleNoise(sigma.value, static_cast<uint8_t>(i));
    e.value[i] = SampleNoise(sigma.value, static_cast<uint8_t>(kK + i));
    mlkem::NTT(s.value[i]);
    mlkem::NTT(e.value[i]);
  }
  PolyVec t;
  MatrixMultiply(a, s.value, t);
  for (size_t i = 0; i < kK; ++i) mlkem::PolyAdd(t[i], e.value[i]);

  EncodeVec(t, ek.first(kPolyVecBytes));
  std::memcpy(ek.data() + kPolyVecBytes, rho.data(), 32);
  EncodeVec(s.value, dk);
  if (expanded) {
    expanded->t = t;
    for (size_t i = 0; i < kK; ++i) {
      for (size_t j = 0; j < kK; ++j) expanded->at[i][j] = a[j][i];
    }
  }
}

MlKem768KeyPair KeyGen(MlKemSeed d, MlKemSeed z, ExpandedKey* expanded) {
  MlKem768KeyPair kp;
  std::span<uint8_t> dk(kp.decapsulation_key.bytes);
  PkeKeyGen(d, kp.encapsulation_key, dk.first(kPolyVecBytes), expanded);
  // dk = dk_PKE || ek || H(ek) || z
  std::memcpy(dk.data() + kPolyVecBytes, kp.encapsulation_key.data(), kMlKem768EncapsulationKeySize);
  H(kp.encapsulation_key, dk.subspan<2 * kPolyVecBytes + 32, 32>());
  std::memcpy(dk.data() + 2 * kPolyVecBytes + 64, z.data(), 32);
  return kp;
}

// ek must have passed the modulus check.
void Expand(ByteSpan ek, ExpandedKey& out) {
  DecodeVec(ek.first(kPolyVecBytes), out.t);
  ExpandMatrix(ek.subspan<kPolyVecBytes, 32>(), true, out.at);
}

// K-PKE.Encrypt(ek_PKE, m, r) into c, ek_PKE expanded.
void PkeEncrypt(const ExpandedKey& ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r,
                std::span<uint8_t, kMlKem768CiphertextSize> c) {
  const PolyVec& t = ek.t;
  const Matrix& at = ek.at;

  Wiped<PolyVec> y, e1, u;
  Wiped<Poly> e2, mu, v;
  for (size_t i = 0; i < kK; ++i) {
    y.value[i] = SampleNoise(r, static_cast<uint8_t>(i));
    e1.value[i] = SampleNoise(r, static_cast<uint8_t>(kK + i));
    mlkem::NTT(y.value[i]);
  }
  e2.value = SampleNoise(r, static_cast<uint8_t>(2 * kK));

  MatrixMultiply(at, y.value, u.value);
  for (size_t i = 0; i < kK; ++i) {
    mlkem::NTTInverse(u.value[i]);
    mlkem::PolyAdd(u.value[i], e1.value[i]);
  }
  mu.value = mlkem::ByteDecode(m, 1);
  mlkem::PolyDecompress(mu.value, 1);
  v.value = InnerProduct(t, y.value);
  mlkem::NTTInverse(v.value);
  mlkem::PolyAdd(v.value, e2.value);
  mlkem::PolyAdd(v.value, mu.value);

  for (size_t i = 0; i < kK; ++i) {
    mlkem::PolyCompress(u.value[i], kDu);
    mlkem::ByteEncode(u.value[i], kDu, c.subspan(i * 32 * kDu, 32 * kDu));
  }
  mlkem::PolyCompress(v.value, kDv);
  mlkem::ByteEncode(v.value, kDv, c.subspan(kU, kV));
}

// K-PKE.Decrypt(dk_PKE, c) into m.
void PkeDecrypt(ByteSpan dk, ByteSpan c, std::span<uint8_t, 32> m) {
  Wiped<PolyVec> s;
  DecodeVec(dk, s.value);
  PolyVec u;
  for (size_t i = 0; i < kK; ++i) {
    u[i] = mlkem::ByteDecode(c.subspan(i * 32 * kDu, 32 * kDu), kDu);
    mlkem::PolyDecompress(u[i], kDu);
    mlkem::NTT(u[i]);
  }
  Wiped<Poly> w;
  w.value = mlkem::ByteDecode(c.subspan(kU, kV), kDv);
  mlkem::PolyDecompress(w.value, kDv);
  Wiped<Poly> su;
  su.value = InnerProduct(s.value, u);
  mlkem::NTTInverse(su.value);
  mlkem::PolySub(w.value, su.value);
  mlkem::PolyCompress(w.value, 1);
  mlkem::ByteEncode(w.value, 1, m);
}

}  // namespace

MlKem768KeyPair MlKem768KeyGen(MlKemSeed d, MlKemSeed z) { return KeyGen(d, z, nullptr); }

bool MlKem768CheckEncapsulationKey(ByteSpan ek) {
  return ek.size() == kMlKem768EncapsulationKeySize &&
         mlkem::ByteDecode12IsCanonical(ek.first(kPolyBytes)) &&
         mlkem::ByteDecode12IsCanonical(ek.subspan(kPolyBytes, kPolyBytes)) &&
         mlkem::ByteDecode12IsCanonical(ek.subspan(2 * kPolyBytes, kPolyBytes));
}

Result<MlKem768Encapsulation> MlKem768EncapsulateWith(ByteSpan ek, MlKemSeed m) {
  if (!MlKem768CheckEncapsulationKey(ek)) return ErrMlKemEncapsulationKey;
  std::array<uint8_t, 32> h;
  H(ek, h);
  MlKem768Encapsulation out;
  Wiped<std::array<uint8_t, 32>> r;
  G(m, h, out.shared_secret.bytes, r.value);
  ExpandedKey expanded;
  Expand(ek, expanded);
  PkeEncrypt(expanded, m, r.value, out.ciphertext);
  return out;
}

Result<MlKem768Encapsulation> MlKem768Encapsulate(ByteSpan ek) {
  crypto::SecretArray<kMlKemSeedSize> m;
  NEVRIK_TRY(crypto::RandomBytes(m.bytes));
  return MlKem768EncapsulateWith(ek, m.bytes);
}

namespace {

// Decapsulation of a well-formed dk (checked by the caller, or made by
// MlKem768KeyGen) whose ek is expanded, and a ciphertext of the right length.
MlKemSharedSecret Decapsulate(ByteSpan dk, const ExpandedKey& ek,
                              std::span<const uint8_t, kMlKem768CiphertextSize> c) {
  ByteSpan dk_pke = dk.first(kPolyVecBytes);
  ByteSpan h = dk.subspan(2 * kPolyVecBytes + 32, 32);
  ByteSpan z = dk.subspan(2 * kPolyVecBytes + 64, 32);

  Wiped<std::array<uint8_t, 32>> m, r;
  PkeDecrypt(dk_pke, c, m.value);
  MlKemSharedSecret key;
  G(m.value, h, key.bytes, r.value);
  MlKemSharedSecret rejection;
  Sponge::Shake256().Absorb(z).Absorb(c).Squeeze(rejection.bytes);

  Wiped<MlKem768Ciphertext> again;
  PkeEncrypt(ek, m.value, r.value, again.value);
  // Compare and select by masks: whether c re-encrypts is never branched on.
  uint8_t diff = 0;
  for (size_t i = 0; i < kMlKem768CiphertextSize; ++i) diff |= static_cast<uint8_t>(c[i] ^ again.value[i]);
  // mask is 0xff when diff != 0, that is when c is rejected.
  uint8_t mask = ValueBarrier(static_cast<uint8_t>((0u - uint32_t{diff}) >> 8));
  for (size_t i = 0; i < kMlKemSharedSecretSize; ++i) {
    key.bytes[i] = static_cast<uint8_t>(key.bytes[i] ^ (mask & (key.bytes[i] ^ rejection.bytes[i])));
  }
  return key;
}

// The ek inside a dk of the right length.
ByteSpan EncapsulationKeyOf(ByteSpan dk) { return dk.subspan(kPolyVecBytes, kMlKem768EncapsulationKeySize); }

std::shared_ptr<const ExpandedKey> ExpandedOf(ByteSpan dk) {
  auto expanded = std::make_shared<ExpandedKey>();
  Expand(EncapsulationKeyOf(dk), *expanded);
  return expanded;
}

}  // namespace

namespace internal {

MlKemSharedSecret MlKem768DecapsulateChecked(ByteSpan dk, std::span<const uint8_t, kMlKem768CiphertextSize> c) {
  ExpandedKey expanded;
  Expand(EncapsulationKeyOf(dk), expanded);
  return Decapsulate(dk, expanded, c);
}

}  // namespace internal

namespace {

// The input check of FIPS 203 on a decapsulation key: its length, and H(ek)
// must be the hash the key carries.
Error CheckDecapsulationKey(ByteSpan dk) {
  if (dk.size() != kMlKem768DecapsulationKeySize) return ErrMlKemDecapsulationKey;
  std::array<uint8_t, 32> h;
  H(dk.subspan(kPolyVecBytes, kMlKem768EncapsulationKeySize), h);
  if (!crypto::ConstantTimeEqual(h, dk.subspan(2 * kPolyVecBytes + 32, 32))) return ErrMlKemDecapsulationKey;
  return {};
}

}  // namespace

Result<MlKem768PrivateKey> MlKem768PrivateKey::Parse(ByteSpan dk) {
  NEVRIK_TRY(CheckDecapsulationKey(dk));
  MlKem768PrivateKey key;
  std::copy(dk.begin(), dk.end(), key.dk_.bytes.begin());
  key.expanded_ = ExpandedOf(key.dk_.span());
  return key;
}

ByteSpan MlKem768PrivateKey::encapsulation_key() const { return EncapsulationKeyOf(dk_.span()); }

MlKem768PrivateKey MlKem768PrivateKey::Generate(MlKemSeed d, MlKemSeed z) {
  MlKem768PrivateKey key;
  auto expanded = std::make_shared<ExpandedKey>();
  key.dk_ = KeyGen(d, z, expanded.get()).decapsulation_key;
  key.expanded_ = std::move(expanded);
  return key;
}

Result<MlKemSharedSecret> MlKem768Decapsulate(ByteSpan dk, ByteSpan ct) {
  if (ct.size() != kMlKem768CiphertextSize) return ErrMlKemCiphertext;
  NEVRIK_TRY(CheckDecapsulationKey(dk));
  return internal::MlKem768DecapsulateChecked(dk, ct.first<kMlKem768CiphertextSize>());
}

Result<MlKemSharedSecret> MlKem768Decapsulate(const MlKem768PrivateKey& key, ByteSpan ct) {
  if (ct.size() != kMlKem768CiphertextSize) return ErrMlKemCiphertext;
  return Decapsulate(key.bytes(), *key.expanded_, ct.first<kMlKem768CiphertextSize>());
}

}  // namespace nevrik::pq
