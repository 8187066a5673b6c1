/*
 * Turns access documents into sorted lists and back, and decides from them whether a sender is let
 * in. CheckACL parses the strings and passes the addresses to NewACLList, whose sorting and
 * merging the binary searches in Has and Admits rely on, as does the plain equality behind
 * SameLists. A null ACL becomes the open list through orOpen when it is compared or written, while
 * Admits answers it directly.
 */
#include "protocol/acl.h"

#include <algorithm>
#include <cstring>

#include "protocol/acl_internal.h"

namespace nevrik::protocol {

namespace {
bool Less(const Address& a, const Address& b) { return compareAddresses(a, b) < 0; }
}  // namespace

int compareAddresses(const Address& a, const Address& b) {
  int c = std::memcmp(a.bytes().data(), b.bytes().data(), Address::kSize);
  // memcmp promises only a sign, so a result of 7 becomes 1 - 0 = 1 and -3 becomes 0 - 1 = -1.
  return (c > 0) - (c < 0);
}

std::vector<std::string> ACLList::Entries() const {
  std::vector<std::string> out;
  out.reserve(Len());
  if (Any) out.emplace_back("*");
  for (const Address& a : Addrs) out.push_back(a.String());
  return out;
}

bool ACLList::Has(const Address& address) const {
  return Any || std::binary_search(Addrs.begin(), Addrs.end(), address, Less);
}

ACLList NewACLList(bool any, std::span<const Address> addresses) {
  ACLList list;
  list.Any = any;
  list.Addrs.assign(addresses.begin(), addresses.end());
  std::sort(list.Addrs.begin(), list.Addrs.end(), Less);
  // unique drops only equal neighbours, so it must follow the sort: B, A, B is sorted to A, B, B
  // and ends as A, B.
  list.Addrs.erase(std::unique(list.Addrs.begin(), list.Addrs.end()), list.Addrs.end());
  return list;
}

ACL orOpen(const ACL* acl) {
  if (acl) return *acl;
  ACL open;
  open.Allow.Any = true;
  return open;
}

bool Admits(const ACL* acl, const Address& sender) {
  if (!acl) return true;
  if (acl->Deny.Any) return false;
  if (std::binary_search(acl->Deny.Addrs.begin(), acl->Deny.Addrs.end(), sender, Less)) return false;
  return acl->Allow.Has(sender);
}

bool SameLists(const ACL* a, const ACL* b) {
  ACL x = orOpen(a), y = orOpen(b);
  return x.Allow.Equal(y.Allow) && x.Deny.Equal(y.Deny);
}

ACLDocument Document(const ACL* acl) {
  ACL open = orOpen(acl);
  return ACLDocument{open.Allow.Entries(), open.Deny.Entries()};
}

namespace {

// Stops at the first bad entry and may leave the outputs partly filled; CheckACL then returns
// without using them.
Error ReadList(const std::vector<std::string>& entries, bool* any, std::vector<Address>* addrs) {
  for (const std::string& e : entries) {
    if (e == "*") {
      *any = true;
      continue;
    }
    Result<Address> a = ParseAddress(e);
    if (!a.ok()) return ErrNotACL;
    addrs->push_back(*a);
  }
  return {};
}

}  // namespace

Result<ACL> CheckACL(const ACLDocument& document, size_t limit) {
  if (!document.Allow) return ErrNotACL;
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& allow = *document.Allow;
  const std::vector<std::string>& deny = document.Deny ? *document.Deny : kNone;
  // Entries are counted as written, before repeats are merged: with limit 2, two "*" in allow and
  // one in deny are refused.
  if (limit > 0 && allow.size() + deny.size() > limit) return ErrACLTooLong;
  bool allow_any = false, deny_any = false;
  std::vector<Address> allowed, denied;
  if (Error e = ReadList(allow, &allow_any, &allowed); !e.ok()) return e;
  if (Error e = ReadList(deny, &deny_any, &denied); !e.ok()) return e;
  return ACL{NewACLList(allow_any, allowed), NewACLList(deny_any, denied)};
}

}  // namespace nevrik::protocol
