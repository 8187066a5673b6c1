#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/pass.h"
#include "protocol/servername.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pass = ParsePass(text); pass.ok()) {
    // What it writes reads back (when the written form, which quotes every
    // value, still fits the bound).
    std::string written = pass->Authorization();
    auto again = ParsePass(written);
    if (written.size() <= kMaxPassSize &&
        (!again.ok() || again->address() != pass->address() || again->not_after_unix() != pass->not_after_unix())) {
      std::abort();
    }
  }
  // A name that passes the check is its own server name.
  if (CheckServerName(text).ok() && ServerName(text) != text) std::abort();
  return 0;
}
