// The "mlkem768x25519" recipient type: ML-KEM-768 + X25519 (the hybrid KEM
// of pq/hybrid.h) with the file key sealed by HPKE base mode.
//
//   recipient: Bech32 "age1pq" of the 1216-byte public key, lower case
//   identity:  Bech32 "AGE-SECRET-KEY-PQ-" of the 32-byte seed, upper case
//   stanza:    -> mlkem768x25519 <base64 of the 1120-byte encapsulation>
//              <base64 of the 32-byte HPKE ciphertext of the file key>
#ifndef NEVRIK_AGE_HYBRID_H_
#define NEVRIK_AGE_HYBRID_H_

#include <string>
#include <string_view>

#include "age/recipient.h"
#include "crypto/secure.h"
#include "pq/hybrid.h"

namespace nevrik::age {

inline constexpr std::string_view kHybridStanzaType = "mlkem768x25519";
inline constexpr std::string_view kHybridRecipientHrp = "age1pq";

// The size of a header with one "mlkem768x25519" stanza: the same for
// every key and file key, so a sender can size a file before it wraps.
size_t HybridHeaderSize();

class HybridRecipient final : public Recipient {
 public:
  // ErrBadRecipient unless text is "age1pq" Bech32 (all lower or all upper
  // case) of a 1216-byte key whose ML-KEM-768 part passes the modulus check.
  static Result<HybridRecipient> Parse(std::string_view text);
  // The same for the raw public key.
  static Result<HybridRecipient> FromPublicKey(ByteSpan public_key);

  const pq::HybridPublicKey& public_key() const { return public_key_; }
  std::string String() const;
  Result<std::vector<Stanza>> Wrap(const FileKey& file_key) const override;

 private:
  friend class HybridIdentity;
  explicit HybridRecipient(ByteSpan public_key);
  pq::HybridPublicKey public_key_{};
};

class HybridIdentity final : public Identity {
 public:
  // ErrBadIdentity unless text is "AGE-SECRET-KEY-PQ-" Bech32 of a 32-byte seed.
  static Result<HybridIdentity> Parse(std::string_view text);
  // A fresh identity; crypto::ErrRandom when the random source fails.
  static Result<HybridIdentity> Generate();
  explicit HybridIdentity(pq::HybridPrivateKey key) : key_(std::move(key)) {}

  HybridRecipient ToRecipient() const;
  // The identity's text, upper case.
  crypto::SecretBuffer String() const;
  Result<FileKey> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  pq::HybridPrivateKey key_;
};

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_HYBRID_H_
