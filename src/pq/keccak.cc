/*
 * Turns input bytes into hash or extendable output by XORing them into a 200-byte state and
 * permuting that state each time a block of rate_ bytes is full. Absorb fills blocks, the first
 * Squeeze calls Finish to pad and switch direction, and later Squeeze calls carry on the same
 * stream. The offset_ field serves both phases as the position in the current block, so all
 * absorbing must come before any squeezing.
 */
#include "pq/keccak.h"

#include <bit>
#include <cassert>
#include <cstring>

#include "crypto/secure.h"

namespace nevrik::pq {
namespace {

constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// n must be 1 to 63: at 0 the right shift would be by 64, which is undefined, so lanes that need
// no rotation are used directly.
constexpr uint64_t Rotl(uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

// Written out in full on a local copy, so that the compiler can keep the
// lanes in registers.
void KeccakF1600(std::array<uint64_t, 25>& state) {
  uint64_t a[25];
  std::memcpy(a, state.data(), sizeof a);
  uint64_t b[25];
  for (uint64_t rc : kRoundConstants) {
    // theta
    uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    uint64_t d0 = c4 ^ Rotl(c1, 1), d1 = c0 ^ Rotl(c2, 1), d2 = c1 ^ Rotl(c3, 1);
    uint64_t d3 = c2 ^ Rotl(c4, 1), d4 = c3 ^ Rotl(c0, 1);
    // rho and pi, B[y, 2x + 3y] = rot(A[x, y], r[x, y]), with theta's
    // column sums folded in.
    b[0] = a[0] ^ d0;
    // Lane 6 is x = 1, y = 1, so it moves to column 1, row (2 + 3) mod 5 = 0, which is index 1.
    b[1] = Rotl(a[6] ^ d1, 44);
    b[2] = Rotl(a[12] ^ d2, 43);
    b[3] = Rotl(a[18] ^ d3, 21);
    b[4] = Rotl(a[24] ^ d4, 14);
    b[5] = Rotl(a[3] ^ d3, 28);
    b[6] = Rotl(a[9] ^ d4, 20);
    b[7] = Rotl(a[10] ^ d0, 3);
    b[8] = Rotl(a[16] ^ d1, 45);
    b[9] = Rotl(a[22] ^ d2, 61);
    b[10] = Rotl(a[1] ^ d1, 1);
    b[11] = Rotl(a[7] ^ d2, 6);
    b[12] = Rotl(a[13] ^ d3, 25);
    b[13] = Rotl(a[19] ^ d4, 8);
    b[14] = Rotl(a[20] ^ d0, 18);
    b[15] = Rotl(a[4] ^ d4, 27);
    b[16] = Rotl(a[5] ^ d0, 36);
    b[17] = Rotl(a[11] ^ d1, 10);
    b[18] = Rotl(a[17] ^ d2, 15);
    b[19] = Rotl(a[23] ^ d3, 56);
    b[20] = Rotl(a[2] ^ d2, 62);
    b[21] = Rotl(a[8] ^ d3, 55);
    b[22] = Rotl(a[14] ^ d4, 39);
    b[23] = Rotl(a[15] ^ d0, 41);
    b[24] = Rotl(a[21] ^ d1, 2);
    // chi, row by row: A[x, y] = B[x, y] ^ (~B[x + 1, y] & B[x + 2, y])
    a[0] = b[0] ^ (~b[1] & b[2]);
    // Reading from b keeps each row's inputs intact while a is overwritten.
    a[1] = b[1] ^ (~b[2] & b[3]);
    a[2] = b[2] ^ (~b[3] & b[4]);
    a[3] = b[3] ^ (~b[4] & b[0]);
    a[4] = b[4] ^ (~b[0] & b[1]);
    a[5] = b[5] ^ (~b[6] & b[7]);
    a[6] = b[6] ^ (~b[7] & b[8]);
    a[7] = b[7] ^ (~b[8] & b[9]);
    a[8] = b[8] ^ (~b[9] & b[5]);
    a[9] = b[9] ^ (~b[5] & b[6]);
    a[10] = b[10] ^ (~b[11] & b[12]);
    a[11] = b[11] ^ (~b[12] & b[13]);
    a[12] = b[12] ^ (~b[13] & b[14]);
    a[13] = b[13] ^ (~b[14] & b[10]);
    a[14] = b[14] ^ (~b[10] & b[11]);
    a[15] = b[15] ^ (~b[16] & b[17]);
    a[16] = b[16] ^ (~b[17] & b[18]);
    a[17] = b[17] ^ (~b[18] & b[19]);
    a[18] = b[18] ^ (~b[19] & b[15]);
    a[19] = b[19] ^ (~b[15] & b[16]);
    a[20] = b[20] ^ (~b[21] & b[22]);
    a[21] = b[21] ^ (~b[22] & b[23]);
    a[22] = b[22] ^ (~b[23] & b[24]);
    a[23] = b[23] ^ (~b[24] & b[20]);
    a[24] = b[24] ^ (~b[20] & b[21]);
    // iota
    a[0] ^= rc;
  }
  std::memcpy(state.data(), a, sizeof a);
}

Sponge::~Sponge() { crypto::Wipe(lanes_); }

// Byte i of the state is byte i % 8 of lane i / 8, little-endian.
namespace {

// The memcpy allows p to have any alignment, as callers' buffers may.
inline uint64_t LoadLane(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  } else {
    uint64_t w = 0;
    for (size_t k = 0; k < 8; ++k) w |= uint64_t{p[k]} << (8 * k);
    return w;
  }
}

inline void StoreLane(uint64_t w, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 8);
  } else {
    for (size_t k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(w >> (8 * k));
  }
}

}  // namespace

Sponge& Sponge::Absorb(ByteSpan data) {
  assert(!squeezing_);
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // Whole blocks go in by lanes only from a block boundary, and this relies on rate_ being a
    // multiple of 8. An 1184-byte input to SHA3-256 takes this path 8 times (1088 bytes), then
    // leaves 96 bytes for the bytewise path.
    if (offset_ == 0 && n >= rate_) {
      for (size_t lane = 0; lane < rate_ / 8; ++lane) lanes_[lane] ^= LoadLane(p + 8 * lane);
      KeccakF1600(lanes_);
      p += rate_;
      n -= rate_;
      continue;
    }
    lanes_[offset_ / 8] ^= uint64_t{*p++} << (8 * (offset_ % 8));
    --n;
    // Permuting as soon as the block fills keeps offset_ below rate_, so Finish always has room
    // for the padding byte.
    if (++offset_ == rate_) {
      KeccakF1600(lanes_);
      offset_ = 0;
    }
  }
  return *this;
}

void Sponge::Finish() {
  lanes_[offset_ / 8] ^= uint64_t{pad_} << (8 * (offset_ % 8));
  // At rate 136 the closing bit lands in byte 135, the top byte of lane 16. If offset_ is also
  // 135, both paddings share that byte, which XOR handles: 0x06 and 0x80 give 0x86.
  lanes_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  KeccakF1600(lanes_);
  offset_ = 0;
  squeezing_ = true;
}

void Sponge::Squeeze(std::span<uint8_t> out) {
  // Even an empty out ends absorbing here.
  if (!squeezing_) Finish();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    // The next block is computed only when more bytes are wanted, so offset_ may rest at rate_
    // between calls. Finish has already permuted, so the first block is read without another
    // permutation.
    if (offset_ == rate_) {
      KeccakF1600(lanes_);
      offset_ = 0;
    }
    if (offset_ == 0 && n >= rate_) {
      for (size_t lane = 0; lane < rate_ / 8; ++lane) StoreLane(lanes_[lane], p + 8 * lane);
      offset_ = rate_;
      p += rate_;
      n -= rate_;
      continue;
    }
    *p++ = static_cast<uint8_t>(lanes_[offset_ / 8] >> (8 * (offset_ % 8)));
    ++offset_;
    --n;
  }
}

}  // namespace nevrik::pq
