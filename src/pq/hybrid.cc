/*
 * Combines ML-KEM-768 and X25519 into one KEM whose shared secret is a hash over both results.
 * Private keys grow from a single seed; public keys and ciphertexts are the ML-KEM part followed
 * by 32 bytes of X25519, and both directions split them at that same offset. Encapsulation and
 * decapsulation each compute the two secrets separately and meet in Combine, which must receive
 * equal inputs in equal order on both sides.
 */
#include "pq/hybrid.h"

#include <cstring>

#include "crypto/random.h"
#include "crypto/x25519.h"
#include "pq/keccak.h"

namespace nevrik::pq {
namespace {

// X-Wing's label, "\.//^\", which the combiner takes last.
constexpr std::array<uint8_t, 6> kLabel = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

// SHA3-256(ss_PQ || ss_X || ct_X || pk_X || label)
HybridSharedSecret Combine(ByteSpan ss_pq, ByteSpan ss_x, ByteSpan ct_x, ByteSpan pk_x) {
  // The parts are joined without lengths, which works because each has a fixed size: four of 32
  // bytes and a label of 6, 134 in all.
  HybridSharedSecret ss;
  Sponge::Sha3_256().Absorb(ss_pq).Absorb(ss_x).Absorb(ct_x).Absorb(pk_x).Absorb(kLabel).Squeeze(
      ss.bytes);
  return ss;
}

}  // namespace

namespace {

// SHAKE256 of the seed: ML-KEM's d and z, then the X25519 scalar.
crypto::SecretArray<96> ExpandSeed(std::span<const uint8_t, kHybridSeedSize> seed) {
  // Bytes 0 to 31 are d, 32 to 63 are z and 64 to 95 the scalar. Changing this split would change
  // the key that a stored seed yields.
  crypto::SecretArray<96> expanded;
  Sponge::Shake256().Absorb(seed).Squeeze(expanded.bytes);
  return expanded;
}

}  // namespace

// Delegates so that the seed is expanded once, before mlkem_ is initialised from it; the temporary
// lives until the other constructor has finished.
HybridPrivateKey::HybridPrivateKey(std::span<const uint8_t, kHybridSeedSize> seed)
    : HybridPrivateKey(seed, ExpandSeed(seed)) {}

HybridPrivateKey::HybridPrivateKey(std::span<const uint8_t, kHybridSeedSize> seed,
                                   const crypto::SecretArray<96>& expanded)
    : mlkem_(MlKem768PrivateKey::Generate(std::span(expanded.bytes).first<32>(),
                                          std::span(expanded.bytes).subspan<32, 32>())) {
  std::memcpy(seed_.data(), seed.data(), kHybridSeedSize);
  // The scalar has to be in place before X25519Base reads it below.
  std::memcpy(x25519_.data(), expanded.data() + 64, 32);
  ByteSpan ek = mlkem_.encapsulation_key();
  std::memcpy(public_key_.data(), ek.data(), ek.size());
  std::array<uint8_t, 32> pk_x = crypto::X25519Base(x25519_.span());
  std::memcpy(public_key_.data() + kMlKem768EncapsulationKeySize, pk_x.data(), 32);
}

Result<HybridPrivateKey> HybridPrivateKey::FromSeed(ByteSpan seed) {
  // first requires at least that many bytes, so the length is checked before the span is narrowed.
  if (seed.size() != kHybridSeedSize) return ErrHybridSeed;
  return HybridPrivateKey(seed.first<kHybridSeedSize>());
}

Result<HybridPrivateKey> HybridPrivateKey::Generate() {
  crypto::SecretArray<kHybridSeedSize> seed;
  // A failure of the random source returns here, before a key is made from an unfilled seed.
  NEVRIK_TRY(crypto::RandomBytes(seed.bytes));
  return HybridPrivateKey(seed.bytes);
}

// Deterministic: the first 32 bytes of eseed drive ML-KEM, the last 32 are the ephemeral X25519
// scalar.
Result<HybridEncapsulation> HybridEncapsulateWith(
    ByteSpan public_key, std::span<const uint8_t, kHybridEncapsulationSeedSize> eseed) {
  if (public_key.size() != kHybridPublicKeySize) return ErrHybridPublicKey;
  ByteSpan ek_pq = public_key.first(kMlKem768EncapsulationKeySize);
  ByteSpan pk_x = public_key.subspan(kMlKem768EncapsulationKeySize);
  Result<MlKem768Encapsulation> pq = MlKem768EncapsulateWith(ek_pq, eseed.first<32>());
  if (!pq.ok()) return WithWords(ErrHybridPublicKey, "its ML-KEM-768 part fails the modulus check");

  ByteSpan sk_e = eseed.subspan<32, 32>();
  std::array<uint8_t, 32> ct_x = crypto::X25519Base(sk_e);
  crypto::SecretArray<32> ss_x;
  // ct_x is sk_e's public key: handing it over spares a second scalar
  // multiplication when the scalar is imported.
  if (!crypto::X25519(sk_e, ct_x, pk_x, ss_x.bytes)) return ErrHybridX25519;

  HybridEncapsulation out;
  // The layout that HybridDecapsulate splits again: 1088 bytes of ML-KEM ciphertext, then 32 of
  // ct_x, 1120 in all.
  std::memcpy(out.enc.data(), pq->ciphertext.data(), kMlKem768CiphertextSize);
  std::memcpy(out.enc.data() + kMlKem768CiphertextSize, ct_x.data(), 32);
  out.shared_secret = Combine(pq->shared_secret.span(), ss_x.span(), ct_x, pk_x);
  return out;
}

Result<HybridEncapsulation> HybridEncapsulate(ByteSpan public_key) {
  crypto::SecretArray<kHybridEncapsulationSeedSize> eseed;
  NEVRIK_TRY(crypto::RandomBytes(eseed.bytes));
  return HybridEncapsulateWith(public_key, eseed.bytes);
}

Result<HybridSharedSecret> HybridDecapsulate(const HybridPrivateKey& private_key, ByteSpan enc) {
  // The subspan and first calls below rely on this exact length.
  if (enc.size() != kHybridCiphertextSize) return ErrHybridCiphertext;
  ByteSpan ct_x = enc.subspan(kMlKem768CiphertextSize);
  // Taken from the stored public key, so Combine hashes the same pk_x that the sender used.
  ByteSpan pk_x = ByteSpan(private_key.public_key_).subspan(kMlKem768EncapsulationKeySize);
  crypto::SecretArray<32> ss_x;
  // The key's own public half goes with the scalar: OpenSSL need not derive it.
  if (!crypto::X25519(private_key.x25519_.span(), pk_x, ct_x, ss_x.bytes)) return ErrHybridX25519;
  // The key was made by key generation: the ciphertext's length, checked
  // above, is all that can fail.
  Result<MlKemSharedSecret> ss_pq = MlKem768Decapsulate(private_key.mlkem_, enc.first(kMlKem768CiphertextSize));
  // An altered ML-KEM ciphertext of the right length is no error here: ML-KEM then yields an
  // unrelated secret, and HpkeOpenBase fails at the tag.
  if (!ss_pq.ok()) return ss_pq.error();
  return Combine(ss_pq->span(), ss_x.span(), ct_x, pk_x);
}

}  // namespace nevrik::pq
