#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/headers.h"

// Lines split after each LF, fed as libcurl hands them over: whatever is
// taken has token names and values free of CR, LF and NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  nevrik::http::HeaderCollector c;
  while (!in.empty()) {
    size_t end = in.find('\n');
    end = end == std::string_view::npos ? in.size() : end + 1;
    if (!c.Line(in.substr(0, end)).ok()) break;
    in.remove_prefix(end);
  }
  for (const auto& [name, value] : c.headers().fields()) {
    if (!nevrik::http::IsToken(name)) std::abort();
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
  }
  if (c.complete() && (c.status() < 200 || c.status() > 999)) std::abort();
  return 0;
}
