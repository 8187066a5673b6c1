// SSH private keys: the files ssh-keygen writes (openssh-key-v1 in its
// "OPENSSH PRIVATE KEY" armor, plain or under a passphrase) and the PEM
// forms of OpenSSL-era tools (PKCS#8, SEC1, PKCS#1), read; openssh-key-v1
// without a passphrase, written; Ed25519 and P-256 keys, made.
//
// A PrivateKey of type ssh-ed25519 or ecdsa-sha2-nistp256 holds its seed or
// scalar in wiped storage and signs.  The other published key types are
// read for their public key only (so that a caller can name the type);
// they neither sign nor write.
//
// Failures a caller acts on, tested with Is and As:
//   ErrPassphraseMissing    the key is encrypted and no passphrase was given;
//                           As<PassphraseMissingError> gives the public key
//                           when the file carries one unencrypted
//   ErrIncorrectPassphrase  the passphrase does not decrypt it
// Anything else means the file cannot be read as a key.
#ifndef NEVRIK_SSH_PRIVATE_KEY_H_
#define NEVRIK_SSH_PRIVATE_KEY_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"
#include "ssh/public_key.h"
#include "ssh/signer.h"
#include "ssh/wire.h"

namespace nevrik::ssh {

inline constexpr Sentinel ErrPassphraseMissing{"ssh: this private key is passphrase protected"};
inline constexpr Sentinel ErrIncorrectPassphrase{"ssh: the passphrase does not decrypt the private key"};
inline constexpr Sentinel ErrNoPrivateKey{"ssh: no private key found"};
inline constexpr Sentinel ErrMalformedPrivateKey{"ssh: malformed private key"};
// A PEM block of a type that holds no private key this reader knows.
inline constexpr Sentinel ErrUnsupportedKeyFormat{"ssh: unsupported private key format"};
inline constexpr Sentinel ErrUnsupportedCipher{"ssh: unsupported private key cipher"};
inline constexpr Sentinel ErrUnsupportedKdf{"ssh: unsupported private key KDF"};

// The record behind ErrPassphraseMissing.
struct PassphraseMissingError final : ErrorValue {
  explicit PassphraseMissingError(PublicKey key) : public_key(std::move(key)) {}
  std::string Message() const override { return std::string(ErrPassphraseMissing.text); }
  std::vector<Error> Causes() const override { return {Error(ErrPassphraseMissing)}; }
  // The key the file names in the clear; empty() when it names none (PEM).
  PublicKey public_key;
};

class PrivateKey {
 public:
  // seed: the 32-byte Ed25519 private key; scalar: the 32-byte big-endian
  // P-256 private key in [1, n-1].  ErrBadPrivateKey otherwise.
  static Result<PrivateKey> FromEd25519Seed(ByteSpan seed);
  static Result<PrivateKey> FromP256Scalar(ByteSpan scalar);

  const PublicKey& public_key() const { return public_; }
  const std::string& type() const { return public_.type(); }
  // The comment a key file carried ("" for PEM and for keys made here).
  const std::string& comment() const { return comment_; }
  // Whether the key is one this program signs with.
  bool can_sign() const { return secret_size_ != 0; }
  // The 32-byte Ed25519 seed or big-endian P-256 scalar, as an agent's add
  // request carries it; empty for keys that cannot sign.  Valid while the
  // key lives.
  ByteSpan secret() const { return secret_.span().first(secret_size_); }
  // A signer over a copy of the key; ErrUnsupportedKeyType for the other types.
  Result<std::unique_ptr<Signer>> NewSigner() const;
  // The key's private fields as a key file and the agent's add request
  // carry them: string type, then for ssh-ed25519 string pk, string
  // seed || pk; for ecdsa-sha2-nistp256 string "nistp256", string Q, mpint d.
  // ErrUnsupportedKeyType for keys that cannot sign.  Give w a secret Writer.
  Error WriteFields(Writer& w) const;

 private:
  friend struct PrivateKeyParser;  // private_key.cc
  PrivateKey() = default;

  PublicKey public_;
  crypto::SecretArray<32> secret_;
  size_t secret_size_ = 0;  // 32 for the two kinds that sign, else 0
  std::string comment_;
};

// Reads the first PEM block of data.  Without a passphrase an encrypted key
// fails with ErrPassphraseMissing; with one, a key without encryption is
// read as it is, and an encrypted key that the passphrase does not decrypt
// (an empty passphrase included) fails with ErrIncorrectPassphrase.
Result<PrivateKey> ParsePrivateKey(ByteSpan data);
Result<PrivateKey> ParsePrivateKeyWithPassphrase(ByteSpan data, const crypto::SecretBuffer& passphrase);

// The key as an "OPENSSH PRIVATE KEY" file without a passphrase: cipher
// and KDF "none", random check integers, an empty comment, padding to 8
// bytes, base64 in lines of 70 characters, each ending in LF.
Result<crypto::SecretBuffer> MarshalPrivateKey(const PrivateKey& key);

// A fresh key of type "ssh-ed25519" or "ecdsa-sha2-nistp256" from the
// secure random source; other types fail with ErrUnsupportedKeyType.
Result<PrivateKey> GeneratePrivateKey(std::string_view type);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_PRIVATE_KEY_H_
