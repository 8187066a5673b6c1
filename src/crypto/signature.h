// Ed25519 (RFC 8032) and ECDSA over P-256 with SHA-256 (FIPS 186-4), on raw
// key bytes.  Point checks beyond what these need live in the SSH layer.
#ifndef NEVRIK_CRYPTO_SIGNATURE_H_
#define NEVRIK_CRYPTO_SIGNATURE_H_

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::crypto {

inline constexpr Sentinel ErrSign{"signing failed"};

// Ed25519 with a 32-byte seed as the private key.
std::array<uint8_t, 32> Ed25519PublicKey(ByteSpan seed);
Result<std::array<uint8_t, 64>> Ed25519Sign(ByteSpan seed, ByteSpan message);
bool Ed25519Verify(ByteSpan public_key, ByteSpan message, ByteSpan signature);

// P-256 public keys are uncompressed points: 0x04, X (32), Y (32).
bool P256ValidPoint(ByteSpan point);
// The public point of a 32-byte private scalar in [1, n-1]; nullopt otherwise.
std::optional<std::array<uint8_t, 65>> P256PublicKey(ByteSpan private_key);
// A fresh 32-byte private scalar.
Result<SecretArray<32>> P256GenerateKey();
struct EcdsaSignature {
  std::array<uint8_t, 32> r{}, s{};  // big-endian, left-padded
};
// Signs SHA-256(message).
Result<EcdsaSignature> EcdsaP256Sign(ByteSpan private_key, ByteSpan message);
// Verifies over SHA-256(message); r and s are big-endian of any length up to 32
// significant bytes.
bool EcdsaP256Verify(ByteSpan public_point, ByteSpan message, ByteSpan r, ByteSpan s);
// The group order n of P-256, big-endian.
const std::array<uint8_t, 32>& P256Order();

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_SIGNATURE_H_
