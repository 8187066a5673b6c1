// HMAC-SHA-256 and HKDF-SHA-256 (RFC 2104, RFC 5869).
#ifndef NEVRIK_CRYPTO_MAC_H_
#define NEVRIK_CRYPTO_MAC_H_

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace nevrik::crypto {

std::array<uint8_t, 32> HmacSha256(ByteSpan key, ByteSpan data);
// The same into out, for a MAC that is itself key material (no copy of it
// is left behind).
void HmacSha256(ByteSpan key, ByteSpan data, std::span<uint8_t, 32> out);

inline constexpr Sentinel ErrHkdf{"HKDF failed"};
// Extract-and-expand into out (at most 255 * 32 bytes).
Error HkdfSha256(ByteSpan ikm, ByteSpan salt, ByteSpan info, std::span<uint8_t> out);

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_MAC_H_
