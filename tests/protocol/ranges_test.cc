/*
 * Checks the header values that ask for a body from an offset on and that describe the part sent
 * back.
 */
#include "protocol/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nevrik::protocol {
namespace {

TEST(RangesTest, Values) {
  EXPECT_EQ(RangeAsk(100), "bytes=100-");
  EXPECT_EQ(RangeAsk(0), "bytes=0-");
  // The last position is inclusive, so a body of 200 bytes ends at 199.
  EXPECT_EQ(ContentRange(100, 200), "bytes 100-199/200");

  // Exactly one value is wanted. The unit may be in any case, and the rest must match to the
  // character.
  const struct {
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {{"bytes 100-199/200"}, true},
      {{"BYTES 100-199/200"}, true},
      {{"ByTeS 100-199/200"}, true},
      {{"bytes 100-199/200", "bytes 100-199/200"}, false},
      {{}, false},
      {{"bytes 100-199/*"}, false},
      {{"bytes 100-198/200"}, false},
      {{"bytes  100-199/200"}, false},
      {{"bytes=100-199/200"}, false},
      {{"items 100-199/200"}, false},
      {{"bytes 100-199/200 "}, false},
  };
  for (const auto& c : cases) {
    // One case has an empty list, where values[0] must not be read.
    EXPECT_EQ(IsContentRange(c.values, 100, 200), c.want) << (c.values.empty() ? "" : c.values[0]);
  }
}

}  // namespace
}  // namespace nevrik::protocol
