#include "crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "crypto/secure.h"

namespace nevrik::crypto {

struct ChaCha20Poly1305::Impl {
  // Each direction's context is made at its first use: most keys only seal
  // or only open.  The key is kept for that, wiped with the object.
  SecretArray<kChaChaKeySize> key;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

namespace {

// Fetched once: handed the built-in EVP_chacha20_poly1305(), every context
// set-up would search the provider store for it again, under a lock.
const EVP_CIPHER* Cipher() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched ? fetched : EVP_chacha20_poly1305();
  }();
  return cipher;
}

EVP_CIPHER_CTX* Context(EVP_CIPHER_CTX*& ctx, ByteSpan key, int encrypt) {
  if (ctx) return ctx;
  ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, Cipher(), nullptr, key.data(), nullptr, encrypt) != 1)
    std::abort();  // fixed algorithm and key size: only memory exhaustion fails here
  return ctx;
}

bool Fits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(ByteSpan key) : impl_(std::make_unique<Impl>()) {
  if (key.size() != kChaChaKeySize) std::abort();  // a programming error, never outside input
  std::copy(key.begin(), key.end(), impl_->key.bytes.begin());
}
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

bool ChaCha20Poly1305::Seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<uint8_t> out) {
  if (nonce.size() != kChaChaNonceSize || out.size() != plaintext.size() + kChaChaTagSize ||
      !Fits(plaintext.size()) || !Fits(aad.size()))
    return false;
  EVP_CIPHER_CTX* ctx = Context(impl_->seal, impl_->key.span(), 1);
  int n = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kChaChaTagSize, out.data() + plaintext.size()) == 1;
}

bool ChaCha20Poly1305::Open(ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext, std::span<uint8_t> out) {
  if (nonce.size() != kChaChaNonceSize || ciphertext.size() < kChaChaTagSize ||
      out.size() != ciphertext.size() - kChaChaTagSize || !Fits(ciphertext.size()) || !Fits(aad.size()))
    return false;
  EVP_CIPHER_CTX* ctx = Context(impl_->open, impl_->key.span(), 0);
  size_t body = ciphertext.size() - kChaChaTagSize;
  int n = 0;
  // The expected tag is handed over after the body, though the final step
  // alone reads it: by then the tag, which follows the body, has come into
  // the cache with it, where read first it is a miss of its own.
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
            (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (body == 0 || EVP_CipherUpdate(ctx, out.data(), &n, ciphertext.data(), static_cast<int>(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kChaChaTagSize,
                                const_cast<uint8_t*>(ciphertext.data() + body)) == 1;
  uint8_t final_block[16];
  ok = ok && EVP_CipherFinal_ex(ctx, final_block, &n) == 1;
  if (!ok) Wipe(out.data(), out.size());  // never hand out unauthenticated plaintext
  return ok;
}

}  // namespace nevrik::crypto
