// The test PKI: a P-256 CA and three leaves, made in memory at start.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "server/internal.h"

namespace nevrik::testserver {

namespace {

// Builds a throwaway certificate chain with OpenSSL and returns it as PEM text, for TLS servers
// that are good, misnamed or expired. MakeLeaves makes the keys, then the self-signed CA, then the
// leaves; the CA comes first because NewCert copies its name and key identifier into them. A null
// key or certificate becomes ErrPKI. The CA's private key is not returned and is freed when
// MakeLeaves ends.
inline constexpr Sentinel ErrPKI{"the test server could not make its certificates"};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension text is resolved through this context: "hash" is computed from cert's public
  // key, "keyid" is taken from issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuer_key (self-signed when issuer is
// null), valid from now + from to now + to seconds.
Cert NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long from, long to,
             const char* san) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Keeps the DER integer within 16 octets: a first byte of 0x9c becomes 0x1c, where otherwise a
  // zero octet would be put in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Fills the certificate's own serial field, so sn must not be freed.
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (sn == nullptr) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("nevrik test server"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // A self-signed certificate is its own issuer, so its subject entries must be in place before
  // the issuer name is copied from them.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Versions count from zero: 2 means X.509 v3, which extensions need. The public key is set here
  // because the key identifier below hashes it.
  if (X509_set_version(cert.get(), 2) != 1 || X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), to) == nullptr || X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  bool ok = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last, since the signature covers the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string CertPEM(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // Copies the bytes while bio still owns them.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted, so loading it needs no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<Leaves> MakeLeaves() {
  constexpr long kDay = 86400;
  constexpr const char* kNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
  Key ca_key = NewKey(), good = NewKey(), wrong = NewKey(), expired = NewKey();
  if (!ca_key || !good || !wrong || !expired) return ErrPKI;
  Cert ca = NewCert(ca_key.get(), "nevrik test CA", nullptr, nullptr, -kDay, 3650 * kDay, nullptr);
  if (!ca) return ErrPKI;
  Cert good_cert = NewCert(good.get(), "127.0.0.1", ca.get(), ca_key.get(), -kDay, 365 * kDay, kNames);
  // Same CA and dates as the good leaf, so the name is what fails for a client of 127.0.0.1.
  Cert wrong_cert = NewCert(wrong.get(), "wrong-name.invalid", ca.get(), ca_key.get(), -kDay, 365 * kDay,
                            "DNS:wrong-name.invalid");
  // Valid from 30 days ago until one day ago, with the good leaf's names, so a name check passes
  // and the date check fails.
  Cert expired_cert = NewCert(expired.get(), "127.0.0.1", ca.get(), ca_key.get(), -30 * kDay, -kDay, kNames);
  if (!good_cert || !wrong_cert || !expired_cert) return ErrPKI;
  Leaves l;
  l.ca_cert = CertPEM(ca.get());
  l.good_cert = CertPEM(good_cert.get());
  l.good_key = KeyPEM(good.get());
  l.wrong_cert = CertPEM(wrong_cert.get());
  l.wrong_key = KeyPEM(wrong.get());
  l.expired_cert = CertPEM(expired_cert.get());
  l.expired_key = KeyPEM(expired.get());
  return l;
}

}  // namespace nevrik::testserver
