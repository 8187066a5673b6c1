/*
 * Reads serials from text and picks the next one from the clock and the previous serial.
 */
#include "protocol/serial.h"

#include <algorithm>

#include "base/decimal.h"

namespace nevrik::protocol {

std::optional<uint64_t> ParseSerial(std::string_view text) {
  // A serial starts at 1: the canonical "0" is refused.
  std::optional<uint64_t> v = ParseDecimal(text, kMaxSerial);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

uint64_t SerialAt(uint64_t previous, Time now) {
  // Clamped before the cast below, which would turn a negative time into a huge serial.
  int64_t seconds = std::max<int64_t>(UnixSeconds(now), 0);
  // Compared before adding, so previous + 1 cannot wrap to 0.
  uint64_t next = previous >= kMaxSerial ? kMaxSerial : previous + 1;
  return std::min(std::max(static_cast<uint64_t>(seconds), next), kMaxSerial);
}

}  // namespace nevrik::protocol
