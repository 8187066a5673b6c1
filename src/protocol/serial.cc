#include "protocol/serial.h"

#include <algorithm>

namespace nevrik::protocol {

std::optional<uint64_t> ParseSerial(std::string_view text) {
  if (text.empty() || text.size() > 16 || text[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > kMaxSerial) return std::nullopt;
  return v;
}

uint64_t SerialAt(uint64_t previous, Time now) {
  int64_t seconds = std::max<int64_t>(UnixSeconds(now), 0);
  uint64_t next = previous >= kMaxSerial ? kMaxSerial : previous + 1;
  return std::min(std::max(static_cast<uint64_t>(seconds), next), kMaxSerial);
}

}  // namespace nevrik::protocol
