/*
 * Runs OpenSSL's EVP ciphers and Poly1305 as one-shot functions that check sizes before they touch
 * a context and report failure as false. The plain modes (CTR, CBC and ChaCha20) pick a cipher and
 * share one pass, Run, while GCM and Poly1305 drive contexts of their own because they deal in a
 * tag. A context lives for one call and is freed on every way out, so calls share nothing but the
 * algorithm objects fetched once.
 */
#include "crypto/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "crypto/secure.h"

namespace nevrik::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // also clears the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }  // also clears the key
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// EVP's update calls take an int length, so a larger input is refused instead of being narrowed to
// a wrong or negative count.
bool Fits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// The AES of a key's size in a mode; null for another size.
const EVP_CIPHER* Aes(size_t key_size, const EVP_CIPHER* (*aes128)(), const EVP_CIPHER* (*aes192)(),
                      const EVP_CIPHER* (*aes256)()) {
  // Null is not handled here: Run and the GCM functions test for it and return false, which is how
  // a bad AES key size is reported.
  switch (key_size) {
    case 16: return aes128();
    case 24: return aes192();
    case 32: return aes256();
    default: return nullptr;
  }
}

// A plain (non-AEAD) pass over in, with the key and iv sizes the cipher has.
bool Run(const EVP_CIPHER* cipher, int encrypt, ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  // The null test must come first, since the two length getters read the cipher. For AES-256-CBC
  // the sizes that pass are a 32-byte key, a 16-byte iv and, say, 48 bytes both in and out.
  if (cipher == nullptr || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) ||
      iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) || out.size() != in.size() ||
      !Fits(in.size()))
    return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  // Padding is switched off before any data goes in; otherwise a CBC encryption would add a block
  // and a decryption would hold back and strip the last one. The closing sum confirms that as many
  // bytes came out as went in. Empty input skips the update, as its pointer may be null.
  return ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         (in.empty() || EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1) &&
         EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) == 1 && static_cast<size_t>(n) + static_cast<size_t>(m) == in.size();
}

const EVP_CIPHER* Gcm(size_t key_size) { return Aes(key_size, EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm); }

// Fetched once, as the other algorithms of this module are.
const EVP_CIPHER* ChaCha20Cipher() {
  // A local static is initialised once even when several threads arrive together, and the fetched
  // object is kept for the life of the program.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return fetched ? fetched : EVP_chacha20();
  }();
  return cipher;
}

// There is no built-in object to fall back on here, so a failed fetch leaves null for good and
// Poly1305 returns false from then on.
EVP_MAC* Poly1305Mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

}  // namespace

bool AesCtr(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  return Run(Aes(key.size(), EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr), 1, key, iv, in, out);
}

bool AesCbcEncrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  // Run knows nothing of block boundaries, so they are checked here: 20 bytes are refused (20 % 16
  // is 4), while 0 bytes pass and give empty output.
  return in.size() % kAesBlockSize == 0 &&
         Run(Aes(key.size(), EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc), 1, key, iv, in, out);
}

bool AesCbcDecrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  return in.size() % kAesBlockSize == 0 &&
         Run(Aes(key.size(), EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc), 0, key, iv, in, out);
}

bool DesEde3CbcDecrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out) {
  return in.size() % kDesBlockSize == 0 && Run(EVP_des_ede3_cbc(), 0, key, iv, in, out);
}

bool AesGcmSeal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<uint8_t> out) {
  const EVP_CIPHER* gcm = Gcm(key.size());
  if (gcm == nullptr || nonce.size() != kGcmNonceSize || out.size() != plaintext.size() + kGcmTagSize ||
      !Fits(plaintext.size()) || !Fits(aad.size()))
    return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: key and nonce, then aad (the null output marks it as such), then the text,
  // and the tag only after the final step has computed it. With 100 bytes of plaintext the
  // ciphertext fills out[0, 100) and the tag out[100, 116).
  return ctx && EVP_EncryptInit_ex(ctx.get(), gcm, nullptr, key.data(), nonce.data()) == 1 &&
         (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
         (plaintext.empty() ||
          EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
         EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) == 1;
}

bool AesGcmOpen(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext, std::span<uint8_t> out) {
  const EVP_CIPHER* gcm = Gcm(key.size());
  if (gcm == nullptr || nonce.size() != kGcmNonceSize || ciphertext.size() < kGcmTagSize ||
      out.size() != ciphertext.size() - kGcmTagSize || !Fits(ciphertext.size()) || !Fits(aad.size()))
    return false;
  size_t body = out.size();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The final step wants somewhere to write, but GCM holds no bytes back, so out is already full
  // by then.
  uint8_t tail[kAesBlockSize];
  // The tag is only stored by the ctrl call; the comparison happens in the final step, after out
  // has been filled.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), gcm, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                                const_cast<uint8_t*>(ciphertext.data() + body)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(body)) == 1) &&
            EVP_DecryptFinal_ex(ctx.get(), tail, &n) == 1;
  if (!ok) Wipe(out.data(), out.size());  // never hand out unauthenticated plaintext
  return ok;
}

bool ChaCha20(ByteSpan key, ByteSpan nonce, uint64_t counter, ByteSpan in, std::span<uint8_t> out) {
  if (key.size() != kChaCha20KeySize || nonce.size() != kChaCha20NonceSize) return false;
  // OpenSSL's iv is the state's last four words: a 32-bit counter, then a
  // 96-bit nonce.  Its counter carries into the next word, so the first
  // two words hold the original form's 64-bit counter.
  uint8_t iv[16];
  // Lowest byte first: counter 0x0102 gives iv[0] = 0x02, iv[1] = 0x01 and six zero bytes.
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv + 8);
  return Run(ChaCha20Cipher(), 1, key, iv, in, out);
}

bool Poly1305(ByteSpan key, ByteSpan data, std::span<uint8_t, kPoly1305TagSize> tag) {
  if (key.size() != kPoly1305KeySize || Poly1305Mac() == nullptr) return false;
  MacCtx ctx(EVP_MAC_CTX_new(Poly1305Mac()));
  size_t n = 0;
  return ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), tag.data(), &n, tag.size()) == 1 && n == tag.size();
}

}  // namespace nevrik::crypto
