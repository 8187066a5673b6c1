#include "base/clock.h"

#include <gtest/gtest.h>

namespace nevrik {
namespace {

TEST(Clock, FarDatesSaturateInOrder) {
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(784111777)), 784111777);
  EXPECT_EQ(FromUnixSeconds(253402300799), Time::max());  // 9999-12-31T23:59:59Z
  EXPECT_EQ(FromUnixSeconds(-62167219200), Time::min());  // 0000-01-01T00:00:00Z
  FakeClock clock(FromUnixSeconds(100));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(UnixSeconds(clock.Now()), 105);
}

// A time-out near the largest duration a flag takes, added to a clock's
// reading, is held at the far end rather than wrapped into the past.
TEST(Clock, AddSaturatingHoldsAtTheEnds) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  // A fixed reading a day after boot: the sum wraps only where the clock
  // has run longer than the headroom the largest duration leaves (about 47
  // minutes), which a machine just booted has not.
  const std::chrono::steady_clock::time_point up(hours(24));
  EXPECT_EQ(AddSaturating(up, nanoseconds(hours(2562047))), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(AddSaturating(up, nanoseconds(hours(1))), up + hours(1));
  EXPECT_EQ(AddSaturating(Time::min() + hours(1), -nanoseconds(hours(2))), Time::min());
  EXPECT_EQ(AddSaturating(Duration::max(), Duration::max()), Duration::max());
  EXPECT_EQ(AddSaturating(Duration(5), Duration(-7)), Duration(-2));
}

}  // namespace
}  // namespace nevrik
