// HPKE (RFC 9180) in base mode, single shot (sequence number 0), for the
// suite ML-KEM-768 + X25519 (KEM 0x647a), HKDF-SHA256 (0x0001) and
// ChaCha20-Poly1305 (0x0003).
#ifndef NEVRIK_PQ_HPKE_H_
#define NEVRIK_PQ_HPKE_H_

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"
#include "pq/hybrid.h"

namespace nevrik::pq {

// The AEAD tag did not verify: the message was not sealed to this key, or
// was altered.
inline constexpr Sentinel ErrHpkeOpen{"the HPKE message did not open"};
inline constexpr Sentinel ErrHpke{"HPKE failed"};

struct HpkeSealed {
  HybridCiphertext enc{};
  Buffer ciphertext;  // plaintext.size() + 16 bytes
};

// Seals plaintext to public_key.  Errors of HybridEncapsulate pass through.
Result<HpkeSealed> HpkeSealBase(ByteSpan public_key, ByteSpan info, ByteSpan aad,
                                ByteSpan plaintext);
// The same with the KEM's randomness given.
Result<HpkeSealed> HpkeSealBaseWith(ByteSpan public_key,
                                    std::span<const uint8_t, kHybridEncapsulationSeedSize> eseed,
                                    ByteSpan info, ByteSpan aad, ByteSpan plaintext);

// Opens what HpkeSealBase sealed.  ErrHpkeOpen when the tag does not verify
// (or the ciphertext is shorter than a tag); errors of HybridDecapsulate
// pass through.
Result<crypto::SecretBuffer> HpkeOpenBase(const HybridPrivateKey& private_key, ByteSpan enc,
                                          ByteSpan info, ByteSpan aad, ByteSpan ciphertext);

}  // namespace nevrik::pq

#endif  // NEVRIK_PQ_HPKE_H_
