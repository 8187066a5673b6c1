// Outside text through the base helpers: nothing may crash, and what decodes
// must encode back to the same text (one spelling per value).
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "base/text.h"
#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using nevrik::Base64;
  for (Base64 form : {Base64::kStd, Base64::kStdRaw, Base64::kUrl, Base64::kUrlRaw}) {
    if (auto bytes = nevrik::Base64Decode(text, form)) {
      if (nevrik::Base64Encode(*bytes, form) != text) std::abort();
    }
  }
  std::string quoted = nevrik::QuotePrefix(text, 40);
  if (!nevrik::ValidUTF8(quoted)) std::abort();
  if (auto t = nevrik::ParseUTC(text)) {
    if (nevrik::FormatUnixUTC(*t) != text) std::abort();
  }
  return 0;
}
