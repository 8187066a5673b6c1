// The SSHSIG namespace of every signed statement: a fixed prefix and the
// address text of the mailbox the statement concerns.
#ifndef NEVRIK_PROTOCOL_NAMESPACES_H_
#define NEVRIK_PROTOCOL_NAMESPACES_H_

#include <string>
#include <string_view>

#include "protocol/address.h"

namespace nevrik::protocol {

inline constexpr std::string_view kMessageNamespacePrefix = "nevrik-msg-v1:";
inline constexpr std::string_view kPrekeyNamespacePrefix = "nevrik-prekey-v1:";
inline constexpr std::string_view kPassNamespacePrefix = "nevrik-pass-v1:";
inline constexpr std::string_view kRevokeNamespacePrefix = "nevrik-revoke-v1:";
inline constexpr std::string_view kRevokeCertsNamespacePrefix = "nevrik-revoke-certs-v1:";

inline std::string NamespaceFor(std::string_view prefix, const Address& address) {
  std::string ns(prefix);
  ns += address.String();
  return ns;
}

// A message's namespace names its recipient.
inline std::string MessageNamespace(const Address& recipient) {
  return NamespaceFor(kMessageNamespacePrefix, recipient);
}
inline std::string PrekeyNamespace(const Address& a) { return NamespaceFor(kPrekeyNamespacePrefix, a); }
inline std::string PassNamespace(const Address& a) { return NamespaceFor(kPassNamespacePrefix, a); }
inline std::string RevokeNamespace(const Address& a) { return NamespaceFor(kRevokeNamespacePrefix, a); }
inline std::string RevokeCertsNamespace(const Address& a) {
  return NamespaceFor(kRevokeCertsNamespacePrefix, a);
}

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_NAMESPACES_H_
