// The one time-stamp form of every statement, record and envelope:
// "YYYY-MM-DDTHH:MM:SSZ", UTC, whole seconds, years 0000 to 9999.
#ifndef NEVRIK_PROTOCOL_TIMESTAMP_H_
#define NEVRIK_PROTOCOL_TIMESTAMP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::protocol {

inline constexpr Sentinel ErrBadTime{"not a UTC timestamp to the second, YYYY-MM-DDTHH:MM:SSZ"};

// Accepts a text only when it is in that form and writing the time back
// gives exactly the same text; else ErrBadTime.  Time ends in 1677 and 2262:
// stamps beyond read as Time::min() or Time::max() (order is kept);
// ParseUnixTime gives every stamp's exact second.
Result<Time> ParseTime(std::string_view text);
Result<int64_t> ParseUnixTime(std::string_view text);

// The time in that form, the fraction of a second dropped.
std::string FormatTime(Time t);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_TIMESTAMP_H_
