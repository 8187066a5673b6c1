// The server name a pass is meant for: the host of the server's base URL in
// lower case, with a port only when that is neither 80 nor 443.
#ifndef NEVRIK_PROTOCOL_SERVERNAME_H_
#define NEVRIK_PROTOCOL_SERVERNAME_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nevrik::protocol {

// A pass that does not parse or check, its server name included; pass.h
// uses it too, and includes this header for it.
inline constexpr Sentinel ErrBadPass{"bad pass"};
inline constexpr std::string_view kBadServerNameWords =
    "the server's name is its host, lowercase, with a port only when that is neither 80 nor 443";

// The server name of a URL's host (with its port, when it has one).  A text
// that is no host name comes back for CheckServerName to refuse.
std::string ServerName(std::string_view host);

// A host name of dot-separated labels (a-z 0-9 -, at most 253 bytes) or an
// IPv6 address in brackets, optionally ":" and a port that is neither 80
// nor 443; else ErrBadPass with words.
Error CheckServerName(std::string_view name);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_SERVERNAME_H_
