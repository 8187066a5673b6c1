// The Keccak-f[1600] sponge of FIPS 202, with the SHA-3 and SHAKE paddings.
//
// Unlike OpenSSL 3.0's SHAKE, a Sponge squeezes incrementally: successive
// Squeeze calls continue the output stream, which rejection sampling needs.
#ifndef NEVRIK_PQ_KECCAK_H_
#define NEVRIK_PQ_KECCAK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace nevrik::pq {

class Sponge {
 public:
  static Sponge Shake128() { return Sponge(168, 0x1f); }
  static Sponge Shake256() { return Sponge(136, 0x1f); }
  static Sponge Sha3_256() { return Sponge(136, 0x06); }
  static Sponge Sha3_512() { return Sponge(72, 0x06); }

  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;
  ~Sponge();

  // Absorbing after the first Squeeze is a programming error.
  Sponge& Absorb(ByteSpan data);
  // The next out.size() bytes of output.  For the SHA-3 functions, read the
  // digest size once.
  void Squeeze(std::span<uint8_t> out);

  size_t rate() const { return rate_; }

 private:
  Sponge(size_t rate, uint8_t pad) : rate_(rate), pad_(pad) {}
  void Finish();

  std::array<uint64_t, 25> lanes_{};
  size_t rate_;
  size_t offset_ = 0;  // bytes absorbed into, or squeezed from, the current block
  uint8_t pad_;
  bool squeezing_ = false;
};

// The permutation itself, on lanes in the standard order (x + 5y).
void KeccakF1600(std::array<uint64_t, 25>& lanes);

}  // namespace nevrik::pq

#endif  // NEVRIK_PQ_KECCAK_H_
