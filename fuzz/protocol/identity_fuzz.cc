#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto id = nevrik::protocol::ParseIdentity(doc);
  if (!id.ok()) return 0;
  // A document that parses is the one IdentityOf writes for its key.
  auto again = nevrik::protocol::IdentityOf(id->PublicKey());
  if (!again.ok() || again->Document() != doc || again->Address() != id->Address()) std::abort();
  return 0;
}
