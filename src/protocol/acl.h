// Access lists: whom a mailbox's server takes messages from.  An ACL is an
// allow list and a deny list, each everyone ("*"), a set of addresses, or
// both.  A missing ACL (a null pointer here) is the open list: allow
// everyone, deny nobody.
#ifndef NEVRIK_PROTOCOL_ACL_H_
#define NEVRIK_PROTOCOL_ACL_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "protocol/address.h"

namespace nevrik::protocol {

inline constexpr Sentinel ErrNotACL{"not an ACL: an allow list, and entries that are each an address or *"};
inline constexpr Sentinel ErrACLTooLong{"the ACL has more entries than this server takes"};

class ACLList {
 public:
  bool Any = false;            // everyone, written "*"
  std::vector<Address> Addrs;  // sorted by their 48 bytes, no duplicates

  // "*" first when Any, then each address text.
  std::vector<std::string> Entries() const;
  // The number of entries ("*" counts as one).
  size_t Len() const { return Addrs.size() + (Any ? 1 : 0); }
  bool Has(const Address& address) const;
  bool Equal(const ACLList& other) const { return Any == other.Any && Addrs == other.Addrs; }
};

// A list of a copy of the addresses, sorted, duplicates dropped.
ACLList NewACLList(bool any, std::span<const Address> addresses);

// The JSON form.  Both members are always written (an empty list as []);
// a missing or null "allow" is told apart when read.
struct ACLDocument {
  std::optional<std::vector<std::string>> Allow;
  std::optional<std::vector<std::string>> Deny;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("allow", &ACLDocument::Allow), json::Member("deny", &ACLDocument::Deny));
  }
};

struct ACL {
  ACLList Allow;
  ACLList Deny;
};

// Deny before allow: a missing ACL admits; a deny list of everyone or one
// that holds the sender refuses; then the allow list decides.
bool Admits(const ACL* acl, const Address& sender);
// A missing ACL as the open list: the same allow lists and the same deny lists.
bool SameLists(const ACL* a, const ACL* b);
// A missing ACL as the open list: {allow: Allow.Entries(), deny: Deny.Entries()}.
ACLDocument Document(const ACL* acl);

// Reads a document: "allow" must be there; with limit above 0, at most
// limit entries in both lists together; each entry "*" or an address.
// Repeats are merged.  Errors are ErrNotACL or ErrACLTooLong, bare.
Result<ACL> CheckACL(const ACLDocument& document, size_t limit);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_ACL_H_
