#include "pq/keccak.h"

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

constexpr uint64_t Rotl(uint64_t x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

// Rotation offsets r[x + 5y] of the rho step.
constexpr std::array<unsigned, 25> kRho = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                           25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    // theta
    uint64_t c[5];
    for (size_t x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (size_t x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (size_t y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y], r[x, y])
    std::array<uint64_t, 25> b;
    for (size_t x = 0; x < 5; ++x) {
      for (size_t y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRho[x + 5 * y]);
      }
    }
    // chi
    for (size_t y = 0; y < 25; y += 5) {
      for (size_t x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    }
    // iota
    a[0] ^= rc;
  }
}

Sponge::~Sponge() { crypto::Wipe(lanes_); }

// Byte i of the state is byte i % 8 of lane i / 8, little-endian.
Sponge& Sponge::Absorb(ByteSpan data) {
  assert(!squeezing_);
  size_t i = 0;
  while (i < data.size()) {
    if (offset_ == 0) {
      // Whole lanes of whole blocks go straight in.
      while (data.size() - i >= rate_) {
        for (size_t lane = 0; lane < rate_ / 8; ++lane) {
          uint64_t w = 0;
          for (size_t k = 0; k < 8; ++k) w |= uint64_t{data[i + 8 * lane + k]} << (8 * k);
          lanes_[lane] ^= w;
        }
        KeccakF1600(lanes_);
        i += rate_;
      }
      if (i == data.size()) break;
    }
    lanes_[offset_ / 8] ^= uint64_t{data[i]} << (8 * (offset_ % 8));
    ++i;
    if (++offset_ == rate_) {
      KeccakF1600(lanes_);
      offset_ = 0;
    }
  }
  return *this;
}

void Sponge::Finish() {
  lanes_[offset_ / 8] ^= uint64_t{pad_} << (8 * (offset_ % 8));
  lanes_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  KeccakF1600(lanes_);
  offset_ = 0;
  squeezing_ = true;
}

void Sponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Finish();
  for (uint8_t& byte : out) {
    if (offset_ == rate_) {
      KeccakF1600(lanes_);
      offset_ = 0;
    }
    byte = static_cast<uint8_t>(lanes_[offset_ / 8] >> (8 * (offset_ % 8)));
    ++offset_;
  }
}

}  // namespace nevrik::pq
