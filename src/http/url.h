// The one reading of a URL that the transport sends to.
//
// libcurl reads URLs leniently (127.1 becomes 127.0.0.1, 0x7f.1 too, and an
// international name is converted), so a rule checked on another reading of
// the text could pass for one host and reach another.  Every request is
// therefore parsed here, strictly, and sent as the URL rebuilt from this
// reading: the host checked is the host reached.
//
// Accepted: scheme "://" host [":" port] [path] ["?" query], where
//   - the scheme is letters, digits, "+", "-", "." (first a letter), lowered;
//   - the host is a name of letters, digits, "-" and "_" in dot-separated
//     labels whose last label is not a number, an IPv4 address in dotted
//     decimal (four parts, no leading zeros), or an IPv6 address in brackets
//     without a zone;
//   - the port is 1 to 5 digits of a value from 1 to 65535;
//   - path and query hold RFC 3986 characters and %XX escapes only.
// Refused: user information, fragments, empty hosts and labels, blanks,
// control and non-ASCII bytes.
#ifndef NEVRIK_HTTP_URL_H_
#define NEVRIK_HTTP_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nevrik::http {

inline constexpr Sentinel ErrBadUrl{"not a URL this client reads"};

enum class HostKind { kName, kIPv4, kIPv6 };

struct Url {
  std::string scheme;        // lowered
  std::string host;          // as written, without brackets
  HostKind host_kind = HostKind::kName;
  std::string port;          // the digits as written; empty when none
  uint16_t port_number = 0;  // its value; 0 when none
  std::string path;          // from the first "/" up to "?"; may be empty
  bool has_query = false;
  std::string query;         // after the "?"

  // The host (bracketed when IPv6) and ":" port when one was written.
  std::string Authority() const;
  // The URL as it is sent.
  std::string String() const;
};

// ErrBadUrl with words naming the fault.
Result<Url> ParseUrl(std::string_view text);

// "localhost" in any case, an IPv4 address in 127.0.0.0/8, or the IPv6
// loopback (also in its IPv4-mapped form): hosts that a proxy never carries.
bool IsLoopbackHost(const Url& url);

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_URL_H_
