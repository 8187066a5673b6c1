/*
 * Wraps OpenSSL's cleanse and constant-time compare, settling empty input before either call;
 * unequal lengths return early.
 */
#include "crypto/secure.h"

#include <openssl/crypto.h>

namespace nevrik::crypto {

void Wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nevrik::crypto
