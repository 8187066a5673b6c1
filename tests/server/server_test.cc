// The test server's frame: both listeners, keep-alive, TLS (leaves, TLS 1.2,
// resumption and new ticket keys), the request log, every fault action and
// the control endpoints of the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/exchange.h"
#include "support/child.h"
#include "support/testing.h"

namespace nevrik::testserver {
namespace {

using testing::Client;
using testing::Reply;

// Every test starts with a default server already running. A test that needs other Options resets
// server_ first and then calls Begin, so the old server is destroyed before the new one is
// constructed; assigning over it would have both objects alive for a moment.
class ServerTest : public ::testing::Test {
 protected:
  // Done once for the suite, before there is a client: libcurl wants its global set-up finished
  // before other threads use it, and one test runs a client on a second thread.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void SetUp() override { Begin({}); }
  // A failed Start returns only from Begin. Called from SetUp it also keeps the test body from
  // running; called from a test body, the test goes on after it.
  void Begin(Options o) {
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server_->Start().ok());
  }
  Server& server() { return *server_; }
  std::string plain(std::string_view path) const { return server_->http_url() + std::string(path); }
  std::string secure(std::string_view path) const { return server_->https_url() + std::string(path); }
  // Inside the class the name Fault means this method, so the type has to be written with its
  // namespace here and in each test.
  void Fault(testserver::Fault f) { ASSERT_TRUE(server_->AddFault(std::move(f)).ok()); }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, ServesTheDocumentOverBothListenersAndLogsEachRequest) {
  // The CA path lets this client verify the leaf on the TLS listener; the tests that stay on plain
  // HTTP build a Client without it.
  Client c(server().ca_path());
  Reply a = c.Get(plain("/v1/"));
  Reply b = c.Get(secure("/v1/"));
  ASSERT_EQ(a.code, CURLE_OK);
  ASSERT_EQ(b.code, CURLE_OK) << curl_easy_strerror(b.code);
  EXPECT_EQ(a.status, 200);
  protocol::ServerDocument doc;
  ASSERT_TRUE(json::Unmarshal(b.body, &doc).ok()) << b.body;
  EXPECT_EQ(doc.MaxCertificateLifetime, server().GetSettings().max_certificate_lifetime);
  EXPECT_FALSE(a.Header("Date").empty());

  std::vector<LogEntry> log = server().Log();
  // Entries come in the order of the requests, so 0 is the plain one and 1 the TLS one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].route, kRouteDocument);
  EXPECT_FALSE(log[0].tls);
  EXPECT_EQ(log[0].port, server().http_port());
  EXPECT_EQ(log[0].status, 200);
  EXPECT_TRUE(log[1].tls);
  EXPECT_EQ(log[1].port, server().https_port());
  EXPECT_EQ(log[1].alpn, "http/1.1");
  EXPECT_EQ(log[1].tls_version, "TLSv1.3");
  EXPECT_FALSE(log[1].resumed);
  EXPECT_EQ(log[1].Header("host"), testing::NameOf(server().https_url()));
  EXPECT_EQ(server().Log(log[0].seq).size(), 1u);
}

TEST_F(ServerTest, KeepsAConnectionForTheSetNumberOfRequests) {
  server_.reset();
  Options o;
  // With two requests to a connection, the three below split as 1 and 2 on the first connection
  // and 3 on a second, where the request number starts at 1 again.
  o.keep_alive_requests = 2;
  Begin(o);
  Client c;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Get(plain("/v1/")).status, 200);
  std::vector<LogEntry> log = server().Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_EQ(log[1].request, 2u);
  EXPECT_NE(log[2].connection, log[1].connection);
  EXPECT_EQ(log[2].request, 1u);
  // The client's port is evidence apart from the server's own numbering: the same port means the
  // same TCP connection.
  EXPECT_EQ(log[1].peer_port, log[0].peer_port);
  EXPECT_NE(log[2].peer_port, log[1].peer_port);
}

TEST_F(ServerTest, ClosesAConnectionIdleLongerThanItsWindow) {
  server_.reset();
  Options o;
  o.keep_alive_idle = std::chrono::milliseconds(100);
  Begin(o);
  Client c;
  ASSERT_EQ(c.Get(plain("/v1/")).status, 200);
  // Three times the idle window, so the server has let the connection go before the second
  // request, which must still succeed over a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(c.Get(plain("/v1/")).status, 200);
  std::vector<LogEntry> log = server().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].connection, log[1].connection);
}

// Requests sent by clients that went at once (as a killed child's do)
// are all handled and logged once Settle returns, each taking its scripted
// answer then; a connection a client keeps open holds it up.
TEST_F(ServerTest, SettlesOnceTheRequestsOfClientsGoneAreHandled) {
  // Raw sockets, since a Client waits for its answer and these requests must be left unread.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(server().http_port());
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With go set, the returned descriptor is already closed and is not to be used; otherwise the
  // caller closes it.
  auto sendAndGo = [&](bool go) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    const std::string_view request = "GET /v1/ HTTP/1.1\r\nHost: here\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    if (go) ::close(fd);
    return fd;
  };
  testserver::Fault f;
  f.route = std::string(kRouteDocument);
  // Exactly as many scripted answers as requests sent below, so none is left for the request on
  // the open connection later.
  f.count = 20;
  f.status = 503;
  Fault(f);
  for (int i = 0; i < 20; i++) sendAndGo(true);
  // Without this wait the log could be read while some of the 20 connections are still to be
  // handled.
  ASSERT_TRUE(server().Settle());
  std::vector<LogEntry> log = server().Log();
  ASSERT_EQ(log.size(), 20u);
  for (const LogEntry& e : log) EXPECT_EQ(e.status, 503);

  const int open = sendAndGo(false);
  // A short limit, because this call is expected to use all of it.
  EXPECT_FALSE(server().Settle(std::chrono::milliseconds(200)));
  ::close(open);
  EXPECT_TRUE(server().Settle());
  EXPECT_EQ(server().Log().size(), 21u);
}

TEST_F(ServerTest, AnswersOnTheLoopbackOfIPv6AtTheSamePorts) {
  server_.reset();
  Options o;
  o.ipv6 = true;
  Begin(o);
  Client c(server().ca_path());
  // An IPv6 literal needs brackets in a URL, or its colons would run into the port.
  EXPECT_EQ(c.Get("http://[::1]:" + std::to_string(server().http_port()) + "/v1/").status, 200);
  Reply r = c.Get("https://[::1]:" + std::to_string(server().https_port()) + "/v1/");
  EXPECT_EQ(r.status, 200) << curl_easy_strerror(r.code);
}

TEST_F(ServerTest, ResumesATLSSessionUntilTheTicketKeysChange) {
  CURLSH* share = curl_share_init();
  // Only the TLS session cache is shared. Each call of fresh makes a new Client and so a new
  // handshake; one kept Client would reuse its connection and never try to resume.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  auto fresh = [&] {
    Client c(server().ca_path());
    c.Share(share);
    EXPECT_EQ(c.Get(secure("/v1/")).status, 200);
    return server().Log().back().resumed;
  };
  // The first handshake has no ticket and is a full one; the second uses the ticket it got. After
  // the keys change, the held ticket no longer opens, so the third is full again and brings the
  // ticket that the fourth resumes with.
  EXPECT_FALSE(fresh());
  EXPECT_TRUE(fresh());
  server().RotateTicketKeys();
  EXPECT_FALSE(fresh());
  EXPECT_TRUE(fresh());
  // Freed last, once the Client of each call has gone out of scope: libcurl does not free a share
  // that a handle still uses.
  curl_share_cleanup(share);
}

TEST_F(ServerTest, ShowsTheLeafAndVersionItIsSetTo) {
  server().SetTLS12Only(true);
  Client c(server().ca_path());
  ASSERT_EQ(c.Get(secure("/v1/")).status, 200);
  EXPECT_EQ(server().Log().back().tls_version, "TLSv1.2");
  server().SetTLS12Only(false);

  for (Leaf leaf : {Leaf::kWrongName, Leaf::kExpired}) {
    server().SetLeaf(leaf);
    // A new client for each leaf forces a handshake; a kept connection would go on with the leaf
    // it was opened under. curl gives the same code for a wrong name and for an expired leaf.
    Client other(server().ca_path());
    EXPECT_EQ(other.Get(secure("/v1/")).code, CURLE_PEER_FAILED_VERIFICATION);
  }
  server().SetLeaf(Leaf::kGood);
  Client good(server().ca_path());
  // The good leaf must also hold for the name localhost, not just for the host in https_url.
  EXPECT_EQ(good.Get("https://localhost:" + std::to_string(server().https_port()) + "/v1/").status, 200);
}

TEST_F(ServerTest, ScriptsAnswersForTheNextRequestsOfARoute) {
  testserver::Fault f;
  f.route = std::string(kRouteDocument);
  f.count = 2;
  // No status is set: the 503 expected below follows from the problem code. The extra members join
  // the problem's body, and the header lines are added to the answer.
  f.problem = "unavailable";
  f.problem_members.bytes = R"({"hint":"later"})";
  f.headers = {"Retry-After: 120", "Deprecation: @1767225600", "Server:"};
  Fault(f);
  Client c;
  for (int i = 0; i < 2; ++i) {
    Reply r = c.Get(plain("/v1/"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Code(), "unavailable");
    EXPECT_NE(r.body.find(R"("hint":"later")"), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("Retry-After"), "120");
    EXPECT_EQ(r.Header("Deprecation"), "@1767225600");
    EXPECT_EQ(r.Header("Server"), "");
  }
  // The count of two is used up, so the third request gets the normal answer and is logged with an
  // empty problem.
  EXPECT_EQ(c.Get(plain("/v1/")).status, 200);
  std::vector<std::string> problems;
  for (const LogEntry& e : server().Log()) problems.push_back(e.problem);
  EXPECT_EQ(problems, (std::vector<std::string>{"unavailable", "unavailable", ""}));

  // A status with a raw body, repeated past the 16 MiB a client reads.
  testserver::Fault big;
  big.status = 200;
  big.body = "x";
  // 16 * 1,048,576 + 1 = 16,777,217 bytes, one over the limit, made by repeating a single byte.
  big.body_repeat = (16u << 20) + 1;
  Fault(big);
  Reply r = c.Get(plain("/v1/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), (16u << 20) + 1);

  // A fault of another route leaves this one alone; a bad fault is refused.
  testserver::Fault other;
  other.route = std::string(kRouteList);
  other.status = 500;
  Fault(other);
  EXPECT_EQ(c.Get(plain("/v1/")).status, 200);
  testserver::Fault bad;
  // Each refusal has one cause: first only the route is unknown, then the route is good and only
  // the problem code is unknown.
  bad.route = "GET /nowhere";
  EXPECT_TRUE(Is(server().AddFault(bad), ErrBadFault));
  bad.route = std::string(kAnyRoute);
  bad.problem = "no_such_code";
  EXPECT_TRUE(Is(server().AddFault(bad), ErrBadFault));
}

TEST_F(ServerTest, CutsConnectionsWhereAFaultSays) {
  struct Case {
    std::string action;
    uint64_t bytes;
    CURLcode code;
  };
  // Five bytes end inside "HTTP/1.1", before a whole status line, which curl reports as nothing
  // received. Once the headers are complete, a body shorter than announced is a partial file
  // instead.
  const Case cases[] = {
      {"close_before", 0, CURLE_GOT_NOTHING},
      {"close_after_headers", 0, CURLE_PARTIAL_FILE},
      {"close_after_bytes", 5, CURLE_GOT_NOTHING},
      {"close_after_bytes", 200, CURLE_PARTIAL_FILE},  // inside the body
  };
  for (const Case& c : cases) {
    testserver::Fault f;
    f.action = c.action;
    f.bytes = c.bytes;
    Fault(f);
    // A new client for each case means a fresh connection. On a reused one that closes with
    // nothing read, libcurl sends the request again by itself, which would hide the cut.
    Client client;
    Reply r = client.Get(plain("/v1/"));
    EXPECT_EQ(r.code, c.code) << c.action << " " << c.bytes << ": " << curl_easy_strerror(r.code);
    // Status 0 in the log marks a request that got no complete answer.
    EXPECT_EQ(server().Log().back().status, 0) << c.action;
  }
  // Raw bytes go out as they are.
  testserver::Fault raw;
  raw.action = "raw";
  // The Content-Length lets the client finish after "ok" without waiting for the connection to
  // close.
  raw.body = "HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nok";
  Fault(raw);
  Client client;
  Reply r = client.Get(plain("/v1/"));
  EXPECT_EQ(r.status, 299);
  EXPECT_EQ(r.body, "ok");
}

TEST_F(ServerTest, HoldsUntilReleasedAndDripsTheAnswer) {
  testserver::Fault hold;
  hold.action = "hold";
  hold.hold = "h";
  Fault(hold);
  Reply held;
  std::thread t([&] {
    Client c;
    held = c.Get(plain("/v1/"));
  });
  // Waits until the request is really parked at "h", so the pause after it tests the hold and not
  // a slow start of the thread.
  ASSERT_TRUE(server().WaitHeld("h"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(held.status, 0);
  // Has to come before the join, since the thread ends only when its answer arrives.
  server().Release("h");
  t.join();
  EXPECT_EQ(held.status, 200);

  testserver::Fault drip;
  drip.action = "drip";
  drip.bytes = 40;
  drip.interval_ms = 20;
  Fault(drip);
  Client c;
  auto start = std::chrono::steady_clock::now();
  Reply r = c.Get(plain("/v1/"));
  EXPECT_EQ(r.status, 200);
  // Pieces of 40 bytes 20 ms apart: 100 ms is five gaps, which an answer of more than 200 bytes
  // needs. This document's answer is that long, as byte 200 lies inside its body.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  protocol::ServerDocument doc;
  EXPECT_TRUE(json::Unmarshal(r.body, &doc).ok());
}

TEST_F(ServerTest, StopsReadingAnUploadUntilTheClientGives) {
  server_.reset();
  Options o;
  // A small receive buffer keeps the kernel from swallowing the 8 MiB upload, so the client stalls
  // once the server stops reading.
  o.receive_buffer = 4096;
  Begin(o);
  testserver::Fault f;
  f.route = std::string(kRoutePutACL);
  f.action = "stop_reading";
  Fault(f);
  Client c;
  std::string path = "/v1/n_" + std::string(64, 'A') + "/acl";
  Reply r = c.Do("PUT", plain(path), {}, std::string(8u << 20, 'a'), 500);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server().Log().back().body_size, 0u);
}

// A large upload is hashed on a thread of its own while it comes in; one
// cut short, by the client going or the server stopping, leaves nothing of
// its read behind: the server settles and goes on serving, or stops.
TEST_F(ServerTest, DropsALargeUploadCutShortWhileItIsRead) {
  // The first pass drops the client under a running server, the second drops the server under a
  // connected client.
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the server stops" : "the client goes");
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(server().http_port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    // Taken before the send, so that the wait below can see this request's own entry appear.
    const size_t logged = server().Log().size();
    // The head announces 16 MiB but only 2 MiB follow, so the server is left waiting in the middle
    // of the body.
    const std::string part = "POST /v1/n_" + std::string(64, 'A') +
                             "/messages?prekey_sha256=x HTTP/1.1\r\nHost: here\r\nContent-Length: " +
                             std::to_string(16u << 20) + "\r\n\r\n" + std::string(2u << 20, 'a');
    EXPECT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    // Logged at its head; then a moment for the part sent to be read.
    const auto until = std::chrono::steady_clock::now() + nevrik::testing::Bound(std::chrono::seconds(10));
    while (server().Log().size() == logged && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server().Log().size(), logged + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stop) {
      // The socket is still open here, so the server has to stop with the read unfinished. Begin
      // then gives the next use of the fixture a running server.
      server_.reset();
      ::close(fd);
      Begin({});
      continue;
    }
    ::close(fd);
    ASSERT_TRUE(server().Settle());
    EXPECT_EQ(server().Log().back().status, 0);
    Client c;
    EXPECT_EQ(c.Get(plain("/v1/")).status, 200);
  }
}

TEST_F(ServerTest, MovesTheClockAndTheDateHeader) {
  server().SetClockOffset(std::chrono::hours(24));
  // Shifted by 24 hours and compared with 23, which leaves an hour of slack for slow runs.
  EXPECT_GT(server().Now(), SystemClock().Now() + std::chrono::hours(23));
  Client c;
  Reply shifted = c.Get(plain("/v1/"));
  testserver::Fault f;
  // The clock is still a day ahead, so two days back puts the header at least a day behind the
  // real time, past the 23-hour bound.
  f.date_offset.seconds = -2 * 86400;
  Fault(f);
  Reply dated = c.Get(plain("/v1/"));
  std::optional<Time> a = protocol::ParseSunset(shifted.Header("Date"));
  std::optional<Time> b = protocol::ParseSunset(dated.Header("Date"));
  ASSERT_TRUE(a && b) << shifted.Header("Date");
  EXPECT_GT(*a, SystemClock().Now() + std::chrono::hours(23));
  EXPECT_LT(*b, SystemClock().Now() - std::chrono::hours(23));

  // The current settings are read, changed and put back whole, so the fields not named here keep
  // their values.
  Settings s = server().GetSettings();
  s.deprecation = "@1767225600";
  s.sunset = "Thu, 01 Jan 2027 00:00:00 GMT";
  server().SetSettings(s);
  Reply versioned = c.Get(plain("/v1/"));
  EXPECT_EQ(versioned.Header("Deprecation"), "@1767225600");
  EXPECT_EQ(versioned.Header("Sunset"), "Thu, 01 Jan 2027 00:00:00 GMT");
}

// The program: one JSON line, then the same seam through /test/.
TEST(TestServerProgram, PrintsItsURLsAndTakesFaultsOverHTTP) {
  // This test does not use the fixture, so its suite set-up cannot be relied on when this test
  // runs alone.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  nevrik::testing::TempDir dir;
  nevrik::testing::SpawnOptions o;
  o.ready = true;
  o.out = nevrik::testing::Stdio::Ready();
  nevrik::testing::ChildProcess server = nevrik::testing::ChildProcess::Start({NEVRIK_TESTSERVER, "--dir", dir.path()}, o);
  ASSERT_TRUE(server.started());
  // A line that never comes turns into an empty string, which then fails the parse below.
  std::string line = server.ReadLine("the test server's line of URLs").value_or("");
  struct Urls {
    std::string http, https, ca;
    static constexpr auto JSONFields() {
      return json::Fields(json::Member("http", &Urls::http), json::Member("https", &Urls::https),
                          json::Member("ca", &Urls::ca));
    }
  } urls;
  ASSERT_TRUE(json::Unmarshal(line, &urls).ok()) << line;
  EXPECT_EQ(urls.ca, dir.File("ca.pem"));

  // Trusts the CA file named in the printed line, so the https request also proves that file
  // matches the running server.
  Client c(urls.ca);
  // Added over the plain listener and taken by a request on the TLS one: both listeners share the
  // same faults.
  Reply added = c.Do("POST", urls.http + "/test/faults", {},
                      R"({"route":"GET /v1/<a>","problem":"rate_limited","headers":["Retry-After: 7"]})");
  EXPECT_EQ(added.status, 200) << added.body;
  Reply r = c.Get(urls.https + "/v1/n_" + std::string(64, 'A'));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Code(), "rate_limited");
  EXPECT_EQ(r.Header("Retry-After"), "7");
  EXPECT_EQ(c.Do("POST", urls.http + "/test/faults", {}, R"({"route":"nowhere"})").status,
            400);

  Reply log = c.Get(urls.http + "/test/log");
  std::vector<LogEntry> entries;
  json::Document doc;
  // Parse returns an error that is true on failure, so false means the log was read.
  ASSERT_FALSE(json::Document::Parse(log.body, false, json::kMaxDepth, &doc));
  size_t n = 0;
  for (json::Value v : doc.root().elements()) {
    LogEntry e;
    ASSERT_TRUE(json::Decode(v, &e).ok());
    entries.push_back(e);
    ++n;
  }
  ASSERT_EQ(n, 1u);  // control calls are not logged
  EXPECT_EQ(entries[0].route, kRouteMailbox);
  EXPECT_TRUE(entries[0].tls);
  EXPECT_EQ(entries[0].status, 429);

  // SIGTERM must lead to an orderly end with exit status 0, not to death by the signal.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait("the test server to end on SIGTERM"), 0);
}

}  // namespace
}  // namespace nevrik::testserver
