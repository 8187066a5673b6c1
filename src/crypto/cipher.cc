#include "crypto/cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "crypto/secure.h"

namespace nevrik::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // also clears the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool Fits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// A plain (non-AEAD) pass over in.
bool Run(const EVP_CIPHER* cipher, int encrypt, ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  if (key.size() != kAes256KeySize || iv.size() != kAesBlockSize || out.size() != in.size() || !Fits(in.size()))
    return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  return ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         (in.empty() || EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1) &&
         EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) == 1 && static_cast<size_t>(n) + static_cast<size_t>(m) == in.size();
}

}  // namespace

bool Aes256Ctr(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  return Run(EVP_aes_256_ctr(), 1, key, iv, in, out);
}

bool Aes256CbcEncrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  return in.size() % kAesBlockSize == 0 && Run(EVP_aes_256_cbc(), 1, key, iv, in, out);
}

bool Aes256CbcDecrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  return in.size() % kAesBlockSize == 0 && Run(EVP_aes_256_cbc(), 0, key, iv, in, out);
}

bool Aes256GcmSeal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<uint8_t> out) {
  if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize ||
      out.size() != plaintext.size() + kGcmTagSize || !Fits(plaintext.size()) || !Fits(aad.size()))
    return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
         (plaintext.empty() ||
          EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
         EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) == 1;
}

bool Aes256GcmOpen(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext, std::span<uint8_t> out) {
  if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize || ciphertext.size() < kGcmTagSize ||
      out.size() != ciphertext.size() - kGcmTagSize || !Fits(ciphertext.size()) || !Fits(aad.size()))
    return false;
  size_t body = out.size();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  uint8_t tail[kAesBlockSize];
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                                const_cast<uint8_t*>(ciphertext.data() + body)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(body)) == 1) &&
            EVP_DecryptFinal_ex(ctx.get(), tail, &n) == 1;
  if (!ok) Wipe(out.data(), out.size());  // never hand out unauthenticated plaintext
  return ok;
}

}  // namespace nevrik::crypto
