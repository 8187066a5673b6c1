/*
 * Fills a span from OpenSSL's generator in chunks, because RAND_bytes takes its length as an int.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace nevrik::crypto {

Error RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return ErrRandom;
    out = out.subspan(n);
  }
  return {};
}

}  // namespace nevrik::crypto
