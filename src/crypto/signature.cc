/*
 * Signs and verifies with Ed25519 and P-256 ECDSA through OpenSSL's EVP interface, on raw key and
 * signature bytes. On the P-256 side, private scalars pass one range check before use, and a
 * shared curve group serves the point arithmetic. Signing derives the public point, builds a key
 * from both halves and unpacks OpenSSL's DER signature into r and s; verification packs r and s
 * back into DER.
 */
#include "crypto/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <memory>

#include "crypto/random.h"
#include "crypto/secure.h"
#include "crypto/openssl_internal.h"

namespace nevrik::crypto {

namespace {

using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using EcGroup = Owned<EC_GROUP, EC_GROUP_free>;
using EcPoint = Owned<EC_POINT, EC_POINT_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;

// Created on first use and kept for the life of the process; the order that EC_GROUP_get0_order
// returns is borrowed from it and must not be freed.
const EC_GROUP* P256() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// Builds an EVP_PKEY for P-256 from a public point and, optionally, the scalar.
Pkey P256Key(ByteSpan point, const BIGNUM* priv) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  char group[] = "prime256v1";
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
    return nullptr;
  // The builder holds only pointers to the point and scalar until this call copies them, so both
  // must stay alive up to here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Pkey(key);
}

// A scalar in [1, n-1], or null.
Bn P256Scalar(ByteSpan bytes) {
  if (bytes.size() != 32) return nullptr;
  Bn k(BN_bin2bn(bytes.data(), 32, nullptr));
  // Out-of-range values are refused, not reduced modulo n: 0 and n itself both give null, while 1
  // and n-1 pass.
  if (!k || BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(P256())) >= 0) return nullptr;
  return k;
}

}  // namespace

std::array<uint8_t, 32> Ed25519PublicKey(ByteSpan seed) {
  std::array<uint8_t, 32> out{};
  // The return type has no room for an error, so a wrong size ends the process; Ed25519Sign
  // reports the same mistake as ErrSign.
  if (seed.size() != 32) std::abort();  // a programming error
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  size_t n = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n) != 1) std::abort();
  return out;
}

Result<std::array<uint8_t, 64>> Ed25519Sign(ByteSpan seed, ByteSpan message) {
  if (seed.size() != 32) return WithWords(ErrSign, "an Ed25519 private key is 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t n = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, which is also why the
  // message goes in whole, with one call.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
    return Error(ErrSign);
  return sig;
}

bool Ed25519Verify(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool P256ValidPoint(ByteSpan point) {
  // EC_POINT_oct2point would also take the infinity, compressed and hybrid encodings; the size and
  // 0x04 checks leave only the uncompressed form.
  if (point.size() != 65 || point[0] != 0x04) return false;
  EcPoint p(EC_POINT_new(P256()));
  return p && EC_POINT_oct2point(P256(), p.get(), point.data(), point.size(), nullptr) == 1 &&
         EC_POINT_is_at_infinity(P256(), p.get()) == 0 && EC_POINT_is_on_curve(P256(), p.get(), nullptr) == 1;
}

std::optional<std::array<uint8_t, 65>> P256PublicKey(ByteSpan private_key) {
  Bn k = P256Scalar(private_key);
  if (!k) return std::nullopt;
  EcPoint p(EC_POINT_new(P256()));
  std::array<uint8_t, 65> out{};
  if (!p || EC_POINT_mul(P256(), p.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(P256(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) != 65)
    return std::nullopt;
  return out;
}

Result<SecretArray<32>> P256GenerateKey() {
  SecretArray<32> k;
  // Draws again instead of reducing modulo n, which would bias the scalar. n lies just under
  // 2^256, so a draw is refused only about once in 2^32.
  for (int tries = 0; tries < 64; ++tries) {
    if (Error e = RandomBytes(k.bytes); !e.ok()) return e;
    if (P256Scalar(k.span())) return k;
  }
  return Error(ErrSign);
}

Result<EcdsaSignature> EcdsaP256Sign(ByteSpan private_key, ByteSpan message) {
  Bn k = P256Scalar(private_key);
  if (!k) return WithWords(ErrSign, "not a P-256 private key");
  auto pub = P256PublicKey(private_key);
  if (!pub) return Error(ErrSign);
  Pkey key = P256Key(*pub, k.get());
  MdCtx ctx(EVP_MD_CTX_new());
  // A DER signature takes at most 72 bytes here: 2 for the sequence header, then for each integer
  // a 2-byte header and up to 33 bytes of value.
  uint8_t der[80];
  size_t n = sizeof der;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), der, &n, message.data(), message.size()) != 1)
    return Error(ErrSign);
  const uint8_t* p = der;
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
  if (!sig) return Error(ErrSign);
  EcdsaSignature out;
  // Pads on the left: an r of 31 significant bytes comes out as one zero byte and then those 31.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.r.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.s.data(), 32) != 32)
    return Error(ErrSign);
  return out;
}

bool EcdsaP256Verify(ByteSpan public_point, ByteSpan message, ByteSpan r, ByteSpan s) {
  // The limit of 33 admits a 32-byte value behind a leading zero, which signed big-endian integers
  // carry when the top bit is set.
  if (!P256ValidPoint(public_point) || r.empty() || s.empty() || r.size() > 33 || s.size() > 33) return false;
  Pkey key = P256Key(public_point, nullptr);
  EcdsaSig sig(ECDSA_SIG_new());
  if (!key || !sig) return false;
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // On success the signature owns br and bs, so they are freed by hand only on this failure path;
  // BN_free accepts null.
  if (!br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return false;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(len), message.data(), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

const std::array<uint8_t, 32>& P256Order() {
  static const std::array<uint8_t, 32> order = [] {
    std::array<uint8_t, 32> o{};
    BN_bn2binpad(EC_GROUP_get0_order(P256()), o.data(), 32);
    return o;
  }();
  return order;
}

}  // namespace nevrik::crypto
