// The shell-style matcher on any pattern and name: no crash, no blow-up
// (the time is bounded by the product of the two lengths), and a pattern
// that parses never fails to match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte splits the input into pattern and name.
  if (size == 0) return 0;
  const size_t cut = size > 1 ? data[0] % size : 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view pattern = rest.substr(0, cut > rest.size() ? rest.size() : cut);
  std::string_view name = rest.substr(pattern.size());
  const bool valid = nevrik::client::checkPattern(pattern).ok();
  nevrik::Result<bool> got = nevrik::client::matchName(pattern, name);
  if (got.ok() != valid) std::abort();
  // A pattern of literal characters alone matches exactly itself.
  if (pattern.find_first_of("*?[\\") == std::string_view::npos && got.ok() && *got != (pattern == name)) std::abort();
  return 0;
}
