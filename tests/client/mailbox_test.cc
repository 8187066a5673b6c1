// Options, newMailbox and Open; the client's version.
#include "client/mailbox.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "client/layout.h"
#include "client/version.h"
#include "client_testing.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A refusal comes back as its message and a made mailbox as "", so one string in a table row
// states either outcome. Tests of the options alone leave dir empty.
std::string Failure(const Options& o, const std::string& dir = "") {
  Result<std::unique_ptr<Mailbox>> m = newMailbox(dir, o);
  return m.ok() ? "" : m.error().message();
}

// Both bounds of the prekey lifetime are allowed, 21600 s and 691200 s. The certificate's lower
// bound is not: 608400 s, which is 7 days and an hour, is refused and 608401 s passes, while the
// upper bound of 3891600 s passes. A zero leaves that lifetime unset and unchecked, so a row tests
// one lifetime at a time.
TEST(NewMailbox, Lifetimes) {
  const std::string prekeyWords =
      " is no prekey lifetime: one is a whole number of seconds from 21600 (6 hours) to 691200 (8 days)";
  const std::string certWords =
      " is no certificate lifetime: a certificate lifetime is more than 7 days and an hour (the 7 days a message "
      "may wait, and the hour a certificate begins early) and at most 45 days and an hour, in whole seconds";
  struct Case {
    Duration prekey, cert;
    std::string want;
  } cases[] = {
      {21600s, 0s, ""},
      {691200s, 0s, ""},
      {21599s, 0s, "5h59m59s" + prekeyWords},
      {691201s, 0s, "192h0m1s" + prekeyWords},
      {21600s + 500ms, 0s, "6h0m0.5s" + prekeyWords},
      {-21600s, 0s, "-6h0m0s" + prekeyWords},
      {0s, 608400s, "169h0m0s" + certWords},
      {0s, 608401s, ""},
      {0s, 3891600s, ""},
      {0s, 3891601s, "1081h0m1s" + certWords},
      {0s, 608401s + 1ms, "169h0m1.001s" + certWords},
  };
  for (const Case& c : cases) {
    Options o;
    o.PrekeyLifetime = c.prekey;
    o.CertificateLifetime = c.cert;
    EXPECT_EQ(Failure(o), c.want);
  }
}

// Empty words stand for the defaults and pass, and the others are matched exactly, so "Held" is
// refused. A refused version is quoted back cut to 80 characters: of 90 nines the message shows
// 80.
TEST(NewMailbox, PolicyTypeAndVersionWords) {
  const std::string policyWords = "a policy's unknown is \"held\" or \"inbox\", and its server \"all\" or \"allowed\"";
  struct Case {
    Policy policy;
    std::string type, version, want;
  } cases[] = {
      {{"held", "all"}, "", "", ""},
      {{"inbox", "allowed"}, "ecdsa-sha2-nistp256", "1.2.3-rc.1", ""},
      {{"", "allowed"}, "", "", ""},
      {{"Held", ""}, "", "", policyWords},
      {{"", "some"}, "", "", policyWords},
      {{}, "ssh-rsa", "", "this client makes no identity key of type \"ssh-rsa\": ssh-ed25519 or ecdsa-sha2-nistp256"},
      {{}, "", "v1.0.0",
       "\"v1.0.0\" is not a version a request names: MAJOR.MINOR.PATCH and an optional pre-release, with no v"},
      {{}, "", std::string(90, '9'),
       "\"" + std::string(80, '9') +
           "\" is not a version a request names: MAJOR.MINOR.PATCH and an optional pre-release, with no v"},
  };
  for (const Case& c : cases) {
    Options o;
    o.Policy = c.policy;
    o.IdentityType = c.type;
    o.Version = c.version;
    EXPECT_EQ(Failure(o), c.want) << c.type << c.version;
  }
}

// All five options are wrong at first, and the test then takes away the fault just reported, so
// the next message shows which check follows.
TEST(NewMailbox, TheEarlierCheckFailsFirst) {
  TempDir t;
  ASSERT_EQ(mkdir(t.File("state").c_str(), 0700), 0);
  Options o;
  // A place of its own makes the layout differ from the default. With a default one newMailbox
  // would let the directory at state pass, as the Open test below shows, and the layout would not
  // be the first to fail.
  o.Layout.Mail = t.File("mail");
  o.Policy.Unknown = "x";
  o.PrekeyLifetime = 1s;
  o.IdentityType = "ssh-rsa";
  o.Version = "v1";
  // Layout, policy, prekey lifetime, identity type, version, in that order.
  EXPECT_NE(Failure(o, t.path()).find("state, "), std::string::npos);
  // Without a base directory the layout no longer fails, so the policy is refused next.
  EXPECT_NE(Failure(o).find("policy"), std::string::npos);
  o.Policy = {};
  EXPECT_NE(Failure(o).find("prekey lifetime"), std::string::npos);
  o.PrekeyLifetime = 0s;
  EXPECT_NE(Failure(o).find("identity key of type"), std::string::npos);
  o.IdentityType = "";
  EXPECT_NE(Failure(o).find("not a version"), std::string::npos);
}

TEST(NewMailbox, Assembly) {
  auto versions = std::make_shared<Versions>();
  auto clock = std::make_shared<FakeClock>(Time(1700000000s));
  Options o;
  o.Base = "https://mail.example:8443//";
  o.Versions = versions;
  o.Now = clock;
  o.Version = "2.0.0";
  auto m = testing::MustMailbox("", o);
  EXPECT_EQ(m->base, "https://mail.example:8443");
  EXPECT_EQ(m->drainTime, Duration(15min));
  EXPECT_EQ(m->now, clock);
  EXPECT_EQ(m->met, versions);
  EXPECT_EQ(versions->Own(), "2.0.0");  // the caller's notebook, updated in place
  EXPECT_EQ(m->dir, "");
  EXPECT_TRUE(m->stall);
  EXPECT_EQ(m->ticketFile, "");
  o.Layout.RotatingKeys = "/keys";
  m = testing::MustMailbox("/nonexistent-base", o);
  EXPECT_EQ(m->ticketFile, "/keys/tls-ticket");

  // The reset drops the caller's notebook and clock too, so the checks below see the ones
  // newMailbox supplies. A base of slashes alone has nothing left once they are trimmed and gives
  // way to the default, as a negative drain time does.
  o = {};
  o.Base = "///";
  o.DrainTime = -1s;
  m = testing::MustMailbox("", o);
  EXPECT_EQ(m->base, kDefaultBase);
  EXPECT_EQ(m->drainTime, Duration(15min));
  EXPECT_EQ(m->version, Version());
  EXPECT_EQ(m->met->Own(), Version());
  EXPECT_NE(m->now, nullptr);
}

// A plain function can capture nothing, so its count lives at namespace scope.
std::atomic<int> realpathCalls{0};
char* CountingRealpath(const char* p, char* out) {
  realpathCalls++;
  return ::realpath(p, out);
}

// The number of realpath calls one CheckLayout makes is the measure: if Open ran the full check
// twice, its count would be about double. Each exchange(0) reads the count and clears it for the
// next measurement.
TEST(Open, ChecksTheFullDefaultLayoutOnce) {
  TempDir t;
  EXPECT_FALSE(Open("", {}).ok());

  ASSERT_EQ(t.Run("ssh-keygen -q -t ed25519 -N '' -C '' -f identity"), 0);
  setRealpathForTest(CountingRealpath);
  ASSERT_TRUE(CheckLayout(t.path(), {}).ok());
  const int one = realpathCalls.exchange(0);
  Result<std::unique_ptr<Mailbox>> m = Open(t.path(), {});
  const int opened = realpathCalls.exchange(0);
  // The hook is taken out before the next ASSERT, which leaves the test at once when it fails.
  setRealpathForTest(nullptr);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(opened, one);
  EXPECT_NE((*m)->Address(), nullptr);

  // newMailbox alone runs only the network check of a default layout.
  ASSERT_EQ(mkdir(t.File("state").c_str(), 0700), 0);
  EXPECT_TRUE(newMailbox(t.path(), {}).ok());
  m = Open(t.path(), {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "state, " + t.path() + "/state, is to be a file, and it is not");
}

// One leading v and the build metadata are dropped, and a pre-release is kept. What is still no
// three-part version then, such as "vv1.2.3", "1.2" or "01.2.3" with its leading zero, becomes
// 0.0.0-devel instead of an error.
TEST(Version, RequestVersions) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"1.2.3", "1.2.3"},           {"v1.2.3", "1.2.3"},   {"v1.2.3+build.5", "1.2.3"},
      {"1.2.3-rc.1+x", "1.2.3-rc.1"}, {"vv1.2.3", "0.0.0-devel"}, {"1.2", "0.0.0-devel"},
      {"", "0.0.0-devel"},          {"01.2.3", "0.0.0-devel"},
  };
  for (const Case& c : cases) EXPECT_EQ(asRequestVersion(c.in), c.want) << c.in;
  EXPECT_NE(Version(), "0.0.0-devel");  // the build stamps its release
}

}  // namespace
}  // namespace nevrik::client
