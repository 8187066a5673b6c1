#include "ssh/bcrypt_pbkdf.h"

#include <algorithm>
#include <memory>

#include "crypto/hash.h"
#include "crypto/secure.h"
#include "ssh/blowfish_internal.h"

namespace nevrik::ssh {

namespace {

constexpr size_t kHashSize = 32;  // one bcrypt hash: eight 32-bit words

// Everything that holds key material, wiped on destruction; about 9 KiB,
// so it lives on the heap.  Two of each, for two output blocks at once.
struct Scratch {
  internal::Blowfish bf[2];
  crypto::SecretArray<64> sha2pass;
  crypto::SecretArray<64> sha2salt[2];
  crypto::SecretArray<kHashSize> t[2], acc[2];
  ~Scratch() {
    bf[0].Wipe();
    bf[1].Wipe();
  }
};

void Sha512Into(ByteSpan a, ByteSpan b, std::span<uint8_t> out) {
  crypto::Hasher h(crypto::HashAlgorithm::kSha512);
  h.Update(a).Update(b);
  h.Final(out);
}

// The last step of the bcrypt hash: "OxychromaticBlowfishSwatDynamite"
// encrypted 64 times under the schedule, its words written little-endian.
void Finish(const internal::Blowfish& bf, std::span<uint8_t> out) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  uint32_t c[8];
  for (size_t i = 0; i < 8; ++i) {
    c[i] = 0;
    for (size_t k = 0; k < 4; ++k) c[i] = c[i] << 8 | static_cast<uint8_t>(kMagic[4 * i + k]);
  }
  for (int i = 0; i < 64; ++i)
    for (size_t k = 0; k < 8; k += 2) bf.Encrypt(c[k], c[k + 1]);
  for (size_t i = 0; i < 8; ++i)
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(c[i] >> (8 * k));
  crypto::Wipe(c, sizeof c);
}

// The bcrypt hash of sha2pass with sha2salt[j] into t[j], for j < blocks
// (1 or 2); two are computed side by side.
void BcryptHash(Scratch& x, size_t blocks) {
  ByteSpan pass = x.sha2pass.span();
  for (size_t j = 0; j < blocks; ++j) {
    x.bf[j].Init();
    x.bf[j].Expand(x.sha2salt[j].span(), pass);
  }
  for (int i = 0; i < 64; ++i) {
    if (blocks == 2) {
      internal::Expand0Pair(x.bf[0], x.sha2salt[0].span(), x.bf[1], x.sha2salt[1].span());
      internal::Expand0Pair(x.bf[0], pass, x.bf[1], pass);
    } else {
      x.bf[0].Expand0(x.sha2salt[0].span());
      x.bf[0].Expand0(pass);
    }
  }
  for (size_t j = 0; j < blocks; ++j) Finish(x.bf[j], x.t[j].bytes);
}

}  // namespace

Error BcryptPbkdf(ByteSpan passphrase, ByteSpan salt, uint32_t rounds, std::span<uint8_t> out) {
  const size_t n = out.size();
  if (passphrase.empty() || salt.empty() || rounds < 1 || n == 0 || n > 1024) return ErrBcryptPbkdfArgs;

  // The key takes `stride` blocks of kHashSize bytes, interleaved: byte i
  // of block c (from 1) goes to i * stride + c - 1, so every block touches
  // the whole key.  Blocks are independent, and are made two at a time.
  const size_t stride = (n + kHashSize - 1) / kHashSize;
  const size_t amt = (n + stride - 1) / stride;

  auto scratch = std::make_unique<Scratch>();
  Scratch& x = *scratch;
  Sha512Into(passphrase, {}, x.sha2pass.bytes);
  for (size_t first = 1; first <= stride; first += 2) {
    const size_t blocks = std::min<size_t>(2, stride - first + 1);
    for (size_t j = 0; j < blocks; ++j) {
      const size_t count = first + j;
      const uint8_t be[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                             static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
      Sha512Into(salt, be, x.sha2salt[j].bytes);
    }
    BcryptHash(x, blocks);
    for (size_t j = 0; j < blocks; ++j) x.acc[j].bytes = x.t[j].bytes;
    for (uint32_t r = 1; r < rounds; ++r) {
      for (size_t j = 0; j < blocks; ++j) Sha512Into(x.t[j].span(), {}, x.sha2salt[j].bytes);
      BcryptHash(x, blocks);
      for (size_t j = 0; j < blocks; ++j)
        for (size_t i = 0; i < kHashSize; ++i) x.acc[j].bytes[i] ^= x.t[j].bytes[i];
    }
    for (size_t j = 0; j < blocks; ++j)
      for (size_t i = 0, dest = first + j - 1; i < amt && dest < n; ++i, dest += stride) out[dest] = x.acc[j].bytes[i];
  }
  return {};
}

}  // namespace nevrik::ssh
