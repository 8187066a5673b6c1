// The ML-KEM-768 + X25519 hybrid KEM (X-Wing, with its label last; HPKE KEM
// 0x647a), as age's "mlkem768x25519" recipient type uses it.
//
// A private key is a 32-byte seed, expanded by SHAKE256 into the ML-KEM-768
// key pair and the X25519 scalar.  The public key is the ML-KEM-768
// encapsulation key followed by the X25519 public key; the encapsulation is
// the ML-KEM-768 ciphertext followed by the ephemeral X25519 public key.
#ifndef NEVRIK_PQ_HYBRID_H_
#define NEVRIK_PQ_HYBRID_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"
#include "pq/mlkem768.h"

namespace nevrik::pq {

inline constexpr size_t kHybridPublicKeySize = 1216;
inline constexpr size_t kHybridCiphertextSize = 1120;
inline constexpr size_t kHybridSeedSize = 32;
inline constexpr size_t kHybridSharedSecretSize = 32;
// The deterministic encapsulation's randomness: ML-KEM's m, then the
// ephemeral X25519 scalar.
inline constexpr size_t kHybridEncapsulationSeedSize = 64;

inline constexpr Sentinel ErrHybridPublicKey{"not a valid ML-KEM-768 + X25519 public key"};
inline constexpr Sentinel ErrHybridCiphertext{"not an ML-KEM-768 + X25519 ciphertext"};
inline constexpr Sentinel ErrHybridSeed{"an ML-KEM-768 + X25519 seed is 32 bytes"};
// The X25519 exchange gave all zeros: a low-order point.
inline constexpr Sentinel ErrHybridX25519{"the X25519 exchange gave a low-order result"};

using HybridPublicKey = std::array<uint8_t, kHybridPublicKeySize>;
using HybridCiphertext = std::array<uint8_t, kHybridCiphertextSize>;
using HybridSharedSecret = crypto::SecretArray<kHybridSharedSecretSize>;

class HybridPrivateKey {
 public:
  // Expands the seed.
  explicit HybridPrivateKey(std::span<const uint8_t, kHybridSeedSize> seed);
  // The same from bytes of unchecked length: ErrHybridSeed unless 32.
  static Result<HybridPrivateKey> FromSeed(ByteSpan seed);
  // A key from a fresh random seed; crypto::ErrRandom when the source fails.
  static Result<HybridPrivateKey> Generate();

  ByteSpan seed() const { return seed_.span(); }
  const HybridPublicKey& public_key() const { return public_key_; }

 private:
  friend Result<HybridSharedSecret> HybridDecapsulate(const HybridPrivateKey&, ByteSpan);

  HybridPrivateKey(std::span<const uint8_t, kHybridSeedSize> seed, const crypto::SecretArray<96>& expanded);

  crypto::SecretArray<kHybridSeedSize> seed_;
  MlKem768PrivateKey mlkem_;
  crypto::SecretArray<32> x25519_;
  HybridPublicKey public_key_{};
};

struct HybridEncapsulation {
  HybridCiphertext enc{};
  HybridSharedSecret shared_secret;
};

// Encapsulates to public_key with fresh randomness.  ErrHybridPublicKey for
// a wrong length or an ML-KEM part that fails the modulus check,
// ErrHybridX25519 for an all-zero X25519 result.
Result<HybridEncapsulation> HybridEncapsulate(ByteSpan public_key);
// The same with the randomness given.
Result<HybridEncapsulation> HybridEncapsulateWith(
    ByteSpan public_key, std::span<const uint8_t, kHybridEncapsulationSeedSize> eseed);

// ErrHybridCiphertext for a wrong length, ErrHybridX25519 for an all-zero
// X25519 result; a corrupted ML-KEM part gives a wrong secret, not an error.
Result<HybridSharedSecret> HybridDecapsulate(const HybridPrivateKey& private_key, ByteSpan enc);

}  // namespace nevrik::pq

#endif  // NEVRIK_PQ_HYBRID_H_
