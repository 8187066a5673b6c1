/*
 * Answers what an identity key type implies by looking its name up in one constant table. The
 * per-type queries go through FindKeyType and choose their own answer when it finds no row, while
 * the lists of types come from a second array that fixes their order.
 */
#include "protocol/keytypes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ssh/ed25519_point.h"

namespace nevrik::protocol {

namespace {

Error CheckEd25519Key(const ssh::PublicKey& key) { return CheckEd25519(key.raw()); }

struct Row {
  std::string_view type;
  KeyTypeRule rule;
};

constexpr std::array<Row, 2> kKeyTypeTable = {{
    {ssh::kEd25519Type, {&CheckEd25519Key, ssh::kEd25519Type, 850, false}},
    {ssh::kEcdsaP256Type, {nullptr, ssh::kEd25519Type, 947, false}},
}};

// A type added to the table has to be added here too, or it is verified but not listed.
constexpr std::array<std::string_view, 2> kIdentityTypes = {ssh::kEd25519Type, ssh::kEcdsaP256Type};

}  // namespace

Error CheckEd25519(ByteSpan raw) {
  if (raw.size() != 32) return ErrEd25519Size;
  switch (ssh::CheckEd25519Point(raw)) {
    case ssh::Ed25519PointVerdict::kOk:
      return {};
    case ssh::Ed25519PointVerdict::kWrongSize:
      return ErrEd25519Size;
    case ssh::Ed25519PointVerdict::kNotOnCurve:
      return ErrEd25519NotOnCurve;
    case ssh::Ed25519PointVerdict::kNonCanonical:
      return ErrEd25519NotCanonical;
    case ssh::Ed25519PointVerdict::kSmallOrder:
      return ErrEd25519SmallOrder;
  }
  // Reached only by a verdict outside the enumerators above, which is refused rather than passed.
  return ErrEd25519NotOnCurve;
}

const KeyTypeRule* FindKeyType(std::string_view type) {
  for (const Row& row : kKeyTypeTable) {
    // The pointer leads into a constant with static storage, so it stays valid after the call.
    if (row.type == type) return &row.rule;
  }
  return nullptr;
}

Error CheckKeyOfType(std::string_view type, const ssh::PublicKey& key) {
  const KeyTypeRule* rule = FindKeyType(type);
  // A missing row counts as a pass, so a caller that must refuse unknown types looks them up
  // first, as ParseIdentity does.
  if (rule == nullptr || rule->check == nullptr) return {};
  return rule->check(key);
}

std::vector<std::string> IdentityTypes() { return {kIdentityTypes.begin(), kIdentityTypes.end()}; }

std::string IdentityTypesInWords() {
  std::string out;
  for (std::string_view t : kIdentityTypes) {
    if (!out.empty()) out += " or ";
    out += t;
  }
  return out;
}

std::vector<std::string> OptionalTypes() {
  std::vector<std::string> out;
  for (std::string_view t : kIdentityTypes) {
    const KeyTypeRule* rule = FindKeyType(t);
    if (rule != nullptr && rule->optional) out.emplace_back(t);
  }
  return out;
}

bool AcceptsSender(std::string_view type, const std::vector<std::string>& accepted) {
  const KeyTypeRule* rule = FindKeyType(type);
  // A type outside the table falls through to the list just as an optional one does, and is taken
  // if accepted names it.
  if (rule != nullptr && !rule->optional) return true;
  return std::find(accepted.begin(), accepted.end(), type) != accepted.end();
}

std::string_view WorkingKeyType(std::string_view identity_type) {
  const KeyTypeRule* rule = FindKeyType(identity_type);
  return rule == nullptr ? std::string_view{} : rule->work;
}

size_t SignatureBound(std::string_view identity_type) {
  const KeyTypeRule* rule = FindKeyType(identity_type);
  return rule == nullptr ? 0 : rule->bound;
}

}  // namespace nevrik::protocol
