/*
 * Tests ParseDuration on text it must take, text it must refuse, and text that FormatDuration
 * wrote. Accepted values are compared as nanosecond counts up to both ends of the range, and
 * refusals must carry ErrBadDuration.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace nevrik {
namespace {

TEST(ParseDuration, Takes) {
  using namespace std::chrono_literals;
  // Nineteen threes of an hour fall just short of 1200 s, yet that row expects the full
  // 1200000000000 ns, so cutting the exact product down to whole nanoseconds would fail it.
  const std::pair<const char*, Duration> cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"15m", 15min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1h", 2h},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"7ns", 7ns},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"0.3333333333333333333h", 1200000000000ns},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036.854775807s", Duration::max()},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-2562047h47m16.854775808s", Duration::min()},
      {"1.00000000000000000000000000000000000001s", 1s},
  };
  for (const auto& [text, want] : cases) {
    Result<Duration> d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().message();
    EXPECT_EQ(d->count(), want.count()) << text;
  }
}

TEST(ParseDuration, Refuses) {
  // 9223372036854775808ns is refused here but taken with a minus sign in the table above, as the
  // negative side reaches one further. 5000000h is 1.8e19 ns, past the limit of about 9.22e18, and
  // the 1h after it must not hide that.
  const char* cases[] = {"",       "+",      "-",        "1",        "10",      "s",   ".s",  "-.s",
                         ".",      "1d",     "1S",       "1 s",      "1s ",     " 1s", "1e3s", "1.2.3s",
                         "1sm",    "--1s",   "+-1s",     "1H",       "1\xC2s",  "x1s",
                         "9223372036854775808ns", "9223372036.854775808s", "-9223372036854775809ns",
                         "2562048h", "3000000h", "99999999999999999999h", "5000000h1h"};
  for (const char* text : cases) {
    Result<Duration> d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_TRUE(Is(d.error(), ErrBadDuration)) << text;
  }
  EXPECT_EQ(ParseDuration("1x").error().message(),
            "\"1x\" is no duration: one is numbers, each with its unit (ns, us, ms, s, m or h), as in 1h30m");
}

TEST(ParseDuration, ReadsWhatFormatDurationWrites) {
  using namespace std::chrono_literals;
  // FormatDuration writes 1us with the micro sign, so the round trip needs the parser to take that
  // spelling too.
  const Duration cases[] = {Duration(1), Duration(999), 1us, 1500us, 1s, 61s, 1h + 1ns, -3h, Duration::max(), Duration::min() + 1ns};
  for (Duration d : cases) {
    Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << FormatDuration(d);
    EXPECT_EQ(*back, d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace nevrik
