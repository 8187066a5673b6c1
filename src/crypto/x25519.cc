#include "crypto/x25519.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace nevrik::crypto {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

}  // namespace

std::array<uint8_t, 32> X25519Base(ByteSpan scalar) {
  std::array<uint8_t, 32> out{};
  if (scalar.size() != kX25519Size) std::abort();  // a programming error
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  size_t n = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n) != 1 || n != 32) std::abort();
  return out;
}

bool X25519(ByteSpan scalar, ByteSpan point, std::span<uint8_t, 32> out) {
  if (scalar.size() != kX25519Size || point.size() != kX25519Size) return false;
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!priv || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  size_t n = out.size();
  // OpenSSL refuses an all-zero shared secret, which is what callers need.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1 && n == 32;
}

}  // namespace nevrik::crypto
