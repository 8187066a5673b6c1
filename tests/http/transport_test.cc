/*
 * Runs CurlTransport against scripted socket servers and checks the exact bytes it sends, the
 * answers it accepts and how it fails. A script reads a request, may note it in a Seen, and then
 * answers, stays silent or returns, which closes the connection. Trace callbacks show the client's
 * side: connections taken, bytes moved, body sent. The stall tests run the call on a second thread
 * and move a manual clock, so a window of a minute passes without real waiting. Servers are
 * declared after the state their scripts capture, so that their threads are joined before that
 * state goes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "http/curl.h"
#include "http/errors.h"
#include "http/url.h"
#include "http/window.h"
#include "raw_server.h"
#include "support/child.h"

using namespace std::chrono_literals;

namespace nevrik::http {
namespace {

using testing::RawRequest;
using testing::RawServer;

// extra must be whole field lines, each with its own CR LF, since the empty line that ends the
// head follows directly. The length is stated, so the client knows where the body ends and can
// keep the connection.
std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

Request Get(std::string url, size_t limit = kDefaultAnswerLimit) {
  Request r;
  r.url = std::move(url);
  r.answer_limit = limit;
  return r;
}

Request With(std::string method, std::string url, ByteSpan body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = body;
  return r;
}

std::string ReadBody(Response& r) {
  Buffer out;
  // A failed read marks the test as failed but does not stop it; whatever arrived before the error
  // is still returned.
  EXPECT_TRUE(ReadAll(*r.body, &out).ok());
  return std::string(AsText(out));
}

// Waits (really) until pred holds, for at most Bound(10 s).
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + nevrik::testing::Bound(10s);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep. pred is called many
  // times and may keep state between calls.
  return pred();
}

// Requests as the scripted servers saw them, safe across their threads.
struct Seen {
  std::mutex mu;
  std::vector<RawRequest> requests;
  void Add(RawRequest r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }
  size_t size() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  // Returns a copy, since a reference could dangle once a server thread adds another request. An
  // index past the end throws, so tests assert the size first.
  RawRequest at(size_t i) {
    std::lock_guard lock(mu);
    return requests.at(i);
  }
};

TEST(CurlTransport, AnswerAndRequestAsSent) {
  Seen seen;
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    seen.Add(req);
    // The interim and the final answer go out in one write, so the client has to tell them apart
    // by their empty lines and not by timing.
    RawServer::Write(fd, "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + Ok("hello", "X-One: 1\r\n"));
  });
  CurlTransport t{Settings()};
  Request req;
  req.url = server.Url("/v1/a/../b?x=1");
  req.headers.Add("Nevrik-Version", "0.1.0");
  Result<Response> r = t.RoundTrip(Context::Background(), req, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->version_major, 1);
  EXPECT_EQ(r->version_minor, 1);
  EXPECT_EQ(r->headers.Get("x-one"), "1");
  EXPECT_FALSE(r->headers.Has("Link"));
  EXPECT_EQ(ReadBody(*r), "hello");
  ASSERT_EQ(seen.size(), 1u);
  RawRequest got = seen.at(0);
  // The path goes out as given. libcurl by default would resolve the dot segments and ask for
  // /v1/b.
  EXPECT_EQ(got.line(), "GET /v1/a/../b?x=1 HTTP/1.1");
  EXPECT_TRUE(got.Has("Nevrik-Version: 0.1.0"));
  // libcurl adds an Accept field of its own unless told not to; the caller's fields must not be
  // joined by it.
  EXPECT_FALSE(got.Has("Accept"));
  EXPECT_FALSE(got.Has("Expect"));
}

// libcurl's set-up begun ahead on a thread of its own: one that sees no
// request ends cleanly, and a request made while one may still run waits
// for it and goes through; only that thread counts as warming up.
TEST(CurlTransport, WarmUpBesideTheFirstRequest) {
  { CurlWarmUp unused; }
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (RawServer::ReadRequest(fd, &req)) RawServer::Write(fd, Ok("hello"));
  });
  // Declared before the transport, so it is destroyed after it and the request below can start
  // while the set-up still runs.
  CurlWarmUp warm;
  CurlTransport t{Settings()};
  Result<Response> r = t.RoundTrip(Context::Background(), Get(server.Url("/")), {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ReadBody(*r), "hello");
  EXPECT_FALSE(WarmingUp());
}

TEST(CurlTransport, LargePutHasNoExpectAndGoesWhole) {
  Seen seen;
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    seen.Add(req);
    RawServer::Write(fd, Ok("{}"));
  });
  Buffer body(3 * 1024 * 1024);
  // i * 7 alone repeats every 256 bytes; the shift adds one per 4 KiB. Byte 0 is 0 and byte 4096
  // is 1 (28672 is a multiple of 256), so blocks sent twice or out of order show.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  CurlTransport t{Settings()};
  Request req = With("PUT", server.Url("/up"), body);
  req.headers.Add("Content-Type", "application/vnd.age");
  int sent = 0, moved = 0;
  Trace trace;
  trace.moved = [&] { moved++; };
  trace.body_sent = [&] { sent++; };
  Result<Response> r = t.RoundTrip(Context::Background(), req, trace);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(seen.size(), 1u);
  RawRequest got = seen.at(0);
  // For a large body libcurl would by default ask for a 100 Continue and hold the body back for a
  // while. This script reads on for the body and sends no such answer.
  EXPECT_FALSE(got.Has("Expect"));
  EXPECT_TRUE(got.Has("Content-Length: 3145728"));
  EXPECT_TRUE(got.body == std::string(AsText(body)));
  // The end of the body is reported once, whereas the number of moved calls depends on how the
  // bytes happen to be split.
  EXPECT_EQ(sent, 1);
  EXPECT_GT(moved, 0);
}

// A large answer comes whole and unchanged whether or not its size was
// expected (then it is read in larger pieces), and the answer limit still
// cuts it where it says.
TEST(CurlTransport, LargeAnswerExpectedOrNot) {
  // The 17 extra bytes keep the size off any round piece size, so the last piece is a short one.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 13 + (i >> 10));
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    RawServer::Write(fd, Ok(body));
  });
  // The last case expects 3145745 bytes but allows 3144745: the limit must win over the expected
  // size.
  const struct {
    size_t expected, limit;
  } cases[] = {
      {0, kDefaultAnswerLimit},
      {body.size(), kDefaultAnswerLimit},
      {body.size(), body.size() - 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("expected " + std::to_string(c.expected) + ", limit " + std::to_string(c.limit));
    CurlTransport t{Settings()};
    Request req = Get(server.Url("/big"), c.limit);
    req.expected = c.expected;
    Result<Response> r = t.RoundTrip(Context::Background(), req, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // substr clamps, so a limit above the body's size compares the whole body.
    EXPECT_TRUE(ReadBody(*r) == body.substr(0, c.limit));
  }
}

TEST(CurlTransport, EmptyBodiesOfPostAndPut) {
  Seen seen;
  RawServer server([&](int fd, int) {
    RawRequest req;
    // Kept across the loop: bytes read beyond one request belong to the next on the same
    // connection.
    std::string pending;
    while (RawServer::ReadRequest(fd, &req, &pending)) {
      seen.Add(req);
      RawServer::Write(fd, Ok(""));
    }
  });
  CurlTransport t{Settings()};
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    Request req = With(method, server.Url("/e"));
    Result<Response> r = t.RoundTrip(Context::Background(), req, {});
    ASSERT_TRUE(r.ok()) << method << ": " << r.error().message();
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.at(0).line(), "POST /e HTTP/1.1");
  // POST and PUT must state an empty body, while DELETE below sends no length at all. libcurl
  // would also give a POST a form Content-Type by default, which must not appear.
  EXPECT_TRUE(seen.at(0).Has("Content-Length: 0"));
  EXPECT_FALSE(seen.at(0).Has("Content-Type"));
  EXPECT_TRUE(seen.at(1).Has("Content-Length: 0"));
  EXPECT_EQ(seen.at(2).line(), "DELETE /e HTTP/1.1");
  EXPECT_FALSE(seen.at(2).Has("Content-Length"));
}

// Connection 0 answers the first request and drops the second unanswered;
// later connections answer everything.
struct DropSecond {
  // Declared before server, whose script uses it. Members are destroyed in reverse order, so the
  // server's threads have ended before this goes.
  Seen seen;
  RawServer server{[this](int fd, int n) {
    RawRequest req;
    std::string pending;
    for (int i = 0; RawServer::ReadRequest(fd, &req, &pending); i++) {
      seen.Add(req);
      // n counts connections and i the requests on this one. The request is recorded before the
      // drop, so an unanswered one still counts in seen.
      if (n == 0 && i == 1) return;
      RawServer::Write(fd, Ok("ok"));
    }
  }};
};

TEST(CurlTransport, ABodyIsNeverSentTwice) {
  DropSecond s;
  CurlTransport t{Settings()};
  Result<Response> first = t.RoundTrip(Context::Background(), Get(s.server.Url("/1")), {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ReadBody(*first), "ok");
  // Lets go of the answer, so that connection 0 is free for the POST. On a new connection the POST
  // would be answered and nothing would be tested.
  first->body.reset();

  Buffer body = ToBuffer("sealed");
  Result<Response> post = t.RoundTrip(Context::Background(), With("POST", s.server.Url("/2"), body), {});
  ASSERT_FALSE(post.ok());
  EXPECT_NE(As<TransferError>(post.error()), nullptr);
  // Gives a wrongly repeated POST time to arrive before the count. The two expected are the GET
  // and the single POST.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen.at(1).line(), "POST /2 HTTP/1.1");
  EXPECT_EQ(s.seen.at(1).body, "sealed");
}

TEST(CurlTransport, AGetIsRetriedOnAFreshConnection) {
  DropSecond s;
  CurlTransport t{Settings()};
  std::vector<std::string> events;
  Trace trace;
  trace.get_connection = [&] { events.push_back("get"); };
  trace.got_connection = [&](bool reused) { events.push_back(reused ? "reused" : "new"); };
  Result<Response> first = t.RoundTrip(Context::Background(), Get(s.server.Url("/1")), trace);
  ASSERT_TRUE(first.ok());
  // The two-byte answer is dropped unread, yet the events below expect its connection to be
  // reused.
  first->body.reset();
  Result<Response> again = t.RoundTrip(Context::Background(), Get(s.server.Url("/2")), trace);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(ReadBody(*again), "ok");
  // The first GET, the second as connection 0 dropped it, and the second again on connection 1.
  ASSERT_EQ(s.seen.size(), 3u);
  EXPECT_EQ(s.seen.at(1).line(), "GET /2 HTTP/1.1");
  EXPECT_EQ(s.seen.at(2).line(), "GET /2 HTTP/1.1");
  // The callbacks fire per attempt, not per request: the second GET takes the reused connection,
  // loses it, then asks again and gets a new one.
  EXPECT_EQ(events, (std::vector<std::string>{"get", "new", "get", "reused", "get", "new"}));
}

TEST(CurlTransport, RefusedHeadersAndRequests) {
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    // The CR inside the value is not followed by LF. The answer must be refused as a whole, not
    // passed on without that field.
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nX-Bad: a\rb\r\nContent-Length: 0\r\n\r\n");
  });
  CurlTransport t{Settings()};
  Result<Response> r = t.RoundTrip(Context::Background(), Get(server.Url()), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrBadHeader)) << r.error().message();

  struct Case {
    Request req;
    const Sentinel* kind;
  };
  Request injected = Get(server.Url());
  // Written out as it stands, this value would become a second field line on the wire.
  injected.headers.Add("X-A", "1\r\nX-B: 2");
  Request host = Get(server.Url());
  host.headers.Add("Host", "elsewhere");
  // Except for the ftp one, these point at the running server, so a request let through would show
  // in its connection count. The first writes the loopback address in a short form that many
  // address parsers accept.
  Case cases[] = {
      {Get("http://127.1:" + std::to_string(server.port()) + "/"), &ErrBadUrl},
      {Get("ftp://127.0.0.1/"), &ErrBadRequest},
      {With("GE T", server.Url()), &ErrBadRequest},
      {injected, &ErrBadRequest},
      {host, &ErrBadRequest},
  };
  for (const Case& c : cases) {
    Result<Response> refused = t.RoundTrip(Context::Background(), c.req, {});
    ASSERT_FALSE(refused.ok()) << c.req.url;
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << refused.error().message();
  }
  // The one connection is that of the bad answer above; the cases were refused before connecting.
  EXPECT_EQ(server.connections(), 1);
}

TEST(CurlTransport, BodiesThroughTheBoundedBuffer) {
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 31 + (i >> 9)) % 26);
  RawServer server([&](int fd, int) {
    RawRequest req;
    std::string pending;
    while (RawServer::ReadRequest(fd, &req, &pending)) RawServer::Write(fd, Ok(big));
  });
  CurlTransport t{Settings()};
  Result<Response> whole = t.RoundTrip(Context::Background(), Get(server.Url()), {});
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(ReadBody(*whole) == big);
  // This answer was read to its end, so the next request can use the same connection.
  whole->body.reset();

  Result<Response> cut = t.RoundTrip(Context::Background(), Get(server.Url(), 4096), {});
  ASSERT_TRUE(cut.ok());
  std::string read = ReadBody(*cut);
  // The limit shows up as a clean end of the body, not as an error: ReadBody would have reported
  // one.
  EXPECT_EQ(read.size(), 4096u);
  EXPECT_TRUE(big.starts_with(read));
  cut->body.reset();
  // The connection whose answer was left unread is not reused.
  EXPECT_TRUE(t.RoundTrip(Context::Background(), Get(server.Url()), {}).ok());
  // Connection 0 carried the whole answer and the cut one; the third request needed connection 1.
  EXPECT_EQ(server.connections(), 2);
}

TEST(CurlTransport, AnAnswerCutShortFailsItsRead) {
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    // Promises 100 bytes, sends 10, and then the script's return closes the connection.
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  CurlTransport t{Settings()};
  Result<Response> r = t.RoundTrip(Context::Background(), Get(server.Url()), {});
  // The head was complete, so the round trip succeeds; the loss comes out when the body is read,
  // after the bytes that did arrive.
  ASSERT_TRUE(r.ok());
  Buffer out;
  Error e = ReadAll(*r->body, &out);
  EXPECT_EQ(AsText(out), "only ten b");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(As<TransferError>(e), nullptr);
}

TEST(CurlTransport, FailureKinds) {
  int closed_port;
  {
    // Started just to learn a port that was free; the end of the block closes it, so connecting
    // there is refused.
    RawServer gone([](int, int) {});
    closed_port = gone.port();
  }
  CurlTransport t{Settings()};
  Result<Response> r =
      t.RoundTrip(Context::Background(), Get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FailureOf(r.error()), Failure::kConnect) << r.error().message();

  // Here the connection is made but the first line is no status line, which must not be reported
  // as a failure to connect.
  RawServer silent([](int fd, int) { RawServer::Write(fd, "SSH-2.0-not http\r\n"); });
  r = t.RoundTrip(Context::Background(), Get(silent.Url()), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FailureOf(r.error()), Failure::kOther) << r.error().message();
}

TEST(CurlTransport, ACancelReportsItsCause) {
  std::atomic<bool> asked{false};
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    // Set once the whole request was read, so the cancel meets a call that is waiting for its
    // answer and not one that has yet to start.
    asked = true;
    server.Hold(fd);
  });
  CurlTransport t{Settings()};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // RoundTrip blocks until there is an answer, so it runs on another thread and leaves this one
  // free to cancel. The task holds its own copy of the context.
  auto call = std::async(std::launch::async, [&, c = ctx] { return t.RoundTrip(c, Get(server.Url()), {}); });
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  const Error why = Error::New("the user stopped it");
  cancel(why);
  Result<Response> r = call.get();
  ASSERT_FALSE(r.ok());
  // The caller gets the very error given to cancel, not a transfer error that describes the
  // aborted request.
  EXPECT_EQ(r.error(), why);
}

// Two separate errors, so a test can tell which wait ran out. Both build on ErrDeadlineExceeded,
// which is what lets a stall still be classed as kTimedOut.
const Error kStalled = WithWords(ErrDeadlineExceeded, "no byte moved");
const Error kNoAnswer = WithWords(ErrDeadlineExceeded, "no answer");

TEST(CurlTransport, AnUnreadUploadStalls) {
  // The script reads nothing and the receive buffer is small, so the 32 MiB body below cannot
  // vanish into socket buffers and sending has to stop.
  RawServer server([&](int fd, int) { server.HoldUnread(fd); }, 4096);
  Buffer body(32 * 1024 * 1024, 'x');
  // Time for the stall window passes only through Advance; the real waits below just let the other
  // thread react.
  auto timers = std::make_shared<ManualTimers>();
  auto stall = Stall::Start(Context::Background(), timers, 60s, kStalled, kNoAnswer);
  std::atomic<int> moved{0};
  Trace trace;
  trace.moved = [&] {
    moved++;
    stall->Moved();
  };
  trace.body_sent = [&] { stall->Answering(); };
  CurlTransport t{Settings()};
  auto call = std::async(std::launch::async, [&] {
    return t.RoundTrip(stall->context(), With("PUT", server.Url(), body), trace);
  });
  // Until the socket buffers are full.
  int last = -1;
  ASSERT_TRUE(Eventually([&] {
    int now = moved.load();
    // Two equal samples above zero, at least 100 ms apart, mean that sending has stopped. Samples
    // of 0, 7, 9, 9 would end the wait at the fourth.
    bool still = now > 0 && now == last;
    last = now;
    std::this_thread::sleep_for(100ms);
    return still;
  }));
  timers->Advance(59s);
  // One second short of the window, so the call must still be running after a real pause.
  EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
  // A byte that still moved late (a slow machine) moves the window: the
  // cut comes once a whole window passed without one.
  timers->Advance(1s);
  // Each round gives the call 200 ms to end before another full window passes; the count bounds
  // the wait if it does not.
  for (int i = 0; i < 20 && call.wait_for(200ms) == std::future_status::timeout; i++) timers->Advance(60s);
  Result<Response> r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kStalled);
  EXPECT_EQ(stall->Why(r.error()), kStalled);
  EXPECT_EQ(FailureOf(r.error()), Failure::kTimedOut);
}

TEST(CurlTransport, NoAnswerAfterTheBody) {
  std::atomic<bool> asked{false};
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    asked = true;
    server.Hold(fd);
  });
  Buffer body(100000, 'y');
  auto timers = std::make_shared<ManualTimers>();
  auto stall = Stall::Start(Context::Background(), timers, 60s, kStalled, kNoAnswer);
  std::atomic<bool> sent{false};
  Trace trace;
  trace.moved = [&] { stall->Moved(); };
  trace.body_sent = [&] {
    sent = true;
    stall->Answering();
  };
  CurlTransport t{Settings()};
  auto call = std::async(std::launch::async, [&] {
    return t.RoundTrip(stall->context(), With("POST", server.Url(), body), trace);
  });
  // Waits for both sides: the server has read the whole request, and the client has reported its
  // body as sent. Time then runs against the wait for an answer.
  ASSERT_TRUE(Eventually([&] { return asked.load() && sent.load(); }));
  timers->Advance(59s);
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  timers->Advance(1s);
  Result<Response> r = call.get();
  ASSERT_FALSE(r.ok());
  // The same 60 s window as in the upload test, but Answering was called, so the error is the one
  // for a missing answer.
  EXPECT_EQ(r.error(), kNoAnswer);
}

TEST(CurlTransport, AStoppedDownloadStalls) {
  RawServer server([&](int fd, int) {
    RawRequest req;
    if (!RawServer::ReadRequest(fd, &req)) return;
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'z'));
    server.Hold(fd);
  });
  auto timers = std::make_shared<ManualTimers>();
  auto stall = Stall::Start(Context::Background(), timers, 60s, kStalled, kNoAnswer);
  Trace trace;
  trace.moved = [&] { stall->Moved(); };
  CurlTransport t{Settings()};
  // Returns once the head is in. The stall's context goes on guarding the body, which is read
  // below, after the call itself has ended.
  Result<Response> r = t.RoundTrip(stall->context(), Get(server.Url()), trace);
  ASSERT_TRUE(r.ok());
  std::atomic<size_t> got{0};
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buf[4096];
    for (;;) {
      Result<size_t> n = r->body->Read(buf);
      if (!n.ok()) return n.error();
      // A clean end gives an empty error, which would fail the comparison with kStalled at the
      // end.
      if (*n == 0) return Error();
      got += *n;
    }
  });
  // Waits for the full 1000 bytes sent, so that no late byte restarts the window while the clock
  // is moved: 59 s must leave the read waiting and 60 s must end it.
  ASSERT_TRUE(Eventually([&] { return got.load() == 1000; }));
  timers->Advance(59s);
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  timers->Advance(1s);
  EXPECT_EQ(reading.get(), kStalled);
}

TEST(CurlTransport, ProxiesNeverCarryLoopbackHosts) {
  Seen direct, proxied;
  // Makes a script that records into the given Seen. The script holds a reference, so both records
  // are declared ahead of the servers.
  auto answer = [](Seen& seen) {
    return [&seen](int fd, int) {
      RawRequest req;
      std::string pending;
      while (RawServer::ReadRequest(fd, &req, &pending)) {
        seen.Add(req);
        // Refuses the tunnel and hangs up. Plain requests get an answer from the proxy itself, so
        // the far name need not resolve.
        if (req.line().starts_with("CONNECT ")) {
          RawServer::Write(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        RawServer::Write(fd, Ok("ok"));
      }
    };
  };
  RawServer server(answer(direct));
  RawServer proxy(answer(proxied));
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // With these set, the environment could exempt the loopback hosts, and the test would not show
  // that the transport does so itself.
  for (const char* v : {"no_proxy", "NO_PROXY"}) unsetenv(v);
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("https_proxy", proxy_url.c_str(), 1);
  CurlTransport t{Settings()};
  std::string port = std::to_string(server.port());
  for (std::string url : {server.Url("/direct"), "http://localhost:" + port + "/direct",
                          std::string("http://nevrik-proxy-check.invalid/far")}) {
    Result<Response> r = t.RoundTrip(Context::Background(), Get(url), {});
    EXPECT_TRUE(r.ok()) << url << ": " << r.error().message();
  }
  // https goes through the proxy's tunnel, which this one refuses.
  Result<Response> tunnel = t.RoundTrip(Context::Background(), Get("https://nevrik-proxy-check.invalid/"), {});
  EXPECT_FALSE(tunnel.ok());
  // Cleared before the assertions that may leave the test early, so later tests in this process do
  // not inherit the proxy.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct.at(0).line(), "GET /direct HTTP/1.1");
  ASSERT_EQ(proxied.size(), 2u);
  // A proxy is sent the whole URL in the request line, while the direct server above saw just the
  // path.
  EXPECT_EQ(proxied.at(0).line(), "GET http://nevrik-proxy-check.invalid/far HTTP/1.1");
  EXPECT_EQ(proxied.at(1).line(), "CONNECT nevrik-proxy-check.invalid:443 HTTP/1.1");
}

TEST(CurlTransport, KeepAliveIsAskedPerNewSocket) {
  RawServer server([&](int fd, int) {
    RawRequest req;
    std::string pending;
    while (RawServer::ReadRequest(fd, &req, &pending)) RawServer::Write(fd, Ok("ok"));
  });
  std::atomic<int> asked{0};
  Settings s;
  // Counting the calls counts the sockets opened: a request on a kept connection must not ask
  // again.
  s.keep_alive = [&] {
    asked++;
    return KeepAlive{true, 30s, 30s, 3};
  };
  CurlTransport t(std::move(s));
  // Each answer is dropped at the end of its statement, which frees the connection for the next
  // round. Two requests thus make one socket.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(t.RoundTrip(Context::Background(), Get(server.Url()), {}).ok());
  EXPECT_EQ(asked.load(), 1);
  // Drops the kept connection, so the next request has to open a socket and the count goes from 1
  // to 2.
  t.CloseIdleConnections();
  ASSERT_TRUE(t.RoundTrip(Context::Background(), Get(server.Url()), {}).ok());
  EXPECT_EQ(asked.load(), 2);
  // A copy shares the settings, not the connections.
  std::shared_ptr<Transport> copy = t.Copy();
  ASSERT_TRUE(copy->RoundTrip(Context::Background(), Get(server.Url()), {}).ok());
  EXPECT_EQ(asked.load(), 3);
  // The server's count agrees with the callback's: one connection for the loop, one after the
  // close and one for the copy.
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace nevrik::http
