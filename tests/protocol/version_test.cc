/*
 * Covers version negotiation between client and server: parsing client and policy versions,
 * deciding whether a policy demands an upgrade, checking and writing the server's JSON document,
 * and reading deprecation and sunset dates from their text forms. The parsers are strict, so near
 * misses in spacing, case or leading zeros are tested as refusals. A document is checked while it
 * is unmarshalled, and a refusal names the member at fault. Dates that are well formed but out of
 * range are clamped, which keeps their order.
 */
#include "protocol/version.h"

#include <gtest/gtest.h>

#include <string>

namespace nevrik::protocol {
namespace {

TEST(ParseVersion, Forms) {
  // Each number must fit in 64 bits: 18446744073709551615 is the largest and one more is refused.
  // Leading zeros are refused in numbers, including an all-digit pre-release part such as 01, but
  // 0a is accepted because it contains a letter.
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3", true},         {"0.6.0", true},        {"1.0.0-rc.1", true},   {"1.0.0-0a", true},
      {"1.0.0-x-y.0.--", true}, {"18446744073709551615.0.0", true},
      {"01.2.3", false},       {"1.2", false},         {"1.2.3+build", false}, {"1.0.0-01", false},
      {"v1.2.3", false},       {"1.2.3-", false},      {"1.2.3-a..b", false},  {"1.2.3-a_b", false},
      {"1.2.3.4", false},      {"18446744073709551616.0.0", false},          {"", false},
      {" 1.2.3", false},
  };
  for (const auto& [text, ok] : cases) {
    Result<Version> v = ParseVersion(text);
    EXPECT_EQ(v.ok(), ok) << text;
    if (!ok) {
      EXPECT_TRUE(Is(v.error(), ErrNotVersion)) << text;
    }
  }
  Version v = *ParseVersion("1.0.0-rc.1");
  EXPECT_EQ(v.Major, 1u);
  EXPECT_EQ(v.PreRelease, "rc.1");
}

TEST(PolicyVersion, ParseAndUpgrade) {
  PolicyVersion p = *ParsePolicyVersion("1.2");
  // HasPatch keeps 1.2 apart from 1.2.0, whose patch is also 0; Upgrade depends on the difference.
  EXPECT_FALSE(p.HasPatch);
  PolicyVersion q = *ParsePolicyVersion("1.2.0");
  EXPECT_TRUE(q.HasPatch);
  EXPECT_EQ(q.Patch, 0u);
  for (const char* bad : {"1", "1.02", "1.2.3.4", "1.2-rc", "a.b", "1..2", ""})
    EXPECT_TRUE(Is(ParsePolicyVersion(bad).error(), ErrNotVersion)) << bad;

  struct Case {
    const char* policy;
    const char* client;
    bool upgrade;
  };
  // A policy without a patch is met by any patch of that minor version, so 1.2 accepts 1.2.7,
  // while 1.2.8 does not. Parts compare as numbers from the major down, so 2.0 is above 1.99.99.
  // The client's pre-release tag does not count against it: 1.2.7-rc.1 meets 1.2.7.
  const Case cases[] = {
      {"1.2", "1.2.7", false},  {"1.2.8", "1.2.7", true},  {"1.2.7", "1.2.7", false},
      {"2.0", "1.99.99", true}, {"1.3", "1.2.9-beta", true}, {"1.2.7", "1.2.7-rc.1", false},
      {"1.1", "1.2.0", false},  {"0.9.9", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParsePolicyVersion(c.policy)->Upgrade(*ParseVersion(c.client)), c.upgrade)
        << c.policy << " over " << c.client;
}

// The added members follow an existing one, so a non-empty argument must begin with its own comma.
std::string Doc(const std::string& members) {
  return R"({"deprecations":[],"sunsets":[],"capabilities":[],"max_certificate_lifetime_seconds":86400)" + members +
         "}";
}

// Builds a list member of n copies of item, with the leading comma needed to follow another
// member: Many("sunsets", 2, "{}") gives ,"sunsets":[{},{}].
std::string Many(const std::string& name, int n, const std::string& item) {
  std::string s = ",\"" + name + "\":[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + "]";
}

TEST(ServerDocument, Check) {
  struct Case {
    std::string text;
    const char* member;  // null when it passes
  };
  // A valid stamp for entries whose fault lies in another member, so that the date cannot be what
  // is refused.
  const std::string at = R"("effective_at":"2026-01-01T00:00:00Z")";
  // A deprecation or sunset names its target by exactly one of below and version; giving both or
  // neither is reported as below. A sunset may not come before the deprecation of the same target,
  // though equal times pass, and so do different targets. Lists hold at most 64 entries and
  // repeats are allowed. A capability name may have 64 characters: one letter plus 63 passes, plus
  // 64 fails.
  const Case cases[] = {
      {Doc(R"(,"min_version":"1.0","latest_version":"1.2.3","server":{"name":"srv","version":"1.0"})"), nullptr},
      {R"({"max_certificate_lifetime_seconds":1})", nullptr},
      {R"({"deprecations":[]})", "max_certificate_lifetime_seconds"},
      {R"({"max_certificate_lifetime_seconds":0})", "max_certificate_lifetime_seconds"},
      {Doc(R"(,"min_version":"1")"), "min_version"},
      {Doc(R"(,"latest_version":"1.2.3-rc")"), "latest_version"},
      {R"({"max_certificate_lifetime_seconds":1,"deprecations":[{"below":"1.0","version":"1.0",)" + at + "}]}",
       "below"},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{)" + at + "}]}", "below"},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"below":"x",)" + at + "}]}", "below"},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"version":"1.x",)" + at + "}]}", "version"},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"version":"1.0","effective_at":"2026-01-01"}]})",
       "effective_at"},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"version":"1.0","effective_at":"2026-01-01T00:00:00.5Z"}]})",
       "effective_at"},
      // The ends of the stamp's years, beyond the nanosecond clock's range.
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"below":"1.0","effective_at":"0000-01-01T00:00:00Z"}],)"
       R"("deprecations":[{"below":"1.0","effective_at":"9999-12-31T23:59:59Z"}]})",
       "sunsets"},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"below":"1.0","effective_at":"2026-01-01T00:00:00Z"}],)"
       R"("deprecations":[{"below":"1.0","effective_at":"2026-02-01T00:00:00Z"}]})",
       "sunsets"},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"below":"1.1","effective_at":"2026-01-01T00:00:00Z"}],)"
       R"("deprecations":[{"below":"1.0","effective_at":"2026-02-01T00:00:00Z"}]})",
       nullptr},
      {R"({"max_certificate_lifetime_seconds":1,"sunsets":[{"below":"1.0","effective_at":"2026-02-01T00:00:00Z"}],)"
       R"("deprecations":[{"below":"1.0","effective_at":"2026-02-01T00:00:00Z"}]})",
       nullptr},
      {R"({"max_certificate_lifetime_seconds":1)" + Many("deprecations", 64, "{\"below\":\"1.0\"," + at + "}") + "}",
       nullptr},
      {R"({"max_certificate_lifetime_seconds":1)" + Many("deprecations", 65, "{\"below\":\"1.0\"," + at + "}") + "}",
       "deprecations"},
      {R"({"max_certificate_lifetime_seconds":1)" + Many("sunsets", 65, "{\"below\":\"1.0\"," + at + "}") + "}",
       "sunsets"},
      {R"({"max_certificate_lifetime_seconds":1)" + Many("capabilities", 64, R"({"name":"a"})") + "}", nullptr},
      {R"({"max_certificate_lifetime_seconds":1)" + Many("capabilities", 65, R"({"name":"a"})") + "}",
       "capabilities"},
      {R"({"max_certificate_lifetime_seconds":1,"capabilities":[{"name":"a_9"},{"name":"9a"}]})", "name"},
      {R"({"max_certificate_lifetime_seconds":1,"capabilities":[{"name":"a)" + std::string(63, 'b') + R"("}]})",
       nullptr},
      {R"({"max_certificate_lifetime_seconds":1,"capabilities":[{"name":"a)" + std::string(64, 'b') + R"("}]})",
       "name"},
      {R"({"max_certificate_lifetime_seconds":1,"capabilities":[{"name":"aB"}]})", "name"},
      {R"({"max_certificate_lifetime_seconds":1,"server":{"name":"a b","version":"1"}})", "name"},
      {R"({"max_certificate_lifetime_seconds":1,"server":{"name":"a","version":""}})", "version"},
      {R"({"max_certificate_lifetime_seconds":1,"server":{"name":"a","version":")" + std::string(129, 'v') +
           R"("}})",
       "version"},
      {R"({"max_certificate_lifetime_seconds":1,"server":{"name":"a","version":"1","revision":"r\u00e9"}})",
       "revision"},
      {R"({"max_certificate_lifetime_seconds":1,"server":{"name":"a","version":"1","revision":""}})", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh document for each case, so no member survives from the one before.
    ServerDocument d;
    Error e = json::Unmarshal(c.text, &d);
    if (!c.member) {
      EXPECT_TRUE(e.ok()) << c.text << ": " << e.message();
      continue;
    }
    ASSERT_FALSE(e.ok()) << c.text;
    // The text must be well-formed JSON refused for its content; without this, a typo in a case's
    // raw string could pass for the intended refusal.
    EXPECT_FALSE(Is(e, json::ErrNotJSONText)) << c.text;
    // Stops the test before the next line would dereference a null pointer. The name compared
    // there is the innermost one, such as below, not the list that holds it.
    ASSERT_NE(As<json::MemberError>(e), nullptr) << c.text;
    EXPECT_EQ(As<json::MemberError>(e)->name(), c.member) << c.text;
  }
}

TEST(ServerDocument, WrittenInOrder) {
  ServerDocument d;
  d.MaxCertificateLifetime = 60;
  // The empty second value is the version. Optional members that are empty are left out of the
  // output, like the revision below, whereas empty lists are still written as [].
  d.Sunsets = {Scheduled{"1.0", "", "2026-01-01T00:00:00Z"}};
  d.Server = Implementation{"srv", "1.0", ""};
  EXPECT_EQ(json::Marshal(d),
            R"({"deprecations":[],"sunsets":[{"below":"1.0","effective_at":"2026-01-01T00:00:00Z"}],)"
            R"("capabilities":[],"max_certificate_lifetime_seconds":60,"server":{"name":"srv","version":"1.0"}})");
}

// The argument must hold a value, so this is used only on inputs expected to parse.
int64_t Seconds(std::optional<Time> t) { return UnixSeconds(*t); }

TEST(ParseDeprecation, Forms) {
  EXPECT_EQ(Seconds(ParseDeprecation("@1767225600")), 1767225600);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(Seconds(ParseDeprecation("@-1")), -1);
  EXPECT_EQ(Seconds(ParseDeprecation("@0")), 0);
  // Needs more than 32 bits, yet is still within what Time holds, so it comes back exact and not
  // clamped.
  EXPECT_EQ(Seconds(ParseDeprecation("@9000000000")), 9000000000);
  // Fifteen digits is the most accepted: this value parses and is clamped, while the sixteen-digit
  // 1000000000000000 below is refused outright.
  EXPECT_EQ(*ParseDeprecation("@-999999999999999"), Time::min());
  // Beyond what Time holds: at its end, still later than anything nearer.
  EXPECT_EQ(*ParseDeprecation("@999999999999999"), Time::max());
  for (const char* bad : {"1767225600", "@1.5", "@", "@-", "@+1", "@1000000000000000", " @1", "@1 ", ""})
    EXPECT_FALSE(ParseDeprecation(bad)) << bad;
}

TEST(ParseSunset, TheThreeHTTPDateForms) {
  // All four texts name the same second. The last two are the asctime form, whose day fills two
  // columns, padded with either a space or a zero.
  for (const char* v : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "Sun Nov 06 08:49:37 1994"})
    EXPECT_EQ(Seconds(ParseSunset(v)), 784111777) << v;
  // A two-digit year needs a century: 26 is read as 2026, while 94 above is read as 1994.
  EXPECT_EQ(Seconds(ParseSunset("Thursday, 01-Jan-26 00:00:00 GMT")), 1767225600);
  EXPECT_EQ(Seconds(ParseSunset("Sat, 29 Feb 2020 23:59:59 GMT")), 1583020799);
  // Days are checked against the month and year, so 31 Nov and 29 Feb 2019 fail although 29 Feb
  // 2020 passes. Spacing is exact too: the asctime form with a single space before a one-digit day
  // is refused.
  for (const char* bad : {"", "2026-01-01T00:00:00Z", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 29 Feb 2019 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:60 GMT",
                          "Sun Nov 6 08:49:37 1994", "Sun,  06 Nov 1994 08:49:37 GMT", "784111777"})
    EXPECT_FALSE(ParseSunset(bad)) << bad;
}

}  // namespace
}  // namespace nevrik::protocol
