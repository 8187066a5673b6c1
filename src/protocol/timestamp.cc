#include "protocol/timestamp.h"

#include <limits>
#include <optional>

#include "base/timefmt.h"

namespace nevrik::protocol {

Result<int64_t> ParseUnixTime(std::string_view text) {
  std::optional<int64_t> seconds = ParseUTC(text);
  if (!seconds || FormatUnixUTC(*seconds) != text) return ErrBadTime;
  return *seconds;
}

Result<Time> ParseTime(std::string_view text) {
  Result<int64_t> seconds = ParseUnixTime(text);
  if (!seconds) return seconds.error();
  return SaturatingFromUnixSeconds(*seconds);
}

Time SaturatingFromUnixSeconds(int64_t seconds) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) return Time::max();
  if (seconds < -kLimit) return Time::min();
  return FromUnixSeconds(seconds);
}

std::string FormatTime(Time t) { return FormatUTC(t); }

}  // namespace nevrik::protocol
