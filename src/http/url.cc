/*
 * Cuts a URL into scheme, host, port, path and query, refusing it at the first piece that breaks a
 * rule, and joins the pieces again for sending. ParseUrl works from left to right: the first ":"
 * ends the scheme, the first of "/", "?" and "#" ends the authority. A bracketed host is judged by
 * inet_pton, others by IsDottedQuad and then CheckName. The kind found there decides how Authority
 * writes the host and how IsLoopbackHost tests it, so host and host_kind must change together.
 */
#include "http/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace nevrik::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error Bad(std::string_view words) { return WithWords(ErrBadUrl, words); }

// RFC 3986 pchar without "%": unreserved, sub-delims, ":" and "@".
bool IsPathByte(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  // strchr also finds the terminating zero of its list, so a zero byte in the URL would pass
  // without the second test.
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

// Path and query bytes, "%" followed by two hex digits.
bool CheckEscaped(std::string_view s, bool query) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" at the end gives i + 2 == s.size() and fails, "%41"
      // passes.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!(IsPathByte(c) || (query && c == '?'))) {
      return false;
    }
  }
  return true;
}

// Four decimal parts of 0 to 255, no leading zeros.
bool IsDottedQuad(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    // At most four digits are taken, so value cannot overflow, and the fourth is enough to refuse
    // the part.
    unsigned value = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 4) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    size_t len = i - start;
    // "0" passes but "010" does not, as some readers take a leading zero for octal and would reach
    // another address.
    if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return false;
    parts++;
    // The text may end only after a part: "1.2.3." goes round once more and fails on an empty one.
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    i++;
  }
  return parts == 4;
}

// A label that a lenient reader could take as a number: decimal digits, or
// "0x" and hex digits.
bool IsNumberLabel(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2))
      if (!IsHex(c)) return false;
    return true;
  }
  for (char c : label)
    if (!IsDigit(c)) return false;
  return true;
}

Error CheckName(std::string_view host) {
  if (host.size() > 253) return Bad("the host name is longer than 253 bytes");
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A trailing dot leaves an empty last label, so "example.com." is refused here.
    if (label.empty()) return Bad("the host has an empty label");
    if (label.size() > 63) return Bad("a label of the host is longer than 63 bytes");
    for (char c : label)
      if (!(IsAlpha(c) || IsDigit(c) || c == '-' || c == '_'))
        return Bad("the host holds a byte that is not a letter, digit, \"-\" or \"_\"");
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (IsNumberLabel(last)) return Bad("the host ends in a number but is not a dotted IPv4 address");
  return {};
}

}  // namespace

std::string Url::Authority() const {
  std::string out = host_kind == HostKind::kIPv6 ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::String() const {
  std::string out = scheme + "://" + Authority() + path;
  // The flag, not the length of query, decides: "/a?" keeps its "?".
  if (has_query) out += "?" + query;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Bad("it has no scheme");
  std::string_view scheme = text.substr(0, colon);
  if (!IsAlpha(scheme[0])) return Bad("the scheme does not begin with a letter");
  for (char c : scheme) {
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'))
      return Bad("the scheme holds a byte it may not");
    url.scheme += AsciiLower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Bad("it has no \"//\" and host");
  rest.remove_prefix(2);

  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Bad("it carries user information");

  std::string_view host_port = authority;
  std::string_view port;
  // An IPv6 address holds colons itself, so its end is found by "]" before a port is looked for.
  if (!host_port.empty() && host_port[0] == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return Bad("an IPv6 host has no \"]\"");
    std::string_view inner = host_port.substr(1, close - 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Bad("the IPv6 host is followed by something other than a port");
      port = after.substr(1);
      if (port.empty()) return Bad("the port is empty");
    }
    // The byte list also keeps out a zone's "%" and a zero byte, at which inet_pton would stop
    // reading copy and overlook the rest.
    if (inner.empty() || inner.size() > 45 || inner.find_first_not_of("0123456789abcdefABCDEF:.") !=
                                                    std::string_view::npos)
      return Bad("the bracketed host is not an IPv6 address");
    std::string copy(inner);
    in6_addr addr;
    if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return Bad("the bracketed host is not an IPv6 address");
    url.host = copy;
    url.host_kind = HostKind::kIPv6;
  } else {
    // An IPv6 address without brackets fails through this cut: "fe80::1" gives the port ":1",
    // which is not all digits.
    size_t c = host_port.find(':');
    std::string_view host = host_port.substr(0, c);
    if (c != std::string_view::npos) {
      port = host_port.substr(c + 1);
      if (port.empty()) return Bad("the port is empty");
    }
    if (host.empty()) return Bad("the host is empty");
    bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (numeric && IsDottedQuad(host)) {
      url.host_kind = HostKind::kIPv4;
    } else if (Error e = CheckName(host); !e.ok()) {
      return e;
    }
    url.host = std::string(host);
  }
  if (!port.empty()) {
    // Five digits keep value below 100000. Leading zeros pass: "00080" gives port_number 80, while
    // port keeps the digits as written.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return Bad("the port is not a number of at most five digits");
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535) return Bad("the port is not between 1 and 65535");
    url.port = std::string(port);
    url.port_number = static_cast<uint16_t>(value);
  }

  if (!tail.empty() && tail[0] == '#') return Bad("it carries a fragment");
  if (tail.find('#') != std::string_view::npos) return Bad("it carries a fragment");
  // Later question marks belong to the query: "/a?b?c" has the path "/a" and the query "b?c".
  size_t q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  if (!CheckEscaped(path, false)) return Bad("the path holds a byte that is not sent as it is");
  url.path = std::string(path);
  if (q != std::string_view::npos) {
    std::string_view query = tail.substr(q + 1);
    if (!CheckEscaped(query, true)) return Bad("the query holds a byte that is not sent as it is");
    url.has_query = true;
    url.query = std::string(query);
  }
  return url;
}

bool IsLoopbackHost(const Url& url) {
  switch (url.host_kind) {
    case HostKind::kName: {
      if (url.host.size() != 9) return false;
      std::string lowered;
      for (char c : url.host) lowered += AsciiLower(c);
      return lowered == "localhost";
    }
    case HostKind::kIPv4:
      // A prefix is enough, since ParseUrl sets this kind only for four decimal parts;
      // "127.example" is a kName.
      return url.host.starts_with("127.");
    case HostKind::kIPv6: {
      in6_addr addr;
      // One address has many spellings, such as "::1" and "0:0:0:0:0:0:0:1", so the bytes are
      // compared and not the text.
      if (inet_pton(AF_INET6, url.host.c_str(), &addr) != 1) return false;
      static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(addr.s6_addr, kLoopback, 16) == 0) return true;
      return std::memcmp(addr.s6_addr, kMapped, 12) == 0 && addr.s6_addr[12] == 127;
    }
  }
  return false;
}

}  // namespace nevrik::http
