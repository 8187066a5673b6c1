// Owning pointers for OpenSSL's objects, each freed by its own function.
#ifndef NEVRIK_CRYPTO_OPENSSL_INTERNAL_H_
#define NEVRIK_CRYPTO_OPENSSL_INTERNAL_H_

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace nevrik::crypto {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bn = Owned<BIGNUM, BN_clear_free>;  // cleared: a BIGNUM may hold a private scalar

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_OPENSSL_INTERNAL_H_
