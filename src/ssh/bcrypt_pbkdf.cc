#include "ssh/bcrypt_pbkdf.h"

#include <algorithm>
#include <memory>

#include "crypto/hash.h"
#include "crypto/secure.h"
#include "ssh/blowfish_internal.h"

namespace nevrik::ssh {

namespace {

constexpr size_t kHashSize = 32;  // one bcrypt hash: eight 32-bit words

// The bcrypt hash of two SHA-512 digests, into out (kHashSize bytes).
// bf is scratch state, left holding key material for the caller to wipe.
void BcryptHash(internal::Blowfish& bf, ByteSpan sha2pass, ByteSpan sha2salt, uint8_t* out) {
  bf.Init();
  bf.Expand(sha2salt, sha2pass);
  for (int i = 0; i < 64; ++i) {
    bf.Expand0(sha2salt);
    bf.Expand0(sha2pass);
  }
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  uint32_t c[8];
  for (size_t i = 0; i < 8; ++i) {
    c[i] = 0;
    for (size_t k = 0; k < 4; ++k) c[i] = c[i] << 8 | static_cast<uint8_t>(kMagic[4 * i + k]);
  }
  for (int i = 0; i < 64; ++i)
    for (size_t k = 0; k < 8; k += 2) bf.Encrypt(c[k], c[k + 1]);
  // The words leave little-endian, unlike everything else here.
  for (size_t i = 0; i < 8; ++i)
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(c[i] >> (8 * k));
  crypto::Wipe(c, sizeof c);
}

void Sha512Into(ByteSpan a, ByteSpan b, std::span<uint8_t> out) {
  crypto::Hasher h(crypto::HashAlgorithm::kSha512);
  h.Update(a).Update(b);
  h.Final(out);
}

}  // namespace

Error BcryptPbkdf(ByteSpan passphrase, ByteSpan salt, uint32_t rounds, std::span<uint8_t> out) {
  const size_t n = out.size();
  if (passphrase.empty() || salt.empty() || rounds < 1 || n == 0 || n > 1024) return ErrBcryptPbkdfArgs;

  // Each block of kHashSize bytes is spread over the key: its byte i goes
  // to i * stride + (block - 1), so every block touches the whole key.
  const size_t stride = (n + kHashSize - 1) / kHashSize;
  size_t amt = (n + stride - 1) / stride;

  struct Scratch {
    internal::Blowfish bf;
    crypto::SecretArray<64> sha2pass, sha2salt;
    crypto::SecretArray<kHashSize> t, acc;
    ~Scratch() { bf.Wipe(); }
  };
  auto scratch = std::make_unique<Scratch>();  // about 5 KiB: not on the stack
  Scratch& x = *scratch;
  Sha512Into(passphrase, {}, x.sha2pass.bytes);

  size_t left = n;
  for (uint32_t count = 1; left > 0; ++count) {
    const uint8_t be[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                           static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    Sha512Into(salt, be, x.sha2salt.bytes);
    BcryptHash(x.bf, x.sha2pass.span(), x.sha2salt.span(), x.t.data());
    x.acc.bytes = x.t.bytes;
    for (uint32_t r = 1; r < rounds; ++r) {
      Sha512Into(x.t.span(), {}, x.sha2salt.bytes);
      BcryptHash(x.bf, x.sha2pass.span(), x.sha2salt.span(), x.t.data());
      for (size_t i = 0; i < kHashSize; ++i) x.acc.bytes[i] ^= x.t.bytes[i];
    }
    amt = std::min(amt, left);
    size_t placed = 0;
    for (; placed < amt; ++placed) {
      size_t dest = placed * stride + (count - 1);
      if (dest >= n) break;
      out[dest] = x.acc.bytes[placed];
    }
    left -= placed;
  }
  return {};
}

}  // namespace nevrik::ssh
