/*
 * Pins down the strict timestamp and serial formats, and how the next serial is chosen from the
 * previous one and the clock without passing the maximum.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/serial.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {
namespace {

TEST(TimestampTest, Parse) {
  Result<Time> t = ParseTime("2025-01-01T00:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(UnixSeconds(*t), 1735689600);
  EXPECT_EQ(FormatTime(*t), "2025-01-01T00:00:00Z");
  // Stamps past what Time holds keep their order, and their exact second.
  EXPECT_EQ(*ParseTime("0000-01-01T00:00:00Z"), Time::min());
  // ParseTime clamps a stamp outside its range to the nearest end, while ParseUnixTime below
  // returns the exact second.
  EXPECT_EQ(*ParseTime("9999-12-31T23:59:59Z"), Time::max());
  EXPECT_EQ(*ParseUnixTime("9999-12-31T23:59:59Z"), 253402300799);
  EXPECT_EQ(*ParseUnixTime("0000-01-01T00:00:00Z"), -62167219200);
  EXPECT_TRUE(ParseTime("2024-02-29T12:00:00Z").ok());
  for (const char* bad : {"2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00+00:00", "2025-1-01T00:00:00Z",
                          "2025-01-01t00:00:00Z", "2025-01-01T00:00:00z", "2025-02-29T00:00:00Z",
                          "2025-01-01T24:00:00Z", "2025-01-01T00:00:60Z", "10000-01-01T00:00:00Z",
                          "-001-01-01T00:00:00Z", " 2025-01-01T00:00:00Z", ""}) {
    Result<Time> r = ParseTime(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBadTime));
  }
}

TEST(SerialTest, Parse) {
  EXPECT_EQ(ParseSerial("1"), 1u);
  EXPECT_EQ(ParseSerial("9007199254740991"), kMaxSerial);
  // 9007199254740992 is one above kMaxSerial, which is 2^53 - 1.
  for (const char* bad : {"", "0", "00", "01", "+5", "-5", "9007199254740992", "12345678901234567", "1 ", "1a"}) {
    EXPECT_FALSE(ParseSerial(bad).has_value()) << bad;
  }
}

TEST(SerialTest, At) {
  // The result is the larger of the previous serial plus one and the clock's seconds: 5 and 3 give
  // 6, while in the next line the clock wins.
  EXPECT_EQ(SerialAt(5, FromUnixSeconds(3)), 6u);
  EXPECT_EQ(SerialAt(5, FromUnixSeconds(1735689600)), 1735689600u);
  EXPECT_EQ(SerialAt(0, FromUnixSeconds(-100)), 1u);
  // Never above the largest serial, never wrapping.
  EXPECT_EQ(SerialAt(kMaxSerial - 1, FromUnixSeconds(0)), kMaxSerial);
  EXPECT_EQ(SerialAt(kMaxSerial, FromUnixSeconds(0)), kMaxSerial);
  // Adding one here would wrap to 0, so the cap must apply before the addition.
  EXPECT_EQ(SerialAt(UINT64_MAX, FromUnixSeconds(0)), kMaxSerial);
}

}  // namespace
}  // namespace nevrik::protocol
