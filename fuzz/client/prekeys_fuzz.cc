// The readers of what the mailbox keeps of its prekeys that the state
// records' target does not cover, on any bytes: the held renewal failure,
// the decimal values and the key files.  The first byte picks the reader.  Whatever reads must write back to a text
// that reads the same, and nothing may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "age/identityfile.h"
#include "client/prekeys.h"
#include "client/rekey.h"
#include "json/record.h"

using namespace nevrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      client::RenewFailure f;
      if (json::Unmarshal(text, &f).ok()) {
        client::RenewFailure again;
        if (!json::Unmarshal(json::Marshal(f), &again).ok() || json::Marshal(again) != json::Marshal(f)) std::abort();
      }
      break;
    }
    case 1: {
      Result<uint64_t> n = client::decimal(std::string(text), "serial");
      if (n.ok() && std::to_string(*n) != text) std::abort();
      break;
    }
    case 2: {
      Result<std::vector<age::FileIdentity>> ids = age::ParseIdentities(text);
      if (ids.ok()) {
        if (ids->empty()) std::abort();
        for (const age::FileIdentity& id : *ids) {
          if (const age::HybridIdentity* h = id.hybrid()) {
            crypto::SecretBuffer s = h->String();
            if (!age::HybridIdentity::Parse(AsText(s.span())).ok()) std::abort();
          }
        }
      }
      break;
    }
  }
  return 0;
}
