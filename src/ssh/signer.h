// Signers: anything that holds a private key (in memory, in an agent) and
// signs with it.  The signature is made with the key's default algorithm:
// Ed25519 for ssh-ed25519, ECDSA with SHA-256 for ecdsa-sha2-nistp256, and
// for a certificate signer the algorithm of the certified key.
#ifndef NEVRIK_SSH_SIGNER_H_
#define NEVRIK_SSH_SIGNER_H_

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "ssh/certificate.h"
#include "ssh/public_key.h"
#include "ssh/signature.h"

namespace nevrik::ssh {

inline constexpr Sentinel ErrBadPrivateKey{"ssh: invalid private key"};
// A certificate signer was given a key other than the one its certificate certifies.
inline constexpr Sentinel ErrKeyNotCertified{"ssh: the private key is not the certificate's key"};

class Signer {
 public:
  virtual ~Signer() = default;
  // The key that verifies this signer's signatures (for a certificate
  // signer, the certificate).
  virtual const PublicKey& public_key() const = 0;
  virtual Result<Signature> Sign(ByteSpan data) = 0;
};

// In-memory signers.  The private key is copied into wiped storage.
// seed: the 32-byte Ed25519 private key (RFC 8032 section 5.1.5).
Result<std::unique_ptr<Signer>> NewEd25519Signer(ByteSpan seed);
// scalar: the 32-byte big-endian P-256 private key d, in [1, n-1].
Result<std::unique_ptr<Signer>> NewEcdsaP256Signer(ByteSpan scalar);
// Fresh keys from the secure random source.
Result<std::unique_ptr<Signer>> GenerateEd25519Signer();
Result<std::unique_ptr<Signer>> GenerateEcdsaP256Signer();

// Signs with key and presents cert as its public key.  ErrKeyNotCertified
// unless key's public key is the key cert certifies.
Result<std::unique_ptr<Signer>> NewCertSigner(PublicKey cert, std::shared_ptr<Signer> key);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_SIGNER_H_
