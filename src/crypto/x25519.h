// X25519 (RFC 7748).
#ifndef NEVRIK_CRYPTO_X25519_H_
#define NEVRIK_CRYPTO_X25519_H_

#include <array>
#include <span>
#include <cstdint>

#include "base/bytes.h"

namespace nevrik::crypto {

inline constexpr size_t kX25519Size = 32;

// scalar * basepoint.
std::array<uint8_t, 32> X25519Base(ByteSpan scalar);
// scalar * point; false when the inputs are the wrong size or the result is
// all zeros (a small-order point), which callers must refuse.
bool X25519(ByteSpan scalar, ByteSpan point, std::span<uint8_t, 32> out);
// The same for a scalar whose public key (scalar * basepoint) the caller
// already holds: importing both halves spares OpenSSL computing it again,
// a scalar multiplication.  public_key must be the scalar's; it is not
// checked.
bool X25519(ByteSpan scalar, ByteSpan public_key, ByteSpan point, std::span<uint8_t, 32> out);

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_X25519_H_
