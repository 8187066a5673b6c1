// The program's own duration syntax, for long durations (prekey and
// certificate lifetimes, the time a key stays in the agent): numbers, each
// with a unit s, m, h, d or w, added together, as in 2d2h or 90m; a number
// at the end with no unit is seconds.  The shorter durations of recv use
// the common syntax (ParseDuration in base/timefmt.h) instead.
#ifndef NEVRIK_CLI_DURATION_H_
#define NEVRIK_CLI_DURATION_H_

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::cli {

// The longest duration parseTime takes: 2^31 - 1 seconds.
inline constexpr int64_t kMaxTimeSeconds = 2147483647;

inline constexpr Sentinel ErrNoTime{"no time"};
inline constexpr Sentinel ErrTimeTooLong{"longer than any prekey lifetime"};

// Whole seconds (a fraction of a second is dropped).  Units are matched
// without regard to case; the second, written or implied, is the unit of at
// most one term, and only it takes a number with a point (1.5, .5; not 5.).
// Fails with ErrNoTime, or ErrTimeTooLong above kMaxTimeSeconds; the words
// quote the text's first 40 characters.
Result<Duration> parseTime(std::string_view text);

// Days, hours, minutes and seconds, each only when above zero ("6d22h",
// "1m30s"); "0s" for a duration under one second.  What is left under a
// second is dropped.
std::string formatTime(Duration d);

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_DURATION_H_
