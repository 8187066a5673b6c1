/*
 * Brings a URL's host to the one spelling of a server name, and checks that a name is in that
 * spelling. ServerName has no failure of its own: text it cannot normalise comes back lowered, for
 * CheckServerName to refuse. Both find the port by the same rule, at the last colon that no
 * closing bracket follows.
 */
#include "protocol/servername.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "base/decimal.h"
#include "base/text.h"

namespace nevrik::protocol {

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label is a leading, trailing or doubled dot, so "example.org." is refused.
    if (label.empty() || label.size() > 63) return false;
    if (!IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsLowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsBracketedIPv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  std::string inner(host.substr(1, host.size() - 2));
  if (inner.size() > 45) return false;
  for (char c : inner) {
    // Refuses upper-case hex, which inet_pton would take as a second spelling, and a NUL byte, at
    // which c_str() would appear to end.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    if (!ok) return false;
  }
  in6_addr addr;
  return inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
}

// A port of 1 to 65535 in decimal without leading zero.
bool ParsePort(std::string_view text, uint32_t* port) {
  std::optional<uint64_t> v = ParseDecimal(text, 65535);
  if (!v || *v == 0) return false;
  *port = static_cast<uint32_t>(*v);
  return true;
}

}  // namespace

std::string ServerName(std::string_view host) {
  std::string name = AsciiLowered(host);
  size_t colon = name.rfind(':');
  size_t bracket = name.rfind(']');
  // A colon before the last bracket belongs to the IPv6 address: "[::1]" has no port, "[::1]:8080"
  // has one.
  if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) return name;
  // An empty port, as in "host:", goes together with its colon.
  if (colon + 1 == name.size()) return name.substr(0, colon);
  // Leading zeros are taken here: the name is normalised to its one
  // spelling, which the check below then requires.
  std::optional<uint64_t> port = ParseDigits(std::string_view(name).substr(colon + 1), 65535);
  if (!port) return name;
  if (*port == 80 || *port == 443) return name.substr(0, colon);
  // "host:08080" becomes "host:8080", while "host:0443" has already lost its port above.
  return name.substr(0, colon + 1) + std::to_string(*port);
}

Error CheckServerName(std::string_view name) {
  std::string_view host = name;
  size_t colon = name.rfind(':');
  size_t bracket = name.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || bracket < colon)) {
    uint32_t port = 0;
    // A default port is refused, not dropped, so that "host:443" and "host" are not both names of
    // one server.
    if (!ParsePort(name.substr(colon + 1), &port) || port == 80 || port == 443) {
      return WithWords(ErrBadPass, kBadServerNameWords);
    }
    host = name.substr(0, colon);
  }
  if (!IsHostName(host) && !IsBracketedIPv6(host)) return WithWords(ErrBadPass, kBadServerNameWords);
  return {};
}

}  // namespace nevrik::protocol
