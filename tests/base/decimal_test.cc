/*
 * Pins down three readers of decimal text: ParseDecimal takes a whole string in canonical form,
 * ConsumeDecimal takes a number off the front of a view and advances it, and ParseDigits also
 * accepts leading zeros. Each answers nullopt, not a clamped value, when the number exceeds its
 * max. The last test turns to system errors and checks that an errno stays reachable after
 * wrapping.
 */
#include "base/decimal.h"
#include "base/syserror.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace nevrik {
namespace {

TEST(Decimal, CanonicalFormOnly) {
  struct Case {
    std::string_view text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"7", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"100", 100, 100},
      {"101", 100, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"00", UINT64_MAX, std::nullopt},
      {"01", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt},
      {"9", 5, std::nullopt},  // a single digit above a small max
      {"5", 5, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text, c.max), c.want) << c.text;
}

TEST(Decimal, ConsumeStopsAtTheFirstNonDigitAndKeepsInputOnFailure) {
  std::string_view in = "42s";
  EXPECT_EQ(ConsumeDecimal(&in), 42u);
  EXPECT_EQ(in, "s");
  in = "0x";
  EXPECT_EQ(ConsumeDecimal(&in), 0u);
  EXPECT_EQ(in, "x");
  in = "012";
  // A zero followed by another digit is refused outright; it is not read as 0 with "12" left over.
  EXPECT_EQ(ConsumeDecimal(&in), std::nullopt);
  EXPECT_EQ(in, "012");
  in = "300h";
  EXPECT_EQ(ConsumeDecimal(&in, 255), std::nullopt);
  EXPECT_EQ(in, "300h");
}

TEST(Decimal, DigitsTakeLeadingZeros) {
  EXPECT_EQ(ParseDigits("0007"), 7u);
  EXPECT_EQ(ParseDigits("000"), 0u);
  EXPECT_EQ(ParseDigits("0443", 65535), 443u);
  // Refused for its value, 70000 against 65535; the leading zero alone is fine, as 0443 shows.
  EXPECT_EQ(ParseDigits("070000", 65535), std::nullopt);
  EXPECT_EQ(ParseDigits(""), std::nullopt);
  EXPECT_EQ(ParseDigits("0-"), std::nullopt);
  EXPECT_EQ(ParseDigits("00x"), std::nullopt);
}

TEST(SystemError, KeepsErrnoBehindItsWords) {
  Error e = Wrap("opening the state", SysError("opening /x/state", ENOENT, "/x/state"));
  // The last words are the C library's text for ENOENT.
  EXPECT_EQ(e.message(), "opening the state: opening /x/state: No such file or directory");
  ASSERT_NE(As<SystemError>(e), nullptr);
  EXPECT_EQ(As<SystemError>(e)->path, "/x/state");
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EACCES));
}

}  // namespace
}  // namespace nevrik
