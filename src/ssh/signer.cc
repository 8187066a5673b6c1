/*
 * Builds signers that keep a private key next to the public key belonging to it. The factories
 * check the key material first; the constructors then copy it into a 32-byte array and rely on
 * that check for the length. Generated keys pass through the same factories as supplied ones. A
 * certificate signer has no secret of its own: it forwards to a shared signer and differs in the
 * public key it presents.
 */
#include "ssh/signer.h"

#include <utility>

#include "crypto/random.h"
#include "crypto/secure.h"
#include "crypto/signature.h"

namespace nevrik::ssh {

namespace {

class Ed25519Signer final : public Signer {
 public:
  Ed25519Signer(ByteSpan seed, PublicKey pub) : pub_(std::move(pub)) {
    std::copy(seed.begin(), seed.end(), seed_.bytes.begin());
  }
  const PublicKey& public_key() const override { return pub_; }
  Result<Signature> Sign(ByteSpan data) override {
    auto sig = crypto::Ed25519Sign(seed_.span(), data);
    if (!sig.ok()) return sig.error();
    return Signature{std::string(kEd25519Type), Buffer(sig->begin(), sig->end()), {}};
  }

 private:
  crypto::SecretArray<32> seed_;
  PublicKey pub_;
};

class EcdsaP256Signer final : public Signer {
 public:
  EcdsaP256Signer(ByteSpan scalar, PublicKey pub) : pub_(std::move(pub)) {
    std::copy(scalar.begin(), scalar.end(), scalar_.bytes.begin());
  }
  const PublicKey& public_key() const override { return pub_; }
  Result<Signature> Sign(ByteSpan data) override {
    auto sig = crypto::EcdsaP256Sign(scalar_.span(), data);
    if (!sig.ok()) return sig.error();
    // The blob's length varies, because r and s are written as mpints: a 32-byte r with its top
    // bit set takes 4 + 33 bytes, and one with leading zeros takes fewer.
    return Signature{std::string(kEcdsaP256Type), EcdsaSignatureBlob(sig->r, sig->s), {}};
  }

 private:
  crypto::SecretArray<32> scalar_;
  PublicKey pub_;
};

class CertSigner final : public Signer {
 public:
  CertSigner(PublicKey cert, std::shared_ptr<Signer> key) : cert_(std::move(cert)), key_(std::move(key)) {}
  const PublicKey& public_key() const override { return cert_; }
  Result<Signature> Sign(ByteSpan data) override { return key_->Sign(data); }

 private:
  PublicKey cert_;
  std::shared_ptr<Signer> key_;
};

}  // namespace

Result<std::unique_ptr<Signer>> NewEd25519Signer(ByteSpan seed) {
  if (seed.size() != 32) return WithWords(ErrBadPrivateKey, "an Ed25519 private key is 32 bytes");
  auto pub = PublicKey::Ed25519(crypto::Ed25519PublicKey(seed));
  return std::unique_ptr<Signer>(std::make_unique<Ed25519Signer>(seed, std::move(pub)));
}

Result<std::unique_ptr<Signer>> NewEcdsaP256Signer(ByteSpan scalar) {
  // The size is tested first so that P256PublicKey is given exactly 32 bytes. A wrong length and a
  // scalar it turns down both arrive below as nullopt and share one error.
  auto point = scalar.size() == 32 ? crypto::P256PublicKey(scalar) : std::nullopt;
  if (!point) return WithWords(ErrBadPrivateKey, "a P-256 private key is 32 bytes, from 1 to n-1");
  auto pub = PublicKey::EcdsaP256(*point);
  if (!pub.ok()) return pub.error();
  return std::unique_ptr<Signer>(std::make_unique<EcdsaP256Signer>(scalar, std::move(*pub)));
}

Result<std::unique_ptr<Signer>> GenerateEd25519Signer() {
  crypto::SecretArray<32> seed;
  // Returns early when the random source fails, so an unfilled seed never becomes a key.
  NEVRIK_TRY(crypto::RandomBytes(seed.bytes));
  return NewEd25519Signer(seed.span());
}

Result<std::unique_ptr<Signer>> GenerateEcdsaP256Signer() {
  Result<crypto::SecretArray<32>> scalar = crypto::P256GenerateKey();
  if (!scalar.ok()) return scalar.error();
  return NewEcdsaP256Signer(scalar->span());
}

Result<std::unique_ptr<Signer>> NewCertSigner(PublicKey cert, std::shared_ptr<Signer> key) {
  if (!key) return WithWords(ErrKeyNotCertified, "no signer");
  if (!cert.is_certificate()) return WithWords(ErrKeyNotCertified, "the key is not a certificate");
  // Keys compare by wire encoding, so the signer's key must match the certified one byte for byte.
  // The two tests above have to come first: key is dereferenced here, and certificate() is set
  // only for a certificate.
  if (!(cert.certificate()->key() == key->public_key())) return ErrKeyNotCertified;
  return std::unique_ptr<Signer>(std::make_unique<CertSigner>(std::move(cert), std::move(key)));
}

}  // namespace nevrik::ssh
