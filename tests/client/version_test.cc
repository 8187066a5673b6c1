#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "client/api.h"
#include "client/mailbox.h"
#include "client/store.h"
#include "client/version.h"
#include "client_testing.h"
#include "server/server.h"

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

using namespace std::chrono_literals;

// What the server says of versions, and what the state keeps of it, one
// command ("process") at a time against one test server.
class VersionRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testserver::Server();
    ASSERT_TRUE(server_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->SetSettings(testserver::Settings{});
    server_->SetDocument(testserver::DefaultDocument());
    server_->ClearLog();
  }

  // A new process's mailbox at that time, of the version 1.2.0.
  std::unique_ptr<Mailbox> Process(Time now) {
    Options o;
    o.Base = server_->http_url();
    o.Version = "1.2.0";
    o.Now = std::make_shared<FakeClock>(now);
    return testing::MustMailbox(dir_.path(), o);
  }
  // A writer call that hears the server (or not).
  void Call(Mailbox& m, bool hear = true) {
    Error e = m.lockedDo(Context::Background(), [&]() -> Error {
      if (hear) (void)exchange(m, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
      return {};
    });
    ASSERT_TRUE(e.ok()) << e.message();
  }
  std::optional<std::string> Record(Mailbox& m, std::string_view key) {
    std::optional<std::string> v;
    EXPECT_TRUE(m.view([&](Store& s) -> Error {
                   v = s.get("box", key);
                   return {};
                 }).ok());
    return v;
  }
  // How many times the document was asked for since the last look.
  size_t DocumentReads() {
    size_t n = 0;
    for (const testserver::LogEntry& e : server_->Log()) if (e.route == testserver::kRouteDocument) n++;
    server_->ClearLog();
    return n;
  }

  static testserver::Server* server_;
  testing::TempDir dir_;
  const Time t0_ = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z
};
testserver::Server* VersionRecords::server_ = nullptr;

TEST_F(VersionRecords, TheLastProcessThatHeardTheServerIsRecorded) {
  testserver::Settings settings;
  settings.deprecation = "@1767398400";                  // 2026-01-03
  settings.sunset = "Wed, 07 Jan 2026 00:00:00 GMT";
  server_->SetSettings(settings);
  protocol::ServerDocument doc = testserver::DefaultDocument();
  doc.LatestVersion = "1.3";
  server_->SetDocument(doc);

  // A writer call that never heard the server records nothing.
  auto quiet = Process(t0_);
  Call(*quiet, false);
  EXPECT_EQ(Record(*quiet, "deprecation"), std::nullopt);
  EXPECT_EQ(DocumentReads(), 0u);

  auto m = Process(t0_);
  Call(*m);
  EXPECT_EQ(Record(*m, "deprecation"), "1.2.0 2026-01-03T00:00:00Z");
  EXPECT_EQ(Record(*m, "sunset"), "1.2.0 2026-01-07T00:00:00Z");
  EXPECT_EQ(Record(*m, "document-read"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(Record(*m, "latest"), "1.3");
  EXPECT_EQ(m->met->Upgrade(), "1.3");
  EXPECT_EQ(DocumentReads(), 2u);  // the call's own, and the document read
  Call(*m);
  EXPECT_EQ(DocumentReads(), 1u);  // once a process

  // The status report: the sunset ahead is shown, the deprecation only
  // once its time has come.
  EXPECT_EQ(versionsAttention(*m),
            (std::vector<std::string>{SunsetWords("1.2.0", FromUnixSeconds(1767744000)),
                                      UpgradeWords("1.3", "1.2.0")}));
  auto later = Process(t0_ + 48h);
  EXPECT_EQ(versionsAttention(*later).size(), 3u);
  EXPECT_EQ(versionsAttention(*later)[0], DeprecationWords("1.2.0", FromUnixSeconds(1767398400)));

  // Another version's records are not this one's.
  Options o;
  o.Version = "1.2.1";
  EXPECT_EQ(versionsAttention(*testing::MustMailbox(dir_.path(), o)),
            std::vector<std::string>{UpgradeWords("1.3", "1.2.1")});

  // A process whose answers carry neither header deletes both records; a
  // document without latest_version deletes "latest".
  server_->SetSettings(testserver::Settings{});
  server_->SetDocument(testserver::DefaultDocument());
  auto next = Process(t0_ + 25h);
  Call(*next);
  EXPECT_EQ(Record(*next, "deprecation"), std::nullopt);
  EXPECT_EQ(Record(*next, "sunset"), std::nullopt);
  EXPECT_EQ(Record(*next, "latest"), std::nullopt);
  EXPECT_FALSE(next->met->Upgrade().has_value());
  EXPECT_TRUE(versionsAttention(*next).empty());
}

TEST_F(VersionRecords, TheDocumentIsReadOnceADay) {
  Call(*Process(t0_));
  ASSERT_EQ(DocumentReads(), 2u);
  struct Case {
    Duration after;
    bool read;
  } cases[] = {
      {23h + 59min, false},
      {24h, true},    // a day after the last read
      {23h, false},   // a day less an hour after that one
      {-1h, true},    // a stamp ahead of the clock: the clock went back
  };
  Time last = t0_;
  for (const Case& c : cases) {
    Time at = last + c.after;
    auto m = Process(at);
    Call(*m);
    EXPECT_EQ(DocumentReads(), c.read ? 2u : 1u) << FormatDuration(c.after);
    if (c.read) last = at;
    EXPECT_EQ(Record(*m, "document-read"), FormatUTC(last));
  }
}

TEST_F(VersionRecords, NoDocumentForAnEndedMailboxOrWithoutADirectory) {
  auto hear = [](Mailbox& m) {
    (void)exchange(m, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  };
  // The own revocation kept in this call, or kept before.
  auto m = Process(t0_);
  EXPECT_FALSE(m->lockedDo(Context::Background(), [&]() -> Error {
                  hear(*m);
                  m->ended = Error::New("revoked");
                  return {};
                }).ok());
  m = Process(t0_);
  m->hooks.finished = [] { return Error::New("revoked"); };
  EXPECT_TRUE(m->lockedFinishedDo(Context::Background(), [&]() -> Error {
                 hear(*m);
                 return {};
               }).ok());
  EXPECT_EQ(DocumentReads(), 2u);  // the two calls' own
  EXPECT_EQ(Record(*m, "document-read"), std::nullopt);

  Options o;
  o.Base = server_->http_url();
  auto bare = testing::MustMailbox("", o);
  (void)exchange(*bare, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  bare->recordVersions(Context::Background());
  EXPECT_EQ(DocumentReads(), 1u);
}

}  // namespace
}  // namespace nevrik::client
