// The follow loop: the order of its events, its pauses and ends on manual
// timers with scripted passes, and its owed callbacks end to end against
// the test server (A sends to B; B follows), a child killed mid-callback
// included.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/errors.h"
#include "client/files.h"
#include "client/faults_internal.h"
#include "client/follow.h"
#include "client/follow_internal.h"
#include "client/prekeys.h"
#include "client/recv.h"
#include "client/rekey.h"
#include "client/send.h"
#include "client/senders.h"
#include "client/transport.h"
#include "http/curl.h"
#include "keys_testing.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::KeyedMailbox;

// What a handler saw of one event.
struct Seen {
  // Holds the number of the event's kind, which the tests compare as plain integers in the order
  // of arrival.
  int kind = 0;
  std::string id;  // the delivery's or the event's
  // True if the event came with the result of a pass. Owed messages handed over before the first
  // pass come without one.
  bool result = false;
  std::string err;
};

// Records every event; answers from `answer` (none: no error).
struct Recorder {
  // Guards seen, since some tests run the loop on a thread of its own. The field answer is not
  // guarded and has to be set before the loop starts.
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<Error(const FollowEvent&)> answer;

  // The handler keeps a pointer to this Recorder, which must therefore outlive the loop it is
  // given to.
  FollowHandler handler() {
    return [this](const Context&, const FollowEvent& ev) -> Error {
      Seen s;
      s.kind = ev.Kind;
      // A message is known by its delivery's ID, any other event by its own, so one field serves
      // for both.
      s.id = ev.Delivery != nullptr ? ev.Delivery->ID : ev.ID;
      s.result = ev.Result != nullptr;
      s.err = ev.Err.ok() ? "" : ev.Err.message();
      {
        // The lock ends with this block, before answer runs. An answer may therefore call kinds()
        // or block without holding up other readers of seen.
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(s);
      }
      return answer ? answer(ev) : Error();
    };
  }
  std::vector<int> kinds() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<int> out;
    for (const Seen& s : seen) out.push_back(s.kind);
    return out;
  }
};

// Builds the error of a server's reply. A retry_after of zero stands for a reply that named no
// delay, in which case pauseAfter goes by the result's own times.
Error ServerAnswered(int status, int retry_after = 0) {
  APIError e;
  e.Status = status;
  e.RetryAfter = seconds(retry_after);
  return MakeError<APIError>(std::move(e));
}

const Error kNetworkDown = MakeError<TransportError>("GET /v1/b/messages", "could not connect", Error::New("refused"));

TEST(FollowPause, AfterACycle) {
  Received paced;
  // Two different times are set so that each case shows which one was used: 30 seconds for the
  // pace, 90 for the next poll.
  paced.Paced = seconds(30);
  paced.PollAfter = 90;
  Received plain;
  struct Case {
    const char* name;
    const Received* result;
    Error err;
    Duration pause;
  };
  // Not being ready outweighs the times in the result and gives an hour. After a 503 the server's
  // 5 seconds are taken as they are, and without them PollAfter's 90. With nothing to go by, or no
  // result at all, the pause is a minute.
  const Case cases[] = {
      {"not ready", &paced, refuseNotReady("the certificate has not begun"), hours(1)},
      {"a retry delay shorter than Again", &paced, ServerAnswered(503, 5), seconds(5)},
      {"an answer without a delay", &paced, ServerAnswered(503), seconds(90)},
      {"neither", &plain, Error(), seconds(60)},
      {"no pass", nullptr, kNetworkDown, seconds(60)},
  };
  for (const Case& c : cases) EXPECT_EQ(pauseAfter(c.result, c.err), c.pause) << c.name;

  // The hold's window: the receive-within time of the prekey's lifetime,
  // within a minute and an hour.
  Received r;
  // Without a receive-within time the window is the full hour, its upper end.
  EXPECT_EQ(drainWithin(&r), hours(1));
  r.receiveWithin = RecvWithin(hours(24 * 8));
  EXPECT_EQ(drainWithin(&r), hours(1));
  // Six hours of lifetime give a window of 5 minutes, which lies between the limits and is
  // therefore passed on unchanged. The 8 days before it end at the hour, and the 10 seconds after
  // it are raised to a minute.
  r.receiveWithin = RecvWithin(hours(6));
  EXPECT_EQ(drainWithin(&r), minutes(5));
  r.receiveWithin = seconds(10);
  EXPECT_EQ(drainWithin(&r), seconds(60));
}

// Follow with scripted passes and holds on manual timers, for a mailbox
// that reaches no server.
class Scripted : public ::testing::Test {
 protected:
  // The mailbox gets the manual timers before any loop starts, so a pause ends only when a test
  // advances them.
  void SetUp() override { k.m->timers = timers; }

  // Runs the loop with the passes given in turn (the last one repeating).
  Error Run(Time until, std::vector<Partial<std::optional<Received>>> passes, bool owing = false) {
    Following steps;
    // The list is copied into the closure along with its own counter n. The index stops at the
    // last entry, so the list must not be empty and a loop that runs on sees the last pass again
    // and again.
    steps.pass = [&, passes, n = size_t{0}](const Context&, bool) mutable {
      passAt.push_back(timers->Now());
      return passes[std::min(n++, passes.size() - 1)];
    };
    steps.await = [&](const Context&, Duration by, const FollowHandler&) -> Error {
      // The end of the hold comes as a point on the timers, so taking their present time away
      // leaves the length of the window, which is what the tests compare.
      holds.push_back(by - timers->Now());
      return awaitAnswer;
    };
    return followWith(*k.m, Context::Background(), until, owing, rec.handler(), steps);
  }
  // The time for until comes from the mailbox's clock, not from the timers. Advancing the timers
  // does not move it.
  Time Now() const { return k.clock->Now(); }

  KeyedMailbox k;
  std::shared_ptr<http::ManualTimers> timers = std::make_shared<http::ManualTimers>();
  Recorder rec;
  // Written on the loop's thread without a lock, like holds. A test may read it only after the run
  // has returned or its future has been collected.
  std::vector<Duration> passAt;
  std::vector<Duration> holds;
  // By default a hold ends as if the handler had stopped it, so a test without further passes
  // comes to an end by itself.
  Error awaitAnswer = ErrHandlerStopped();
};

Partial<std::optional<Received>> Pass(Received r, Error err = {}) { return {std::move(r), std::move(err)}; }

TEST_F(Scripted, EveryKindInOrderAlsoAfterTheHandlerFailed) {
  // The result has something for every kind of event a pass can bring, and two messages where the
  // others have one. So the kinds from 2 up stand in seen at the index equal to their number,
  // which the checks below use.
  Received r;
  r.Delivered.resize(2);
  r.Delivered[0].ID = "d1";
  r.Delivered[1].ID = "d2";
  r.Duplicates = {"dup"};
  r.Refused.resize(1);
  r.Held.resize(1);
  r.Blocked = {"blocked"};
  r.More = true;
  r.Renewed.emplace();
  r.RenewErr = Error::New("renewal failed");
  r.NotMade.emplace();
  r.ACLErr = Error::New("sync failed");
  r.ACLReplaced = true;
  const Error first = Error::New("the callback failed");
  // The handler fails on both messages. The remaining events must still be handed over, as their
  // pass has already taken place and would not report them again.
  rec.answer = [&](const FollowEvent& ev) { return ev.Kind == eventMessage ? first : Error(); };

  Error e = Run(Time{}, {Pass(r)});
  EXPECT_TRUE(Is(e, first)) << e.message();
  EXPECT_EQ(rec.kinds(), (std::vector<int>{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (const Seen& s : rec.seen) EXPECT_TRUE(s.result) << s.kind;
  EXPECT_EQ(rec.seen[0].id, "d1");
  EXPECT_EQ(rec.seen[2].id, "dup");
  EXPECT_EQ(rec.seen[5].id, "blocked");
  EXPECT_EQ(rec.seen[8].err, "renewal failed");
  EXPECT_EQ(rec.seen[10].err, "sync failed");
  // The error ends the loop after the events of the pass, before any hold begins.
  EXPECT_TRUE(holds.empty());
}

TEST_F(Scripted, UntilAtTheStartEndsAfterTheFirstCycle) {
  struct Case {
    const char* name;
    Error err;
  };
  // With until already reached there is no time for a pause, so even a failure that would
  // otherwise be slept off is returned to the caller and not handed over as an event.
  const Case cases[] = {{"no error", Error()}, {"a transient failure", kNetworkDown}, {"a refusal", refuse("no")}};
  for (const Case& c : cases) {
    rec.seen.clear();
    passAt.clear();
    Error e = Run(Now(), {Pass(Received{}, c.err)});
    if (c.err.ok()) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    } else {
      EXPECT_TRUE(Is(e, c.err)) << c.name << ": " << e.message();
    }
    EXPECT_EQ(rec.kinds(), std::vector<int>{12}) << c.name;
    EXPECT_EQ(passAt.size(), 1u) << c.name;
  }
  EXPECT_TRUE(holds.empty());
}

TEST_F(Scripted, ATransientFailureIsHandedAndSleptOff) {
  // Two messages, then the network went: both are handed, then the pass's
  // end, then the failure; a minute later the next pass, which the handler
  // stops.
  Received two;
  two.Delivered.resize(2);
  int passes = 0;
  rec.answer = [&](const FollowEvent& ev) {
    return ev.Kind == eventPassDone && ++passes == 2 ? ErrHandlerStopped() : Error();
  };
  auto run = std::async(std::launch::async, [&] {
    // An hour leaves ample room for the pause of 60 seconds, so the failure is handed to the
    // handler and the loop goes on.
    return Run(Now() + hours(1), {Pass(two, kNetworkDown), Pass(Received{})});
  });
  // The timers may move only once the pause is waiting on them. Advanced earlier, the pause would
  // start from the later time and never end.
  ASSERT_TRUE(nevrik::testing::WaitUntil("the pause on the timers", [&] { return timers->pending() > 0; }));
  timers->Advance(seconds(59));
  // After 59 seconds the loop must still be asleep. The wait here is in real time, to give a loop
  // that woke too early the chance to finish.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  timers->Advance(seconds(1));
  Error e = run.get();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(rec.kinds(), (std::vector<int>{1, 1, 12, 14, 12}));
  EXPECT_EQ(rec.seen[3].err, kNetworkDown.message());
  ASSERT_EQ(passAt.size(), 2u);
  EXPECT_EQ(passAt[1] - passAt[0], seconds(60));
  EXPECT_TRUE(holds.empty());

  // A pause that would reach past until returns the failure unhanded.
  rec.seen.clear();
  // Until is 30 seconds off and the pause would take 60, so waiting could bring no further pass.
  // The kinds then lack the 14 with which a failure is handed over.
  Error late = Run(Now() + seconds(30), {Pass(Received{}, kNetworkDown)});
  EXPECT_TRUE(Is(late, kNetworkDown)) << late.message();
  EXPECT_EQ(rec.kinds(), std::vector<int>{12});
}

TEST_F(Scripted, APassAtItsLimitsPausesAndAnotherHolds) {
  struct Case {
    const char* name;
    Received pass;
    // Chooses the course of the case: a pause needs a second thread and a second pass, while a
    // hold is over at once by the fixture's default answer.
    Duration sleep;  // before the second pass; zero: a hold instead
    Duration hold;
  };
  Received more;
  more.More = true;
  Received paced;
  paced.Paced = seconds(5);
  Received eight;
  eight.receiveWithin = RecvWithin(hours(24 * 8));
  Received six;
  six.receiveWithin = RecvWithin(hours(6));
  const Case cases[] = {
      {"at its limits", more, seconds(60), {}},
      {"paced", paced, seconds(5), {}},  // the server's pace, also when it is the shorter
      {"an 8-day prekey", eight, {}, hours(1)},
      {"a 6-hour prekey", six, {}, minutes(5)},
  };
  for (const Case& c : cases) {
    passAt.clear();
    holds.clear();
    int passes = 0;
    // Only the second end of a pass stops the loop, so the pause between the two really takes
    // place.
    rec.answer = [&](const FollowEvent& ev) {
      return ev.Kind == eventPassDone && ++passes == 2 ? ErrHandlerStopped() : Error();
    };
    if (c.sleep > Duration::zero()) {
      auto run = std::async(std::launch::async, [&] { return Run(Time{}, {Pass(c.pass), Pass(Received{})}); });
      ASSERT_TRUE(nevrik::testing::WaitUntil("the pause on the timers", [&] { return timers->pending() > 0; })) << c.name;
      timers->Advance(c.sleep);
      Error e = run.get();
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
      ASSERT_EQ(passAt.size(), 2u) << c.name;
      EXPECT_EQ(passAt[1] - passAt[0], c.sleep) << c.name;
      EXPECT_TRUE(holds.empty()) << c.name;
    } else {
      // The hold ends the loop by the handler's stop: success.
      Error e = Run(Time{}, {Pass(c.pass)});
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
      // In this branch one pass is enough: the hold itself ends the loop, before the handler has
      // seen a second end of a pass.
      EXPECT_EQ(holds, std::vector<Duration>{c.hold}) << c.name;
    }
  }
  // The hold's window ends at until when that comes first.
  holds.clear();
  rec.answer = nullptr;
  // The 8-day prekey would allow an hour, but until is 90 seconds away and the shorter time wins.
  Error e = Run(Now() + seconds(90), {Pass(eight)});
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(holds, std::vector<Duration>{seconds(90)});
}

// A sends to B, who follows, against one test server on one fake clock.
class Followed : public ::testing::Test {
 protected:
  // The server is started once for the whole suite, with the fake clock that the tests and both
  // mailboxes share. Whatever a test changes in it has to be undone by the next SetUp.
  static void SetUpTestSuite() {
    testserver::Options o;
    o.clock = clock_ = std::make_shared<FakeClock>(testing::KeysEpoch());
    server_ = new testserver::Server(o);
    ASSERT_TRUE(server_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // State and faults of the previous test are cleared and the clock is set back before the
    // mailboxes are opened, so that keys and registrations are made at the same starting time in
    // every test.
    server_->ResetState();
    server_->ClearFaults();
    clock_->Set(testing::KeysEpoch());
    for (KeyedMailbox* k : {&a, &b}) {
      // Both sides take the server's clock before Reopen, so all three agree on the age of keys
      // and messages.
      k->clock = clock_;
      k->Reopen(server_->http_url());
    }
    ASSERT_TRUE(a.Publish(1, true).ok());
    ASSERT_TRUE(b.Publish(1, false).ok());
    // B's prekey as its key file, where the pass reads it.
    const std::string path = prekeyFile(*b.m, 1);
    ASSERT_TRUE(makeDir(path.substr(0, path.rfind('/'))).ok());
    // The file is built by hand with a line for the time of creation and then the secret. The
    // number in its path has to be the 1 that B published above, or a pass would not find the key
    // for what A sends.
    crypto::SecretBuffer secret = b.prekeys.at(0).String();
    std::string text = "# created: 2026-01-01T00:00:00Z\n";
    text.append(AsText(secret.span()));
    text += '\n';
    ASSERT_TRUE(writeKey(path, text).ok());
    ASSERT_TRUE(a.Register(1).ok());
    ASSERT_TRUE(b.Register(1).ok());
    for (const char* folder : {"inbox", "held", "refused"}) ASSERT_TRUE(makeDir(b.m->Path({folder})).ok());
    ASSERT_TRUE(addTo(*b.m, "allowed", *a.m->Address()).ok());
    b.m->met->markRead();
  }

  // Gives the ID from the receipt, by which the tests later find the message in events and
  // folders. A failed send is reported here and gives an empty ID.
  std::string SendOne(std::string_view text) {
    Partial<std::optional<Sent>> sent = SendWith(*a.m, Context::Background(), text, *b.m->Address(), {});
    EXPECT_TRUE(sent.ok()) << sent.error.message();
    return sent.value ? sent.value->Receipt.ID : "";
  }

  // Counts requests since the log was last cleared, so a test that wants them from a certain point
  // calls ClearLog first.
  size_t Routed(std::string_view route) {
    size_t n = 0;
    for (const testserver::LogEntry& e : server_->Log()) n += e.route == route ? 1u : 0u;
    return n;
  }
  // A listing that the server holds open is told from a plain one by the wait in its target.
  size_t Held() {
    size_t n = 0;
    for (const testserver::LogEntry& e : server_->Log()) n += e.target.find("?wait=") != std::string::npos ? 1u : 0u;
    return n;
  }
  // Reads the store under the mailbox's lock and counts the records themselves, independently of
  // owedCounts, so the two can be checked against each other.
  size_t Owed() {
    size_t n = 0;
    EXPECT_TRUE(b.Locked([&] {
      return b.m->view([&](Store& s) {
        return s.each(kOwedBucket, [&](std::string_view, std::optional<std::string_view>) -> Error {
          n++;
          return {};
        });
      });
    }).ok());
    return n;
  }
  Result<OwedCounts> Counts() {
    Partial<OwedCounts> c = reading(Context::Background(), *b.m, [&] { return owedCounts(*b.m); });
    if (!c.ok()) return c.error;
    return c.value;
  }
  // Follows until the handler stops the loop at the end of the first pass.
  Error FollowOnce(Recorder& rec, bool owing = true) {
    // The recorder's own answer is moved into the wrapper and speaks first: its error goes through
    // unchanged, and only without one does the end of the pass stop the loop. Since rec.answer
    // stays wrapped, each call should get a new Recorder.
    auto answer = std::move(rec.answer);
    rec.answer = [answer](const FollowEvent& ev) -> Error {
      Error e = answer ? answer(ev) : Error();
      if (!e.ok()) return e;
      return ev.Kind == eventPassDone ? ErrHandlerStopped() : Error();
    };
    // A zero time sets no end, so the loop runs until the handler stops it or an error ends it.
    return Follow(*b.m, Context::Background(), Time{}, owing, rec.handler());
  }

  static testserver::Server* server_;
  static std::shared_ptr<FakeClock> clock_;
  KeyedMailbox a, b;
};
testserver::Server* Followed::server_ = nullptr;
std::shared_ptr<FakeClock> Followed::clock_;

TEST_F(Followed, AHoldWakesAtThePostAndTheMessageIsHanded) {
  Recorder rec;
  // Written on the loop's thread and read here, and kept as a plain count of ticks because an
  // atomic needs a simple type.
  std::atomic<int64_t> handed{0};
  rec.answer = [&](const FollowEvent& ev) -> Error {
    if (ev.Kind != eventMessage) return {};
    handed = std::chrono::steady_clock::now().time_since_epoch().count();
    return ErrHandlerStopped();
  };
  auto run = std::async(std::launch::async, [&] {
    // The 60 seconds are on the fake clock, which nobody advances in this test. Only the message
    // can end the loop.
    return Follow(*b.m, Context::Background(), clock_->Now() + seconds(60), false, rec.handler());
  });
  // Once B's list is held, A sends.
  ASSERT_TRUE(nevrik::testing::WaitUntil("B's list to be held", [&] { return Held() > 0; }));
  const std::string id = SendOne("wake up");
  const auto posted = std::chrono::steady_clock::now();
  Error e = run.get();
  ASSERT_TRUE(e.ok()) << e.message();
  // A single hold shows that the loop was woken by the message and did not keep asking in between.
  EXPECT_EQ(Held(), 1u);
  // The first pass finds nothing and ends, and the hold follows. The message then arrives with its
  // own end of a pass, which is handed over although the handler had already asked to stop.
  ASSERT_EQ(rec.kinds(), (std::vector<int>{12, 1, 12}));
  EXPECT_EQ(rec.seen[1].id, id);
  // Measured in real time, since the fake clock stands still. A hold that was not woken would take
  // much longer than this.
  EXPECT_LT(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(handed.load())) - posted,
            seconds(5));
}

// Follows the mailbox of ReopenArgs, as the fixture's B, with a callback
// that says it is ready at its first message and never ends.
NEVRIK_CHILD_ROLE("follow.stuck_in_callback", args) {
  testing::Reopened r(args);
  r.m->met->markRead();
  Recorder rec;
  rec.answer = [&](const FollowEvent& ev) -> Error {
    if (ev.Kind == eventMessage) {
      // The signal is given inside the callback, so the parent kills the process at a point where
      // the message is stored and its callback has begun but not ended.
      nevrik::testing::SignalReady();
      // A signal that is handled makes pause return, hence the loop around it. Only the kill ends
      // this process.
      for (;;) ::pause();  // the callback that never ends
    }
    return {};
  };
  Error e = Follow(*r.m, Context::Background(), Time{}, true, rec.handler());
  return e.ok() ? 0 : 1;
}

TEST_F(Followed, AKillMidCallbackLeavesTheMessageOwedAndTheNextFollowHandsItFirst) {
  const std::string first = SendOne("one");
  const std::string second = SendOne("two");
  nevrik::testing::SpawnOptions o;
  o.ready = true;
  nevrik::testing::ChildProcess child =
      nevrik::testing::StartRole("follow.stuck_in_callback", testing::ReopenArgs(b, server_->http_url()), o);
  ASSERT_TRUE(child.AwaitReady("the follower's callback to start"));
  child.Signal(SIGKILL);
  EXPECT_EQ(child.Wait("the killed follower"), 128 + SIGKILL);
  // Both messages are owed, also the one whose callback had started, so the records are written
  // before the first callback runs. The server has already let go of both, so these records and
  // the files in inbox/ are all that can bring them back.
  EXPECT_EQ(Owed(), 2u);
  EXPECT_EQ(server_->Mailbox(b.m->Address()->String()).messages, 0u);

  // The second message's file is gone: it is skipped, not run.
  ASSERT_EQ(::unlink(b.m->Path({"inbox", second + ".json"}).c_str()), 0);
  // From here on the log holds only the requests of the second follow, which lets the counts below
  // start at zero.
  server_->ClearLog();
  Recorder rec;
  std::vector<size_t> listsAt;
  rec.answer = [&](const FollowEvent&) {
    // Notes at each event how many listings the server had seen. The result 0, 0, 1 proves that
    // the owed messages were handled before the first request for new ones.
    listsAt.push_back(Routed(testserver::kRouteList));
    return Error();
  };
  Error e = FollowOnce(rec);
  ASSERT_TRUE(e.ok()) << e.message();
  // The first message is handed again as kind 1, the one without a file is reported as kind 15,
  // and the pass then ends. Both records are cleared, or the missing file would be reported on
  // every start.
  ASSERT_EQ(rec.kinds(), (std::vector<int>{1, 15, 12}));
  EXPECT_EQ(rec.seen[0].id, first);
  EXPECT_FALSE(rec.seen[0].result);
  EXPECT_EQ(rec.seen[1].id, second);
  EXPECT_EQ(listsAt, (std::vector<size_t>{0, 0, 1}));
  EXPECT_EQ(Owed(), 0u);

  // Cleared: a second run hands nothing again.
  Recorder again;
  ASSERT_TRUE(FollowOnce(again).ok());
  EXPECT_EQ(again.kinds(), std::vector<int>{12});
}

TEST_F(Followed, AGivenUpCallbackIsListedUntilClearedAndWithoutOwingNothingIsOwed) {
  const std::string kept = SendOne("given up, still in inbox/");
  const std::string gone = SendOne("given up, then deleted");
  const std::string third = SendOne("given up too");
  Recorder rec;
  // Giving up counts as an answer when callbacks are owed: the loop goes on to the next message,
  // and the record moves from the owed ones to those given up.
  rec.answer = [&](const FollowEvent& ev) { return ev.Kind == eventMessage ? ErrHandlerGaveUp() : Error(); };
  Error e = FollowOnce(rec);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(rec.kinds(), (std::vector<int>{1, 1, 1, 12}));
  EXPECT_EQ(Owed(), 0u);
  Result<OwedCounts> counts = Counts();
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->owed, 0u);
  EXPECT_EQ(counts->gaveUp.size(), 3u);

  ASSERT_EQ(::unlink(b.m->Path({"inbox", gone + ".json"}).c_str()), 0);
  counts = Counts();
  ASSERT_TRUE(counts.ok());
  // A record whose file has been deleted is no longer counted, as there is nothing left to look
  // at. The record itself is still in the store.
  EXPECT_EQ(counts->gaveUp.size(), 2u);
  Result<int> cleared = ClearFailed(Context::Background(), *b.m);
  ASSERT_TRUE(cleared.ok()) << cleared.error().message();
  // The number counts the two that were listed, yet the record of the deleted message goes as
  // well, as the three checks that follow show.
  EXPECT_EQ(*cleared, 2);
  EXPECT_FALSE(b.Get(kGaveUpBucket, kept).has_value());
  EXPECT_FALSE(b.Get(kGaveUpBucket, gone).has_value());
  EXPECT_FALSE(b.Get(kGaveUpBucket, third).has_value());

  // Without a callback program nothing is owed, whatever the handler says.
  SendOne("not owed");
  Recorder plain;
  plain.answer = [&](const FollowEvent& ev) { return ev.Kind == eventMessage ? ErrHandlerGaveUp() : Error(); };
  e = FollowOnce(plain, false);
  // With owing off, giving up is an error like any other and ends the loop. Nothing is written to
  // either bucket, so the message is not offered again.
  EXPECT_TRUE(Is(e, ErrHandlerGaveUp())) << e.message();
  EXPECT_EQ(Owed(), 0u);
  counts = Counts();
  ASSERT_TRUE(counts.ok());
  EXPECT_TRUE(counts->gaveUp.empty());
}

TEST_F(Followed, AFailedClearLeavesTheRestOwedForTheNextFollow) {
  const std::string first = SendOne("one");
  const std::string second = SendOne("two");
  // The clearing after the first callback fails at its commit: the second
  // message is not handed in this run.
  std::atomic<bool> failNext{false};
  faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
    // The exchange clears the flag as it reads it, so exactly one commit fails. It is set only
    // inside the callback, which leaves the commits that stored the messages untouched.
    if (s == faults::Step::kCommit && failNext.exchange(false)) return SysError("commit", EIO, path);
    return {};
  });
  Recorder rec;
  rec.answer = [&](const FollowEvent& ev) {
    if (ev.Kind == eventMessage) failNext = true;
    return Error();
  };
  Error e = Follow(*b.m, Context::Background(), Time{}, true, rec.handler());
  EXPECT_TRUE(IsErrno(e, EIO)) << e.message();
  // The second message is withheld after the failed commit, but the end of the pass is still
  // handed over.
  EXPECT_EQ(rec.kinds(), (std::vector<int>{1, 12}));
  // The first message stays owed although its callback ran to the end. The next follow hands it
  // over again, so a callback has to bear being run twice for one message.
  EXPECT_EQ(Owed(), 2u);

  Recorder next;
  server_->ClearLog();
  ASSERT_TRUE(FollowOnce(next).ok());
  ASSERT_EQ(next.kinds(), (std::vector<int>{1, 1, 12}));
  EXPECT_EQ(next.seen[0].id, first);
  EXPECT_EQ(next.seen[1].id, second);
  EXPECT_EQ(Owed(), 0u);
}

TEST_F(Followed, AnOwedRecordUnderAnIdThatIsNotOneFailsTheHandOver) {
  ASSERT_TRUE(b.Locked([&] {
    return b.m->update([](Store& s) -> Error {
      // owe takes the ID as it is given. The check comes when the record is handed over, where the
      // ID would become part of a path below inbox/ and this one would lead out of it.
      Result<std::string> key = owe(s, "../../etc/passwd");
      return key.ok() ? Error() : key.error();
    });
  }).ok());
  server_->ClearLog();
  Recorder rec;
  Error e = FollowOnce(rec);
  EXPECT_NE(As<RefusedError>(e), nullptr) << e.message();
  // The refusal comes before any event and before the first listing, so a damaged record stops the
  // follow rather than being passed over.
  EXPECT_TRUE(rec.kinds().empty());
  EXPECT_EQ(Routed(testserver::kRouteList), 0u);
}

}  // namespace
}  // namespace nevrik::client
