#include <cstring>

#include "crypto/secure.h"
#include "ssh/blowfish_internal.h"

namespace nevrik::ssh::internal {

namespace {

constexpr uint32_t kPi[18 + 4 * 256] = {
#include "ssh/blowfish_pi.inc"
};

// The next big-endian word of data from *j, wrapping to the start.
inline uint32_t StreamWord(ByteSpan data, size_t* j) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    if (*j >= data.size()) *j = 0;
    w = w << 8 | data[(*j)++];
  }
  return w;
}

inline uint32_t F(const Blowfish& b, uint32_t x) {
  return ((b.s[0][x >> 24] + b.s[1][(x >> 16) & 0xff]) ^ b.s[2][(x >> 8) & 0xff]) + b.s[3][x & 0xff];
}

// XORs the key stream into the P-array, the first step of both schedules.
void MixKey(Blowfish& b, ByteSpan key) {
  size_t j = 0;
  for (uint32_t& w : b.p) w ^= StreamWord(key, &j);
}

}  // namespace

void Blowfish::Init() {
  std::memcpy(p, kPi, sizeof p);
  std::memcpy(s, kPi + 18, sizeof s);
}

void Blowfish::Encrypt(uint32_t& l, uint32_t& r) const {
  uint32_t xl = l ^ p[0], xr = r;
  for (int i = 1; i <= 16; i += 2) {
    xr ^= F(*this, xl) ^ p[i];
    xl ^= F(*this, xr) ^ p[i + 1];
  }
  l = xr ^ p[17];
  r = xl;
}

void Blowfish::Expand0(ByteSpan key) {
  MixKey(*this, key);
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    Encrypt(l, r);
    p[i] = l;
    p[i + 1] = r;
  }
  for (auto& box : s) {
    for (int i = 0; i < 256; i += 2) {
      Encrypt(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void Blowfish::Expand(ByteSpan data, ByteSpan key) {
  MixKey(*this, key);
  size_t k = 0;  // one position in data for the whole schedule
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    l ^= StreamWord(data, &k);
    r ^= StreamWord(data, &k);
    Encrypt(l, r);
    p[i] = l;
    p[i + 1] = r;
  }
  for (auto& box : s) {
    for (int i = 0; i < 256; i += 2) {
      l ^= StreamWord(data, &k);
      r ^= StreamWord(data, &k);
      Encrypt(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void Expand0Pair(Blowfish& a, ByteSpan key_a, Blowfish& b, ByteSpan key_b) {
  MixKey(a, key_a);
  MixKey(b, key_b);
  uint32_t al = 0, ar = 0, bl = 0, br = 0;
  // Both blocks of one step are encrypted round by round together, then
  // stored where they belong: P first, then the four S-boxes.
  auto step = [&](uint32_t* pa, uint32_t* pb) {
    uint32_t axl = al ^ a.p[0], axr = ar, bxl = bl ^ b.p[0], bxr = br;
    for (int i = 1; i <= 16; i += 2) {
      axr ^= F(a, axl) ^ a.p[i];
      bxr ^= F(b, bxl) ^ b.p[i];
      axl ^= F(a, axr) ^ a.p[i + 1];
      bxl ^= F(b, bxr) ^ b.p[i + 1];
    }
    al = axr ^ a.p[17];
    ar = axl;
    bl = bxr ^ b.p[17];
    br = bxl;
    pa[0] = al;
    pa[1] = ar;
    pb[0] = bl;
    pb[1] = br;
  };
  for (int i = 0; i < 18; i += 2) step(&a.p[i], &b.p[i]);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 256; i += 2) step(&a.s[k][i], &b.s[k][i]);
}

void Blowfish::Wipe() {
  crypto::Wipe(s, sizeof s);
  crypto::Wipe(p, sizeof p);
}

}  // namespace nevrik::ssh::internal
