#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

// A URL that reads is sent exactly as written (the scheme lowered), holds
// only printable ASCII, and reads again to the same parts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = nevrik::http::ParseUrl(text);
  if (!url.ok()) return 0;
  std::string sent = url->String();
  if (sent.size() != text.size() || sent.substr(url->scheme.size()) != text.substr(url->scheme.size()))
    std::abort();
  for (char c : sent)
    if (c <= ' ' || c > '~') std::abort();
  auto again = nevrik::http::ParseUrl(sent);
  if (!again.ok() || again->String() != sent || again->host != url->host || again->host_kind != url->host_kind ||
      again->port_number != url->port_number || again->path != url->path || again->query != url->query)
    std::abort();
  if (url->host.empty()) std::abort();
  return 0;
}
