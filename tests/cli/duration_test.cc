/*
 * Checks parseTime and formatTime against tables of literal texts and durations. The parsing tests
 * fix which texts are taken and for how many whole seconds, which of two errors a refused one
 * carries (ErrNoTime for its shape, ErrTimeTooLong for its size), and the exact wording of both.
 * The last test fixes what formatTime writes and sends some values through both functions, so a
 * change to the syntax on one side shows up on the other.
 */
#include "cli/duration.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nevrik::cli {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(ParseTime, Takes) {
  // A last number without a unit counts as seconds, so 1h30 is 3600 + 30 = 3630, not an hour and a
  // half. Units add up in whatever order they come, in either case, and a day may repeat. A
  // fraction is cut, not rounded: 0.9s is 0 and 1m1.5 is 61.
  const std::pair<const char*, int64_t> cases[] = {
      {"2d2h", 50 * 3600},  {"90m", 5400},      {"90", 90},         {"1h30", 3630},
      {"2D", 2 * 86400},    {"1d1d", 2 * 86400}, {"1.5", 1},        {"1m0.5s", 60},
      {"0", 0},             {".5", 0},          {"1w", 604800},     {"1W2d3H4M5S", 604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
      {"007", 7},           {"30s1h", 3630},    {"2147483647", 2147483647}, {"24855d", 24855LL * 86400},
      {"0.9s", 0}, {"1m1.5", 61},
  };
  for (const auto& [text, want] : cases) {
    Result<Duration> d = parseTime(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().message();
    EXPECT_EQ(*d, seconds(want)) << text;
  }
}

TEST(ParseTime, Refuses) {
  // Only seconds may have a fraction, and its point needs a digit after it. Seconds may be given
  // once, with or without their unit, so 1s1s and 5s5 are refused although 1d1d is taken.
  const char* no_time[] = {"", "h", "2x", "2 d", "-1d", "+1d", "1.5h", "5.", "1s1s", "5s5", "1e3",
                           ".", "1..5", "1.2.3", "s", "1d ", " 1d", "1ms", "1\xC3\xA9", "5.s"};
  for (const char* text : no_time) {
    Result<Duration> d = parseTime(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_TRUE(Is(d.error(), ErrNoTime)) << text;
    EXPECT_FALSE(Is(d.error(), ErrTimeTooLong)) << text;
  }
  // The bound is 2147483647 seconds: 24855 days are 2147472000 and fit, 24856 are 2147558400 and
  // don't. The fraction counts here although it would be cut from the result, and 400 digits must
  // not wrap round into a small number.
  const std::string too_long[] = {"2147483648", "24856d", "2147483647.001", std::string(400, '9'),
                                  std::string(400, '9') + "w"};
  for (const std::string& text : too_long) {
    Result<Duration> d = parseTime(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_TRUE(Is(d.error(), ErrTimeTooLong)) << text;
  }
  // The whole text's shape is checked before the bound.
  EXPECT_TRUE(Is(parseTime("2147483648m1.5m").error(), ErrNoTime));
}

TEST(ParseTime, WordsQuoteTheFirst40Characters) {
  EXPECT_EQ(parseTime("2x").error().message(),
            "\"2x\" is no time: one is numbers, each with its unit (s, m, h, d or w), as in 2d1h");
  EXPECT_EQ(parseTime("").error().message(),
            "\"\" is no time: one is numbers, each with its unit (s, m, h, d or w), as in 2d1h");
  EXPECT_EQ(parseTime("24856d").error().message(), "\"24856d\" is longer than any prekey lifetime");
  // 42 characters, of which the message keeps the 39 ones and the x, with no mark where it was
  // cut.
  const std::string long_text = std::string(39, '1') + "xyz";
  EXPECT_EQ(parseTime(long_text).error().message(), "\"" + std::string(39, '1') +
                                                        "x\" is no time: one is numbers, each with its unit (s, m, "
                                                        "h, d or w), as in 2d1h");
  const std::string long_number = std::string(45, '9');
  EXPECT_EQ(parseTime(long_number).error().message(),
            "\"" + std::string(40, '9') + "\" is longer than any prekey lifetime");
  // Quote, backslash and newline each become two characters, so the quoted text is 1 + 6 + 2 + 1 =
  // 10 long.
  EXPECT_EQ(parseTime("\"\\\n1x").error().message().substr(0, 10), R"("\"\\\n1x")");
}

TEST(FormatTime, Writes) {
  // Units that are zero are left out, weeks are never used, and anything below one second,
  // negatives included, is 0s.
  const std::pair<Duration, const char*> cases[] = {
      {hours(166), "6d22h"},
      {hours(50), "2d2h"},
      {hours(8 * 24), "8d"},
      {hours(6), "6h"},
      {seconds(90), "1m30s"},
      {seconds(86401), "1d1s"},
      {std::chrono::milliseconds(500), "0s"},
      {std::chrono::milliseconds(1500), "1s"},
      {seconds(-5), "0s"},
      {Duration::min(), "0s"},
      {seconds(0), "0s"},
      {Duration::max(), "106751d23h47m16s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatTime(d), want);
  // What formatTime writes, parseTime reads back.
  for (int64_t s : {1, 59, 61, 3599, 86399, 86400 * 8 + 1, 2147483647}) {
    // This holds for whole seconds up to parseTime's bound: 2147483647 goes out as 24855d3h14m7s
    // and must come back exact.
    Result<Duration> back = parseTime(formatTime(seconds(s)));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, seconds(s));
  }
}

}  // namespace
}  // namespace nevrik::cli
