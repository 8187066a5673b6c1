// The operating system's secure random source.
#ifndef NEVRIK_CRYPTO_RANDOM_H_
#define NEVRIK_CRYPTO_RANDOM_H_

#include <cstdint>
#include <span>

#include "base/error.h"

namespace nevrik::crypto {

inline constexpr Sentinel ErrRandom{"the secure random source failed"};

// Fills out with random bytes; ErrRandom if the source fails.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_RANDOM_H_
