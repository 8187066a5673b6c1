#include "base/decimal.h"

namespace nevrik {

std::optional<uint64_t> ConsumeDecimal(std::string_view* in, uint64_t max) {
  std::string_view s = *in;
  size_t n = 0;
  uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    const uint64_t d = static_cast<uint64_t>(s[n] - '0');
    if (n == 1 && s[0] == '0') return std::nullopt;  // leading zero
    // v * 10 + d <= max, without overflow: d <= max first, so that max - d
    // does not wrap, then v <= (max - d) / 10.
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++n;
  }
  if (n == 0) return std::nullopt;
  in->remove_prefix(n);
  return v;
}

std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  std::optional<uint64_t> v = ConsumeDecimal(&text, max);
  if (!v || !text.empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max) {
  size_t zeros = 0;
  while (zeros + 1 < text.size() && text[zeros] == '0') ++zeros;
  return ParseDecimal(text.substr(zeros), max);
}

}  // namespace nevrik
