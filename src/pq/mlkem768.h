// ML-KEM-768, the module-lattice key encapsulation mechanism of FIPS 203.
//
// Keys and ciphertexts are the standard's byte encodings.  Decapsulation
// runs in time independent of the key and of whether the ciphertext is
// valid: a bad ciphertext yields the implicit-rejection secret, never an
// error.
#ifndef NEVRIK_PQ_MLKEM768_H_
#define NEVRIK_PQ_MLKEM768_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::pq {

namespace internal {
struct ExpandedKey;
}  // namespace internal

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKemSharedSecretSize = 32;
// d, z and m are each 32 bytes.
inline constexpr size_t kMlKemSeedSize = 32;

inline constexpr Sentinel ErrMlKemEncapsulationKey{"not a valid ML-KEM-768 encapsulation key"};
inline constexpr Sentinel ErrMlKemDecapsulationKey{"not a valid ML-KEM-768 decapsulation key"};
inline constexpr Sentinel ErrMlKemCiphertext{"not an ML-KEM-768 ciphertext"};

using MlKem768EncapsulationKey = std::array<uint8_t, kMlKem768EncapsulationKeySize>;
using MlKem768DecapsulationKey = crypto::SecretArray<kMlKem768DecapsulationKeySize>;
using MlKem768Ciphertext = std::array<uint8_t, kMlKem768CiphertextSize>;
using MlKemSharedSecret = crypto::SecretArray<kMlKemSharedSecretSize>;
using MlKemSeed = std::span<const uint8_t, kMlKemSeedSize>;

struct MlKem768KeyPair {
  MlKem768EncapsulationKey encapsulation_key{};
  MlKem768DecapsulationKey decapsulation_key;
};

struct MlKem768Encapsulation {
  MlKem768Ciphertext ciphertext{};
  MlKemSharedSecret shared_secret;
};

// The deterministic key generation from the seeds d and z
// (ML-KEM.KeyGen_internal).
MlKem768KeyPair MlKem768KeyGen(MlKemSeed d, MlKemSeed z);

// True when ek has the right length and every coefficient it encodes is
// below q (the encapsulation-key modulus check).
bool MlKem768CheckEncapsulationKey(ByteSpan ek);

// Encapsulates to ek with fresh randomness; ErrMlKemEncapsulationKey when ek
// fails MlKem768CheckEncapsulationKey, crypto::ErrRandom when the random
// source fails.
Result<MlKem768Encapsulation> MlKem768Encapsulate(ByteSpan ek);
// The same with the randomness m given (ML-KEM.Encaps_internal).
Result<MlKem768Encapsulation> MlKem768EncapsulateWith(ByteSpan ek, MlKemSeed m);

// A decapsulation key that passed FIPS 203's input check on keys (its length
// and its H(ek)) once, when it was parsed or made, so that decapsulating
// with it checks only the ciphertext's length.
class MlKem768PrivateKey {
 public:
  // ErrMlKemDecapsulationKey for a wrong length or a wrong H(ek).
  static Result<MlKem768PrivateKey> Parse(ByteSpan dk);
  // The key of MlKem768KeyGen(d, z), right by construction.
  static MlKem768PrivateKey Generate(MlKemSeed d, MlKemSeed z);

  ByteSpan bytes() const { return dk_.span(); }
  // The encapsulation key that dk carries.
  ByteSpan encapsulation_key() const;

 private:
  friend Result<MlKemSharedSecret> MlKem768Decapsulate(const MlKem768PrivateKey&, ByteSpan);
  MlKem768PrivateKey() = default;
  MlKem768DecapsulationKey dk_;
  // ek decoded and its matrix expanded once, for the re-encryption of every
  // decapsulation: public values, shared by copies.
  std::shared_ptr<const internal::ExpandedKey> expanded_;
};

// The shared secret of ct under dk, or the implicit-rejection secret when ct
// does not re-encrypt to itself.  Errors only for wrong lengths and for a dk
// that fails the key check (made at every call: parse a key once with
// MlKem768PrivateKey::Parse to decapsulate often).
Result<MlKemSharedSecret> MlKem768Decapsulate(ByteSpan dk, ByteSpan ct);
// The same under a checked key: ErrMlKemCiphertext for a wrong length only.
Result<MlKemSharedSecret> MlKem768Decapsulate(const MlKem768PrivateKey& key, ByteSpan ct);

}  // namespace nevrik::pq

#endif  // NEVRIK_PQ_MLKEM768_H_
