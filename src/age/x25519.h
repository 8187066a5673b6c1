// age's native X25519 recipient type ("age1..." and "AGE-SECRET-KEY-1...").
// The client encrypts only to the hybrid type; this type is here to read
// files made to it.
#ifndef NEVRIK_AGE_X25519_H_
#define NEVRIK_AGE_X25519_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "age/recipient.h"
#include "crypto/secure.h"

namespace nevrik::age {

class X25519Recipient final : public Recipient {
 public:
  explicit X25519Recipient(const std::array<uint8_t, 32>& public_key) : public_key_(public_key) {}
  // ErrBadRecipient unless text is "age1" Bech32 of a 32-byte key.
  static Result<X25519Recipient> Parse(std::string_view text);

  std::string String() const;
  Result<std::vector<Stanza>> Wrap(const FileKey& file_key) const override;

 private:
  std::array<uint8_t, 32> public_key_;
};

class X25519Identity final : public Identity {
 public:
  // ErrBadIdentity unless text is "AGE-SECRET-KEY-1" Bech32 of a 32-byte key.
  static Result<X25519Identity> Parse(std::string_view text);
  static Result<X25519Identity> Generate();

  X25519Recipient ToRecipient() const { return X25519Recipient(public_key_); }
  // The secret key's text, upper case.
  crypto::SecretBuffer String() const;
  Result<FileKey> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  explicit X25519Identity(ByteSpan secret);
  crypto::SecretArray<32> secret_;
  std::array<uint8_t, 32> public_key_{};
};

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_X25519_H_
