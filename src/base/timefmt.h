// Time stamps and durations in the forms the program prints.
#ifndef NEVRIK_BASE_TIMEFMT_H_
#define NEVRIK_BASE_TIMEFMT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik {

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
struct CivilDate {
  int64_t year;
  unsigned month, day;
};
CivilDate CivilFromDays(int64_t days);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (the fraction is dropped).
// Years outside 0000..9999 are written with as many digits as they need.
std::string FormatUTC(Time t);
std::string FormatUnixUTC(int64_t unix_seconds);
// Exactly that form, with a real date and time (no leap second); else nullopt.
std::optional<int64_t> ParseUTC(std::string_view text);

// The common text form of a duration: "1h0m0s", "1m30s", "1.5s", "500ms",
// "1µs", "0s"; hours are the largest unit.
std::string FormatDuration(Duration d);

inline constexpr Sentinel ErrBadDuration{"no duration"};

// The common text form read back, by the rules of Go's time.ParseDuration:
// an optional sign, then one or more decimal numbers (a fraction allowed),
// each with a unit of "ns", "us" ("µs", "μs"), "ms", "s", "m" or "h", added
// up; "0" alone needs no unit.  A fraction below a nanosecond is dropped.
// Beyond the range of Duration, or anything else: ErrBadDuration, whose
// words quote the text (its first 40 characters).
Result<Duration> ParseDuration(std::string_view text);

}  // namespace nevrik

#endif  // NEVRIK_BASE_TIMEFMT_H_
