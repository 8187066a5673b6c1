/*
 * Computes X25519 public keys and shared secrets through OpenSSL. Both X25519 overloads check
 * sizes, import the scalar as a private key and hand it to Derive, which runs the exchange against
 * the peer's point; they differ in whether the public half is computed or supplied. Failures come
 * back as false, except in X25519Base, which aborts.
 */
#include "crypto/x25519.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

#include "crypto/openssl_internal.h"

namespace nevrik::crypto {

std::array<uint8_t, 32> X25519Base(ByteSpan scalar) {
  std::array<uint8_t, 32> out{};
  if (scalar.size() != kX25519Size) std::abort();  // a programming error
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  size_t n = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n) != 1 || n != 32) std::abort();
  return out;
}

namespace {

bool Derive(const Pkey& priv, ByteSpan point, std::span<uint8_t, 32> out) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  // The first overload passes its imported key on unchecked; a failed import arrives here as null
  // and becomes false.
  if (!priv || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  // Goes in as the capacity of out and comes back as the number of bytes written, hence the check
  // against 32.
  size_t n = out.size();
  // OpenSSL refuses an all-zero shared secret, which is what callers need.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1 && n == 32;
}

}  // namespace

bool X25519(ByteSpan scalar, ByteSpan point, std::span<uint8_t, 32> out) {
  if (scalar.size() != kX25519Size || point.size() != kX25519Size) return false;
  // EVP_PKEY_new_raw_private_key derives the public key from the scalar.
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  return Derive(priv, point, out);
}

bool X25519(ByteSpan scalar, ByteSpan public_key, ByteSpan point, std::span<uint8_t, 32> out) {
  if (scalar.size() != kX25519Size || public_key.size() != kX25519Size || point.size() != kX25519Size) return false;
  // Given both halves, EVP_PKEY_fromdata takes the public key as it is.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(scalar.data()), scalar.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(public_key.data()),
                                        public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1)
    return false;
  // The temporary Pkey takes ownership of key and lives until Derive returns, so the key is freed
  // on either outcome.
  return Derive(Pkey(key), point, out);
}

}  // namespace nevrik::crypto
