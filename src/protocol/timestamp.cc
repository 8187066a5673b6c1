/*
 * Reads and writes the timestamp form, with ParseTime built on ParseUnixTime so both accept the
 * same texts.
 */
#include "protocol/timestamp.h"

#include <optional>

#include "base/timefmt.h"

namespace nevrik::protocol {

Result<int64_t> ParseUnixTime(std::string_view text) {
  std::optional<int64_t> seconds = ParseUTC(text);
  // Writing the second back refuses any other spelling of the same moment.
  if (!seconds || FormatUnixUTC(*seconds) != text) return ErrBadTime;
  return *seconds;
}

Result<Time> ParseTime(std::string_view text) {
  Result<int64_t> seconds = ParseUnixTime(text);
  if (!seconds.ok()) return seconds.error();
  return FromUnixSeconds(*seconds);
}

std::string FormatTime(Time t) { return FormatUTC(t); }

}  // namespace nevrik::protocol
