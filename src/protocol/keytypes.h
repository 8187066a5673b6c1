// The identity key types this client verifies, and what each one implies:
// the check its keys must pass, the type of working key it certifies, the
// longest armored signature it can lead to, and whether peers may refuse it.
#ifndef NEVRIK_PROTOCOL_KEYTYPES_H_
#define NEVRIK_PROTOCOL_KEYTYPES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/public_key.h"

namespace nevrik::protocol {

// The refusals of CheckEd25519, in the order it tries them.
inline constexpr Sentinel ErrEd25519Size{"an Ed25519 key is 32 bytes"};
inline constexpr Sentinel ErrEd25519NotOnCurve{"the identity key is not a point on the curve"};
inline constexpr Sentinel ErrEd25519NotCanonical{"the identity key is not canonically encoded"};
inline constexpr Sentinel ErrEd25519SmallOrder{"the identity key is of small order"};

// The checks on an Ed25519 public key's 32 raw bytes.
Error CheckEd25519(ByteSpan raw);

struct KeyTypeRule {
  // The row's key check; null when every key that parsed passes.
  Error (*check)(const ssh::PublicKey& key);
  std::string_view work;  // the working-key type it certifies
  size_t bound;           // bytes of armored signature
  bool optional;
};

// The row of an identity type, or null when the table has none.
const KeyTypeRule* FindKeyType(std::string_view type);

// The row's check on key (none for a type outside the table).
Error CheckKeyOfType(std::string_view type, const ssh::PublicKey& key);

// "ssh-ed25519", "ecdsa-sha2-nistp256".
std::vector<std::string> IdentityTypes();
// The same in words: "ssh-ed25519 or ecdsa-sha2-nistp256".
std::string IdentityTypesInWords();
// The optional ones among them, in that order.
std::vector<std::string> OptionalTypes();
// Whether a recipient takes a sender of this type: the table holds it as not
// optional, or accepted (the recipient's list) names it.
bool AcceptsSender(std::string_view type, const std::vector<std::string>& accepted);
// Empty for a type outside the table.
std::string_view WorkingKeyType(std::string_view identity_type);
// 0 for a type outside the table.
size_t SignatureBound(std::string_view identity_type);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_KEYTYPES_H_
