// The kept-line reader on any bytes: a line is accepted only when writing
// its envelope gives back the same bytes, and escaping is idempotent and
// leaves no unseen rune behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/kept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = nevrik::client::escapeUnseen(text);
  if (nevrik::client::escapeUnseen(once) != once) std::abort();
  // The recipient is the address of all zeros: a fuzzer can write it.
  std::optional<nevrik::client::KeptLine> kept = nevrik::client::keptLine(text, nevrik::protocol::Address());
  if (kept) {
    nevrik::Result<std::string> again = nevrik::client::keptLineOf(kept->Env);
    if (!again.ok() || *again != text || kept->Line != text) std::abort();
  }
  return 0;
}
