// Keys and identities for the protocol tests.
#ifndef NEVRIK_TESTS_PROTOCOL_FIXTURES_H_
#define NEVRIK_TESTS_PROTOCOL_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/base64.h"
#include "protocol/identity.h"
#include "ssh/public_key.h"
#include "ssh/signer.h"

namespace nevrik::protocol::testing {

// A fixed Ed25519 key: the same seed byte gives the same key.
inline std::shared_ptr<ssh::Signer> Ed25519Signer(uint8_t seed_byte) {
  Buffer seed(32, seed_byte);
  Result<std::unique_ptr<ssh::Signer>> s = ssh::NewEd25519Signer(seed);
  EXPECT_TRUE(s.ok());
  return std::shared_ptr<ssh::Signer>(std::move(*s));
}

inline std::shared_ptr<ssh::Signer> P256Signer() {
  Result<std::unique_ptr<ssh::Signer>> s = ssh::GenerateEcdsaP256Signer();
  EXPECT_TRUE(s.ok());
  return std::shared_ptr<ssh::Signer>(std::move(*s));
}

inline Identity IdentityFor(const ssh::PublicKey& key) {
  Result<Identity> id = IdentityOf(key);
  EXPECT_TRUE(id.ok()) << id.error().message();
  return std::move(*id);
}

// A mailbox of the tests: its identity key and identity, fixed by the seed byte.
struct Mailbox {
  explicit Mailbox(uint8_t seed) : signer(Ed25519Signer(seed)), identity(IdentityFor(signer->public_key())) {}
  std::shared_ptr<ssh::Signer> signer;
  Identity identity;
  const Address& address() const { return identity.Address(); }
};

// The document naming a key type and its blob, as IdentityOf writes it.
inline std::string Document(std::string_view type, ByteSpan blob) {
  return "nevrik-v1\n" + std::string(type) + " " + Base64Encode(blob, Base64::kStd) + "\n";
}

}  // namespace nevrik::protocol::testing

#endif  // NEVRIK_TESTS_PROTOCOL_FIXTURES_H_
