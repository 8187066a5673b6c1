#include <gtest/gtest.h>

#include "client/version.h"

namespace nevrik::client {
namespace {

TEST(Versions, TheReleaseIsStampedAndTheEarliestScheduleIsKept) {
  EXPECT_EQ(Version(), "0.6.0");

  Versions v;
  EXPECT_FALSE(v.heard().answered);
  http::Headers none;
  v.answer(none);
  EXPECT_TRUE(v.heard().answered);
  EXPECT_FALSE(v.Deprecation().has_value());

  // The 5th, then the 3rd, then the 4th: the 3rd stays; a Sunset that does
  // not read changes nothing.
  const char* deprecations[] = {"@1767571200", "@1767398400", "@1767484800"};  // 2026-01-05, -03, -04
  for (const char* d : deprecations) {
    http::Headers h;
    h.Add("Deprecation", d);
    h.Add("Sunset", "not a date");
    v.answer(h);
  }
  http::Headers s;
  s.Add("Sunset", "Wed, 07 Jan 2026 00:00:00 GMT");
  v.answer(s);
  ASSERT_TRUE(v.Deprecation().has_value());
  EXPECT_EQ(UnixSeconds(v.Deprecation()->at), 1767398400);
  ASSERT_TRUE(v.Sunset().has_value());
  EXPECT_EQ(UnixSeconds(*v.Sunset()), 1767744000);
}

}  // namespace
}  // namespace nevrik::client
