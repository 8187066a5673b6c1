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

}  // namespace
}  // namespace nevrik
