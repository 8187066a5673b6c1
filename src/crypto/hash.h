// Hash functions: SHA-2, SHA-3 and the SHAKE extendable-output functions.
#ifndef NEVRIK_CRYPTO_HASH_H_
#define NEVRIK_CRYPTO_HASH_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace nevrik::crypto {

using Digest256 = std::array<uint8_t, 32>;
using Digest384 = std::array<uint8_t, 48>;
using Digest512 = std::array<uint8_t, 64>;

Digest256 Sha256(ByteSpan data);
Digest384 Sha384(ByteSpan data);
Digest512 Sha512(ByteSpan data);
Digest256 Sha3_256(ByteSpan data);
Digest512 Sha3_512(ByteSpan data);
// Fills out from SHAKE128 / SHAKE256 of data (any length in one squeeze).
void Shake128(ByteSpan data, std::span<uint8_t> out);
void Shake256(ByteSpan data, std::span<uint8_t> out);

enum class HashAlgorithm { kSha256, kSha384, kSha512, kSha3_256, kSha3_512, kShake128, kShake256 };

// Incremental hashing.  Final (or FinalXof for SHAKE) may be called once.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  Hasher& Update(ByteSpan data);
  // The digest size of the fixed-output algorithms.
  size_t size() const;
  // Writes size() bytes.
  void Final(std::span<uint8_t> out);
  // SHAKE only: out.size() bytes of output.
  void FinalXof(std::span<uint8_t> out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_HASH_H_
