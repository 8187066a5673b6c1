#include "crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>

#include "crypto/secure.h"

namespace nevrik::crypto {

struct ChaCha20Poly1305::Impl {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

namespace {

EVP_CIPHER_CTX* NewContext(ByteSpan key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt) != 1)
    std::abort();  // fixed algorithm and key size: only memory exhaustion fails here
  return ctx;
}

bool Fits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(ByteSpan key) : impl_(std::make_unique<Impl>()) {
  if (key.size() != kChaChaKeySize) std::abort();  // a programming error, never outside input
  impl_->seal = NewContext(key, 1);
  impl_->open = NewContext(key, 0);
}
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

bool ChaCha20Poly1305::Seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<uint8_t> out) {
  if (nonce.size() != kChaChaNonceSize || out.size() != plaintext.size() + kChaChaTagSize ||
      !Fits(plaintext.size()) || !Fits(aad.size()))
    return false;
  EVP_CIPHER_CTX* ctx = impl_->seal;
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
  EVP_CIPHER_CTX* ctx = impl_->open;
  size_t body = ciphertext.size() - kChaChaTagSize;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kChaChaTagSize,
                                const_cast<uint8_t*>(ciphertext.data() + body)) == 1 &&
            (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (body == 0 || EVP_CipherUpdate(ctx, out.data(), &n, ciphertext.data(), static_cast<int>(body)) == 1);
  uint8_t final_block[16];
  ok = ok && EVP_CipherFinal_ex(ctx, final_block, &n) == 1;
  if (!ok) Wipe(out.data(), out.size());  // never hand out unauthenticated plaintext
  return ok;
}

}  // namespace nevrik::crypto
