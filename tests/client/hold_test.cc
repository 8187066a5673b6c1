// The long poll: its adaptation to dropped connections, its start limiter,
// the error classification of the waiting loops, and holds against the
// test server with the call windows on manual timers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/api.h"
#include "client/errors.h"
#include "client/follow.h"
#include "client/follow_internal.h"
#include "client/hold.h"
#include "client/mailbox.h"
#include "client/prekeys.h"
#include "client/recv.h"
#include "client/restore.h"
#include "client/revocation.h"
#include "client/store.h"
#include "client/transient.h"
#include "client/transport.h"
#include "client_testing.h"
#include "keys_testing.h"
#include "http/curl.h"
#include "http/errors.h"
#include "server/server.h"
#include "served_testing.h"

namespace nevrik::client {
namespace {

using std::chrono::seconds;
using testing::TempDir;

using testing::FixedClock;
using testing::kNow;

TEST(Holding, DropsLowerTheKeepAliveFirstThenTheWait) {
  struct Step {
    int after;
    bool timed_out;
    int wait, keep_alive;  // expected afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"failures after 200 s",
       {{200, false, 285, 185}, {200, false, 185, 185}, {200, false, 170, 185}}},
      {"time-outs after 300 s",
       {{300, true, 285, 142},
        {300, true, 285, 71},
        {300, true, 285, 35},
        {300, true, 285, 30},
        {300, true, 142, 30},
        {300, true, 71, 30},
        {300, true, 60, 30},
        {300, true, 60, 30}}},
      // The candidate never goes below 30 s, nor the wait below 60 s.
      {"short failures", {{20, false, 285, 30}, {20, false, 60, 30}, {20, false, 60, 30}}},
  };
  for (const Case& c : cases) {
    Holding h;
    EXPECT_FALSE(h.keepAliveOf().enabled) << c.name;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      Holding::Setting got = h.dropped(seconds(s.after), s.timed_out);
      EXPECT_EQ(got.wait, seconds(s.wait)) << c.name << " drop " << i + 1;
      EXPECT_EQ(got.keepAlive, seconds(s.keep_alive)) << c.name << " drop " << i + 1;
      Holding::Setting now = h.current();
      EXPECT_EQ(now.wait, got.wait);
      EXPECT_EQ(now.keepAlive, got.keepAlive);
    }
    http::KeepAlive k = h.keepAliveOf();
    EXPECT_TRUE(k.enabled);
    EXPECT_EQ(k.idle, k.interval);
    EXPECT_EQ(std::chrono::duration_cast<Duration>(k.idle), h.current().keepAlive);
    EXPECT_EQ(k.count, 3);
  }
}

// Runs f on a thread; the future tells whether it has finished.
template <class F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

// Advances once a wait is on the timers (the waiting thread may not have
// reached it yet).
void AwaitWaiting(http::ManualTimers& timers) {
  ASSERT_TRUE(nevrik::testing::WaitUntil("a wait on the timers", [&] { return timers.pending() > 0; }));
}

void AdvanceWaiting(http::ManualTimers& timers, Duration d) {
  AwaitWaiting(timers);
  timers.Advance(d);
}

// Whether it has finished: a short look, for what must still be waiting.
bool Finished(std::future<Result<bool>>& f) {
  return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
}

// Whether it finishes, given a slow machine's time.
bool Finishes(std::future<Result<bool>>& f) {
  return f.wait_for(nevrik::testing::Bound(std::chrono::seconds(30))) == std::future_status::ready;
}

TEST(Holding, StartsTwoAtOnceThenOneAMinute) {
  Holding h;
  auto timers = std::make_shared<http::ManualTimers>();
  const Context ctx = Context::Background();
  for (int i = 0; i < 2; i++) {
    Result<bool> r = h.turn(ctx, timers, seconds(285));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  // The third waits out the minute.
  auto third = Async([&] { return h.turn(ctx, timers, seconds(285)); });
  AdvanceWaiting(*timers, seconds(59));
  EXPECT_FALSE(Finished(third));
  timers->Advance(seconds(1));
  ASSERT_TRUE(Finishes(third));
  Result<bool> r = third.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);

  // A window shorter than the delay passes without a start, and spends no
  // token: the next start is still due a minute after the third.
  auto brief = Async([&] { return h.turn(ctx, timers, seconds(30)); });
  AdvanceWaiting(*timers, seconds(30));
  ASSERT_TRUE(Finishes(brief));
  r = brief.get();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto fourth = Async([&] { return h.turn(ctx, timers, seconds(285)); });
  AdvanceWaiting(*timers, seconds(29));
  EXPECT_FALSE(Finished(fourth));
  timers->Advance(seconds(1));
  ASSERT_TRUE(Finishes(fourth));
  EXPECT_TRUE(*fourth.get());

  // The context's end cuts the wait, and the token goes back.
  auto [cut, cancel] = WithCancel(ctx);
  auto ended = Async([&, c = cut] { return h.turn(c, timers, seconds(285)); });
  AwaitWaiting(*timers);
  cancel();
  ASSERT_TRUE(Finishes(ended));
  EXPECT_TRUE(Is(ended.get().error(), ErrCanceled));
}

Error Answered(int status, std::string problem_code = "") {
  APIError e;
  e.Status = status;
  e.Problem.Code = protocol::Code(std::move(problem_code));
  return MakeError<APIError>(std::move(e));
}

TEST(Classification, TransientAndFatal) {
  const Error transport = MakeError<TransportError>("GET /v1/x/messages", "could not connect", Error::New("refused"));
  const Error revoked = MakeError<RevokedError>(testing::NewIdentity().Address(), true);
  struct Case {
    const char* name;
    Error err;
    bool transient, fatal;
  };
  const Case cases[] = {
      {"none", Error(), false, false},
      {"revoked over a transport failure", WrapAll("hold", {revoked, transport}), false, true},
      {"lock held", Wrap("recv", ErrLockHeld()), true, false},
      {"renewal owed", MakeError<RenewalOwed>(refuseRenews("no prekey")), true, false},
      {"not ready", refuseNotReady("the certificate has not begun"), true, false},
      {"refusal", refuse("no"), false, true},
      {"503", Answered(503), true, false},
      {"429", Answered(429, "rate_limited"), true, false},
      {"408", Answered(408), true, false},
      {"409", Answered(409, "conflict"), false, true},
      {"transport", transport, true, false},
      {"a local failure", Error::New("disk full"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Transient(c.err), c.transient) << c.name;
    EXPECT_EQ(Fatal(c.err), c.fatal) << c.name;
  }
}

// The bottom transport, telling when a connection is in hand (after the
// exchange's own hooks ran).
class Watched final : public http::Transport {
 public:
  explicit Watched(std::shared_ptr<http::Transport> next) : next_(std::move(next)) {}
  Result<http::Response> RoundTrip(const Context& ctx, const http::Request& request,
                                   const http::Trace& trace) override {
    http::Trace t = trace;
    t.got_connection = [this, own = trace.got_connection](bool reused) {
      if (own) own(reused);
      std::lock_guard<std::mutex> l(mu);
      got++;
      cv.notify_all();
    };
    return next_->RoundTrip(ctx, request, t);
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }
  std::shared_ptr<http::Transport> Copy() const override { return nullptr; }
  void AwaitConnection(int n) {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, nevrik::testing::Bound(), [&] { return got >= n; })) << "no connection " << n;
  }

 private:
  std::shared_ptr<http::Transport> next_;
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
};

class Held : public testing::ServedSuite<false> {
 protected:
  void SetUp() override {
    server_->ClearFaults();
    server_->ClearLog();
    m = MailboxAt(t.path(), mine, std::make_shared<FixedClock>());
    watched = std::make_shared<Watched>(std::make_shared<http::CurlTransport>(http::Settings{}));
    m->transport = std::make_shared<ClientTransport>(watched);
    m->timers = timers;
  }

  void Keep(std::string tag) {
    ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
      return m->update([&](Store& s) { return s.put("box", "etag", tag); });
    }).ok());
  }
  void Fault(testserver::Fault f) { ASSERT_TRUE(server_->AddFault(std::move(f)).ok()); }
  void List(int status, std::vector<std::string> headers, std::string body = "") {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteList);
    f.status = status;
    f.body = std::move(body);
    f.headers = std::move(headers);
    Fault(f);
  }
  Result<HoldResult> Run(Duration wait) { return Hold(*m, Context::Background(), wait); }
  // A hold riding the pooled connection, which the server drops 30 s in
  // on the manual timers, once `connections` connections in all were in
  // hand: the transport asks again on a new one, which answers that the
  // list did not move.
  Result<HoldResult> DroppedThirtySecondsIn(int connections) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteList);
    f.action = "stop_reading";
    f.hold = "drop";
    Fault(f);
    List(304, {"ETag: \"q1\""});
    auto held = std::async(std::launch::async, [&] { return Run(seconds(60)); });
    watched->AwaitConnection(connections);
    EXPECT_TRUE(server_->WaitHeld("drop"));
    timers->Advance(seconds(30));
    server_->Release("drop");
    return held.get();
  }

  TempDir t;
  std::unique_ptr<Mailbox> m;
  protocol::Identity mine = testing::NewIdentity();
  std::shared_ptr<http::ManualTimers> timers = std::make_shared<http::ManualTimers>();
  std::shared_ptr<Watched> watched;
};

TEST_F(Held, WithoutAKeptTagTheListIsChangedWithoutARequestOrAStart) {
  Result<HoldResult> r = Run(seconds(285));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Changed);
  EXPECT_FALSE(r->Dropped);
  EXPECT_TRUE(server_->Log().empty());
  // Both starts are still there: two holds ask at once, on timers that
  // never moved.
  Keep("\"q1\"");
  for (int i = 0; i < 2; i++) {
    List(304, {"ETag: \"q1\""});
    ASSERT_TRUE(Run(seconds(2)).ok());
  }
  EXPECT_EQ(server_->Log().size(), 2u);
}

// A connection that carries the held request until the test lets go;
// then the transport asks for another and cannot get one: the server went
// away under the hold.
class GoneUnderTheHold final : public http::Transport {
 public:
  Result<http::Response> RoundTrip(const Context&, const http::Request&, const http::Trace& trace) override {
    if (trace.get_connection) trace.get_connection();
    std::unique_lock<std::mutex> l(mu_);
    if (!carried_) {
      carried_ = true;
      if (trace.got_connection) trace.got_connection(false);
      cv_.notify_all();
      cv_.wait(l, [&] { return gone_; });
      if (trace.get_connection) trace.get_connection();
    }
    return MakeError<http::TransferError>(7, "Failed to connect to 127.0.0.1: Connection refused");
  }
  void CloseIdleConnections() override {}
  std::shared_ptr<http::Transport> Copy() const override { return nullptr; }
  void AwaitCarried() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return carried_; });
  }
  void Go() {
    std::lock_guard<std::mutex> l(mu_);
    gone_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool carried_ = false, gone_ = false;
};

TEST_F(Held, OneDropWithTheServerGoneAdaptsOnce) {
  // 46 s into the hold the server goes: the transport's ask for a new
  // connection is the drop, and its failure to get one is the same drop.
  // The keep-alive goes to 46 s less 15; the wait stays.
  Keep("\"q1\"");
  auto gone = std::make_shared<GoneUnderTheHold>();
  m->transport = std::make_shared<ClientTransport>(gone);
  auto held = std::async(std::launch::async, [&] { return Run(seconds(285)); });
  gone->AwaitCarried();
  timers->Advance(seconds(46));
  gone->Go();
  Result<HoldResult> r = held.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Dropped);
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(r->After, seconds(46));
  EXPECT_EQ(r->KeepAlive, seconds(31));
  EXPECT_EQ(r->Wait, seconds(285));
  Holding::Setting now = m->holding->current();
  EXPECT_EQ(now.keepAlive, seconds(31));
  EXPECT_EQ(now.wait, seconds(285));
}

TEST_F(Held, AStartTooLateToAskIsGivenBackAndTheNextHoldAsksAtOnce) {
  // Drops have brought the wait to its floor; both starts are spent and a
  // tenth of a second earned, so the next start comes 59.9 s on: too late
  // for anything of a 60 s window.  Had it been spent, every hold after
  // would wait as long and ask nothing either.
  Keep("\"q1\"");
  m->holding->dropped(seconds(20), false);
  ASSERT_EQ(m->holding->dropped(seconds(20), false).wait, seconds(60));
  for (int i = 0; i < 2; i++) {
    List(304, {"ETag: \"q1\""});
    ASSERT_TRUE(Run(seconds(60)).ok());
  }
  timers->Advance(std::chrono::milliseconds(100));
  auto late = std::async(std::launch::async, [&] { return Run(seconds(60)); });
  AdvanceWaiting(*timers, std::chrono::milliseconds(59900));
  Result<HoldResult> r = late.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(server_->Log().size(), 2u);

  List(304, {"ETag: \"q1\""});
  auto next = std::async(std::launch::async, [&] { return Run(seconds(60)); });
  const bool at_once = next.wait_for(seconds(10)) == std::future_status::ready;
  if (!at_once) timers->Advance(seconds(60));
  EXPECT_TRUE(at_once) << "the hold waited for a start";
  ASSERT_TRUE(next.get().ok());
  std::vector<testserver::LogEntry> log = server_->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[2].target.find("?wait=60"), std::string::npos) << log[2].target;
}

TEST_F(Held, AServerDownUnderAHoldAndBackIsAskedAgainWithinTheLimitersMinute) {
  // The held request's connection closes 45 s in (a drop); the next hold
  // meets a server that closes the connection at once; then the server is
  // back and the list has moved.
  Keep("\"q1\"");
  testserver::Fault held;
  held.route = std::string(testserver::kRouteList);
  held.action = "stop_reading";
  held.hold = "drop";
  Fault(held);
  testserver::Fault down;
  down.route = std::string(testserver::kRouteList);
  down.action = "close_before";
  Fault(down);
  List(200, {"ETag: \"q2\""}, "{\"total_count\":0,\"messages\":[]}");
  std::vector<int> kinds;
  auto awaited = std::async(std::launch::async, [&] {
    return Await(*m, Context::Background(), Time{}, [&](const Context&, const FollowEvent& ev) {
      kinds.push_back(ev.Kind);
      return Error();
    });
  });
  watched->AwaitConnection(1);
  ASSERT_TRUE(server_->WaitHeld("drop"));
  timers->Advance(seconds(45));
  server_->Release("drop");
  const Duration back = timers->Now();
  while (awaited.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (timers->Now() - back > seconds(120)) break;
    if (timers->pending() > 0) timers->Advance(seconds(1));
  }
  ASSERT_EQ(awaited.wait_for(seconds(10)), std::future_status::ready);
  Error e = awaited.get();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_LE(timers->Now() - back, seconds(61));
  EXPECT_EQ(server_->Log().size(), 3u);
  EXPECT_EQ(kinds, (std::vector<int>{eventWaiting, eventTransient}));
}

TEST_F(Held, TheAnswerTellsWhetherTheListMoved) {
  Keep("W/\"q1\"");
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> headers;
    std::string body;
    bool changed;
  };
  const Case cases[] = {
      {"304, the same tag but for W/", 304, {"ETag: \"q1\""}, "", false},
      {"304, another tag", 304, {"ETag: \"q2\""}, "", true},
      {"304 without a tag", 304, {}, "", true},
      {"200", 200, {"ETag: \"q3\"", "Retry-After: 60"}, "{\"total_count\":0,\"messages\":[]}", true},
  };
  for (const Case& c : cases) {
    server_->ClearLog();
    List(c.status, c.headers, c.body);
    Result<HoldResult> r = Run(std::chrono::milliseconds(1900));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Changed, c.changed) << c.name;
    std::vector<testserver::LogEntry> log = server_->Log();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target.substr(log[0].target.rfind('/')), "/messages?wait=1") << c.name;
    EXPECT_EQ(log[0].Header("If-None-Match"), "W/\"q1\"") << c.name;
    EXPECT_EQ(log[0].Header("Authorization"), "test pass") << c.name;
    timers->Advance(seconds(60));  // the start limiter's token back
  }
  // The list is read strictly even though it is not used.
  List(200, {"ETag: \"q3\"", "Retry-After: 60"}, "{\"messages\":7}");
  EXPECT_FALSE(Run(seconds(2)).ok());
}

TEST_F(Held, ARefusedPassIsChangedAndOtherRefusalsAreErrors) {
  Keep("\"q1\"");
  testserver::Fault refused;
  refused.route = std::string(testserver::kRouteList);
  refused.problem = "certificate_revoked";
  Fault(refused);
  Result<HoldResult> r = Run(seconds(2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Changed);

  timers->Advance(seconds(60));
  testserver::Fault gone = refused;
  gone.problem = "mailbox_not_found";
  Fault(gone);
  r = Run(seconds(2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Changed);

  timers->Advance(seconds(60));
  testserver::Fault other = refused;
  other.problem = "invalid_request";
  Fault(other);
  r = Run(seconds(2));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(As<APIError>(r.error()), nullptr);
  EXPECT_TRUE(Fatal(r.error()));
}

TEST_F(Held, AFailureThirtySecondsIntoTheHoldIsADrop) {
  // The answer window is the wait plus 15 s, counted on the manual timers
  // from the connection: a wait of 14 s is cut 29 s in, one of 15 s 30 s in.
  Keep("\"q1\"");
  for (int wait : {14, 15}) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteList);
    f.action = "hold";
    f.hold = "poll";
    Fault(f);
    auto held = std::async(std::launch::async, [&] { return Run(seconds(wait)); });
    watched->AwaitConnection(wait == 14 ? 1 : 2);
    ASSERT_TRUE(server_->WaitHeld("poll"));
    timers->Advance(seconds(wait + 15));
    Result<HoldResult> r = held.get();
    server_->Release("poll");
    if (wait == 14) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(As<TransportError>(r.error()), nullptr) << r.error().message();
      EXPECT_TRUE(Is(r.error(), ErrHeldOut())) << r.error().message();
      EXPECT_FALSE(m->holding->keepAliveOf().enabled);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->Dropped);
      EXPECT_FALSE(r->Changed);
      EXPECT_EQ(r->After, seconds(30));
      // By a time-out with keep-alive off: half of 30 s, at least 30 s.
      EXPECT_EQ(r->KeepAlive, seconds(30));
      EXPECT_EQ(r->Wait, seconds(285));
      EXPECT_TRUE(m->holding->keepAliveOf().enabled);
    }
  }
}

TEST_F(Held, ARetryOnAFreshConnectionAfterThirtySecondsIsADrop) {
  // The first hold leaves its connection in the pool; the second rides it,
  // and the server closes it without an answer 30 s (on the manual timers)
  // into the hold: the transport retries on a new connection, which
  // answers that the list did not move.
  Keep("\"q1\"");
  List(304, {"ETag: \"q1\""});
  ASSERT_TRUE(Run(seconds(60)).ok());
  Result<HoldResult> r = DroppedThirtySecondsIn(2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->Changed);
  EXPECT_TRUE(r->Dropped);
  // Not a time-out: 30 s less 15, at least 30 s.
  EXPECT_EQ(r->KeepAlive, seconds(30));
  EXPECT_EQ(r->Wait, seconds(285));
  EXPECT_EQ(server_->Log().size(), 3u);
}

// The descriptor of this process's socket from local_port to the server's
// port, found among its open descriptors; -1 when there is none.
int SocketFrom(uint64_t local_port, uint64_t server_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage here{}, there{};
    socklen_t n = sizeof here, k = sizeof there;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &n) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &k) != 0 || here.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&here)->sin_port) == local_port &&
        ntohs(reinterpret_cast<sockaddr_in*>(&there)->sin_port) == server_port)
      return fd;
  }
  return -1;
}

TEST_F(Held, ASecondAskOverHTTP2IsNoDropAndANewConnectionCarriesTheKeepAlive) {
  // The mailbox's own transport, so that new sockets take the holding's
  // keep-alive.
  buildTransport(*m, Options{});
  watched = std::make_shared<Watched>(m->transport->current());
  m->transport = std::make_shared<ClientTransport>(watched);
  Keep("\"q1\"");
  int connections = 0;
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    // A first hold leaves its connection in the pool; the second rides it
    // and the server drops it 30 s in: the transport asks for another.
    List(304, {"ETag: \"q1\""});
    ASSERT_TRUE(Run(seconds(60)).ok());
    m->http2 = http2;
    Result<HoldResult> r = DroppedThirtySecondsIn(connections += 2);
    connections++;
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->Changed);
    EXPECT_EQ(r->Dropped, !http2);
    EXPECT_EQ(m->holding->keepAliveOf().enabled, !http2);
    timers->Advance(seconds(120));  // the start limiter's tokens back
  }
  // The connection the retry made after the drop, still in the pool, has
  // the keep-alive the drop set: 30 s idle.
  std::vector<testserver::LogEntry> log = server_->Log();
  ASSERT_FALSE(log.empty());
  const int fd = SocketFrom(log.back().peer_port, log.back().port);
  ASSERT_GE(fd, 0);
  int on = 0, idle = 0;
  socklen_t n = sizeof on, k = sizeof idle;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &k), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 30);
}

TEST_F(Held, AStartWaitedForComesOutOfTheWindow) {
  Keep("\"q1\"");
  for (int i = 0; i < 2; i++) {
    List(304, {"ETag: \"q1\""});
    ASSERT_TRUE(Run(seconds(285)).ok());
  }
  // The third start comes a minute later and asks for what is left.
  List(304, {"ETag: \"q1\""});
  auto third = std::async(std::launch::async, [&] { return Run(seconds(285)); });
  AdvanceWaiting(*timers, seconds(60));
  Result<HoldResult> r = third.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<testserver::LogEntry> log = server_->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[2].target.find("/messages?wait=225"), std::string::npos) << log[2].target;

  // A window shorter than the next start's delay passes without a request,
  // and Await ends at the window's end.
  server_->ClearLog();
  std::vector<int> kinds;
  auto awaited = std::async(std::launch::async, [&] {
    return Await(*m, Context::Background(), FromUnixSeconds(kNow) + seconds(30),
                 [&](const Context&, const FollowEvent& ev) {
                   kinds.push_back(ev.Kind);
                   return Error();
                 });
  });
  const Duration start = timers->Now();
  AdvanceWaiting(*timers, seconds(30));
  Error e = awaited.get();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(timers->Now() - start, seconds(30));
  EXPECT_TRUE(kinds.empty());
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(Held, AwaitHandsAFailureAtTwentyNineSecondsAndADropAtThirty) {
  Keep("\"q1\"");
  for (int wait : {14, 15}) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteList);
    f.action = "hold";
    f.hold = "poll";
    Fault(f);
    std::vector<int> kinds;
    auto awaited = std::async(std::launch::async, [&] {
      return Await(*m, Context::Background(), FromUnixSeconds(kNow) + seconds(wait),
                   [&](const Context&, const FollowEvent& ev) {
                     kinds.push_back(ev.Kind);
                     if (ev.Kind == eventWaiting) {
                       EXPECT_TRUE(ev.Hold != nullptr && ev.Hold->Dropped);
                     }
                     if (ev.Kind == eventTransient) {
                       EXPECT_TRUE(Is(ev.Err, ErrHeldOut())) << ev.Err.message();
                     }
                     return ErrHandlerStopped();
                   });
    });
    watched->AwaitConnection(wait == 14 ? 1 : 2);
    ASSERT_TRUE(server_->WaitHeld("poll"));
    timers->Advance(seconds(wait + 15));
    Error e = awaited.get();
    server_->Release("poll");
    EXPECT_TRUE(Is(e, ErrHandlerStopped())) << e.message();
    EXPECT_EQ(kinds, std::vector<int>{wait == 14 ? eventTransient : eventWaiting}) << wait;
  }
}

TEST_F(Held, AServerThatAnswersAtOnceGetsTwoHoldsAtOnceThenOneAMinute) {
  // The follow loop over four minutes of the timers, its passes scripted:
  // each finds nothing new, but where a row lands a message each time and
  // so gives its hold's start back.  A server that lists on a message it
  // was told to delete leaves no tag to hold by: its passes are paced
  // instead, counted in place of the holds.
  constexpr int kMinutes = 4;
  enum Pass { kNothing, kLands, kListedAgain };
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::string problem;
    Pass pass;
  };
  const std::string empty = "{\"total_count\":0,\"messages\":[]}";
  const Case cases[] = {
      {"304 at once", 304, {"ETag: \"q1\""}, std::nullopt, "", kNothing},
      {"200 and an empty list at once", 200, {"ETag: \"q2\""}, empty, "", kNothing},
      {"503 always, no retry delay", 0, {"Retry-After:"}, std::nullopt, "unavailable", kNothing},
      {"a message met again on every list", 304, {"ETag: \"q1\""}, std::nullopt, "", kListedAgain},
      {"200 and a message landed each time", 200, {"ETag: \"q2\""}, empty, "", kLands},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    server_->ClearLog();
    m->holding = std::make_shared<Holding>();
    timers = std::make_shared<http::ManualTimers>();
    m->timers = timers;
    Keep("\"q1\"");
    testserver::Fault f;
    f.route = std::string(testserver::kRouteList);
    f.count = 1u << 20;
    f.status = c.status;
    f.headers = c.headers;
    f.body = c.body;
    f.problem = c.problem;
    Fault(f);
    Following steps;
    size_t passes = 0;
    steps.pass = [&](const Context&, bool) -> Partial<std::optional<Received>> {
      passes++;
      Received r;
      if (c.pass == kLands) r.Delivered.emplace_back();
      if (c.pass == kListedAgain) {
        r.Duplicates.emplace_back(64, 'a');
        // A list that was not empty keeps no tag.
        Error e = m->lockedDo(Context::Background(), [&] {
          return m->update([&](Store& st) { return st.del("box", "etag"); });
        });
        if (!e.ok()) return {std::nullopt, e};
      }
      return {std::move(r), Error()};
    };
    const Time until = FromUnixSeconds(kNow) + std::chrono::minutes(kMinutes);
    auto followed =
        std::async(std::launch::async, [&] { return followWith(*m, Context::Background(), until, false, {}, steps); });
    while (followed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      timers->Advance(std::chrono::milliseconds(100));
    Error e = followed.get();
    EXPECT_TRUE(e.ok()) << e.message();
    size_t holds = 0;
    for (const testserver::LogEntry& l : server_->Log()) holds += l.target.find("?wait=") != std::string::npos;
    if (c.pass == kListedAgain) {
      EXPECT_EQ(holds, 0u);
      holds = passes - 1;  // the first pass comes before any hold
    }
    if (c.pass == kLands) {
      EXPECT_GT(holds, 2u + kMinutes * 2);
    } else {
      EXPECT_LE(holds, 2u + kMinutes);
      EXPECT_GE(holds, 1u + kMinutes);
    }
  }
}

constexpr Sentinel kUnsignedPass{"the signing key is locked"};

// A keyed mailbox at a server of its own, its list's tag kept and its
// windows on manual timers: the real pass and revocation steps run.
struct KeyedHold {
  testing::ServedMailbox s;
  std::shared_ptr<http::ManualTimers> timers = std::make_shared<http::ManualTimers>();

  KeyedHold() {
    s.m().timers = timers;
    Error e = s.k->Locked([&] { return s.m().update([](Store& st) { return st.put("box", "etag", "\"q1\""); }); });
    EXPECT_TRUE(e.ok()) << e.message();
    s.server.ClearLog();
  }
  Mailbox& m() { return s.m(); }
  // The mailbox's own revocation, signed by its identity.
  protocol::Revocations OwnRevocation() {
    protocol::Revocations r;
    r.Identity = json::Bytes(AsBytes(m().id->Document()));
    r.RevocationSignature = json::Bytes(AsBytes(*m().identity->Revocation(m().id->Address())));
    return r;
  }
  Result<HoldResult> Run() { return Hold(m(), Context::Background(), seconds(2)); }
};

TEST(HeldOutcomes, CertificateRevokedWithTheOwnRevocationServedIsFatal) {
  KeyedHold h;
  const protocol::Revocations own = h.OwnRevocation();
  ASSERT_TRUE(h.s.k->Locked([&] {
                 return call(h.m(), Context::Background(), "PUT", mailboxPath(h.m(), "/revocation"),
                             Send::Record(own), nullptr, Into::None())
                     .error;
               }).ok());
  h.s.fault(testserver::kRouteList, "certificate_revoked", 2);
  Result<HoldResult> r = h.Run();
  ASSERT_FALSE(r.ok());
  const RevokedError* revoked = As<RevokedError>(r.error());
  ASSERT_NE(revoked, nullptr) << r.error().message();
  EXPECT_TRUE(revoked->Own);
  EXPECT_TRUE(Fatal(r.error()));
}

TEST(HeldOutcomes, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(KeyedHold&)> make;
    std::function<bool(const Error&)> expected;
  };
  const Case cases[] = {
      {"a prekey file the state does not name",
       [](KeyedHold& h) {
         ASSERT_TRUE(newAgeKey(h.s.k->dir.path() + "/keys/prekeys/903.agekey", h.s.clock->Now()).ok());
       },
       [](const Error& e) { return NotTheKeys(e); }},
      {"a pass that cannot be signed",
       [](KeyedHold& h) {
         h.m().ownerSteps.pass = [](const Context&) -> Result<std::string> { return Error(kUnsignedPass); };
       },
       [](const Error& e) { return Is(e, kUnsignedPass); }},
      {"the own revocation kept",
       [](KeyedHold& h) {
         Partial<KeptRecord> kept = KeepRevocation(h.m(), Context::Background(), h.OwnRevocation());
         ASSERT_TRUE(kept.ok()) << kept.error.message();
       },
       [](const Error& e) {
         const RevokedError* r = As<RevokedError>(e);
         return r != nullptr && r->Own;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedHold h;
    c.make(h);
    h.s.server.ClearLog();
    Result<HoldResult> r = h.Run();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(c.expected(r.error())) << r.error().message();
    EXPECT_TRUE(h.s.targets().empty()) << ::testing::PrintToString(h.s.targets());
  }
}

}  // namespace
}  // namespace nevrik::client
