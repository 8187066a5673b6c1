#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/cafile.h"

// A CA file that reads gives certificates whose PEM reads again to the
// same pool.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ca = nevrik::client::ParseCAFile("ca.pem", text);
  if (!ca.ok()) return 0;
  if (ca->count == 0) std::abort();
  auto again = nevrik::client::ParseCAFile("ca.pem", ca->pem);
  if (!again.ok() || again->pem != ca->pem || again->count != ca->count) std::abort();
  return 0;
}
