// The receiving side's readers on any bytes: the partial-download record
// is taken only in its one written form, the list tag's weak comparison
// is an equivalence on well-formed tags, and a refusal record's reason is
// shown only when printing it could hide nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "client/kept.h"
#include "client/partial.h"
#include "client/recv.h"
#include "json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik::client;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<PartialRecord> r = parsePartialRecord(text)) {
    if (r->id + " " + std::to_string(r->count) != text || r->count > kMaxCiphertext) std::abort();
  }

  const bool tag = wellFormedTag(text);
  if (sameTag(text, text) != tag) std::abort();
  if (tag && !text.starts_with("W/") && !sameTag("W/" + std::string(text), text)) std::abort();
  const size_t half = text.size() / 2;
  if (sameTag(text.substr(0, half), text.substr(half)) != sameTag(text.substr(half), text.substr(0, half))) {
    std::abort();
  }

  refusedRecord rec;
  if (nevrik::json::Unmarshal(text, &rec).ok() && printableReason(rec.Reason)) {
    if (!nevrik::ValidUTF8(rec.Reason) || escapeUnseen(rec.Reason) != rec.Reason || rec.Reason.size() > 500) {
      std::abort();
    }
  }
  return 0;
}
