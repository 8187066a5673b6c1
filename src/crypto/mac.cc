#include "crypto/mac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>

namespace nevrik::crypto {

void HmacSha256(ByteSpan key, ByteSpan data, std::span<uint8_t, 32> out) {
  unsigned int n = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n))
    std::abort();  // cannot fail for SHA-256 short of memory exhaustion
}

std::array<uint8_t, 32> HmacSha256(ByteSpan key, ByteSpan data) {
  std::array<uint8_t, 32> out{};
  HmacSha256(key, data, out);
  return out;
}

Error HkdfSha256(ByteSpan ikm, ByteSpan salt, ByteSpan info, std::span<uint8_t> out) {
  if (out.size() > 255 * 32) return WithWords(ErrHkdf, "output too long");
  // Fetched once and kept: a fetch searches the provider store under a lock.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return ErrHkdf;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return ErrHkdf;
  static uint8_t kEmpty = 0;
  auto octets = [](const char* name, ByteSpan b) {
    return OSSL_PARAM_construct_octet_string(name, b.empty() ? &kEmpty : const_cast<uint8_t*>(b.data()), b.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  return ok == 1 ? Error() : Error(ErrHkdf);
}

}  // namespace nevrik::crypto
