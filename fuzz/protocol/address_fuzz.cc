/*
 * Any text the address parser accepts must be exactly what the parsed address prints; rejected
 * text passes.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = nevrik::protocol::ParseAddress(text);
  if (addr.ok() && addr->String() != text) std::abort();  // one spelling per address
  return 0;
}
