// The request path against the test server (and, where a case needs exact
// control of what moves when, a scripted transport): building requests,
// reading answers, the words of failures, the pass's second attempt, and
// the time windows on manual timers.
#include "client/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/errors.h"
#include "client/hold.h"
#include "client/mailbox.h"
#include "client/readfile_internal.h"
#include "client/transport.h"
#include "client_testing.h"
#include "http/curl.h"
#include "http/errors.h"
#include "http/timers.h"
#include "protocol/api.h"
#include "protocol/version.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::MustMailbox;
using testing::NewIdentity;

// A ciphertext of fixed bytes; a download reads the body whole and checks
// its length against want.
class FixedCiphertext final : public Ciphertext {
 public:
  explicit FixedCiphertext(Buffer data = {}, uint64_t want = 0) : data_(std::move(data)), want_(want) {}
  ByteSpan bytes() const override { return data_; }
  // The first error says that the body could not be read, the second that it was read but has the
  // wrong length. At most one of them is set. Clearing got first lets one object serve several
  // downloads.
  std::pair<Error, Error> read(const Answer&, http::Body& body) override {
    got.clear();
    if (Error e = http::ReadAll(body, &got); !e.ok()) return {e, {}};
    if (got.size() != want_) return {{}, notListed("GET /v1/x/messages/1", want_)};
    return {{}, {}};
  }
  Buffer got;

 private:
  Buffer data_;
  uint64_t want_;
};

// Joins the pieces without escaping, so no argument may hold a quote or a backslash. The status
// written here is the body's own and may differ from the status the answer is sent with, which
// some cases rely on. The text ends in the closing brace, so a test can cut off that last
// character and pad before it.
std::string problemBody(std::string_view code, int status, std::string_view type) {
  return R"({"type":")" + std::string(type) + R"(","title":"t","status":)" + std::to_string(status) +
         R"(,"code":")" + std::string(code) + R"("})";
}

std::string typeOf(std::string_view code) { return protocol::Code(std::string(code)).TypeURI(); }

// One server serves the whole suite, while each test gets a new mailbox with a new identity and
// its own manual timers. The client's time windows pass only when a test calls Advance, so real
// slowness of the machine does not end a request.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testserver::Options o;
    // A body the server stops reading stalls the client soon.
    o.receive_buffer = 4096;
    server_ = new testserver::Server(o);
    ASSERT_TRUE(server_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The server outlives each test, so whatever a test left on it has to be undone here. The leaf
  // is one such case: the test of real connections switches to the certificate with the wrong name
  // and does not switch back. The timers have to exist before box() runs, because box() hands them
  // to the mailbox.
  void SetUp() override {
    server_->ClearFaults();
    server_->ClearLog();
    server_->SetLeaf(testserver::Leaf::kGood);
    timers_ = std::make_shared<http::ManualTimers>();
    m_ = box(server_->http_url());
  }
  void TearDown() override { server_->Release(""); }

  // Makes a mailbox that talks to base through a real curl transport of its own, so it shares no
  // kept connection with another mailbox. The CA matters for the https address; the plain http
  // tests leave it empty.
  std::unique_ptr<Mailbox> box(const std::string& base, std::string ca_pem = {}) {
    Options o;
    o.Base = base;
    std::unique_ptr<Mailbox> m = MustMailbox("", o);
    m->setIdentityForTest(NewIdentity());
    http::Settings settings;
    settings.ca_pem = std::move(ca_pem);
    m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(std::move(settings)));
    // Turns the client's own time windows on. With this false no timer is started, as the last
    // test of the file shows.
    m->stall = true;
    m->timers = timers_;
    return m;
  }
  void fault(testserver::Fault f) { ASSERT_TRUE(server_->AddFault(std::move(f)).ok()); }
  std::vector<testserver::LogEntry> log() const { return server_->Log(); }

  static testserver::Server* server_;
  std::shared_ptr<http::ManualTimers> timers_;
  std::unique_ptr<Mailbox> m_;
};
testserver::Server* ApiTest::server_ = nullptr;

const TransportError* transportOf(const Error& e) { return As<TransportError>(e); }

TEST_F(ApiTest, SendsTheVersionAndTheBodyTypeAndReadsTheRecord) {
  protocol::ServerDocument doc;
  Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::Record(&doc));
  ASSERT_TRUE(a.ok()) << a.error.message();
  EXPECT_EQ(a.value.status, 200);
  EXPECT_FALSE(a.value.h2);
  EXPECT_TRUE(m_->met->heard().answered);

  // A record goes as compact JSON; the caller's headers go as given.
  http::Headers h;
  h.Add("If-Match", "\"t\"");
  // The key holds characters that the JSON writer escapes. The body is therefore 29 bytes, where
  // the unescaped form would be 14, and the size in the server's log shows that the escaped form
  // is what was sent.
  protocol::AdoptRequest adopt{.Key = "<k&>"};
  // The outcome of this call is not looked at: the test is about the request as the server logged
  // it.
  a = call(*m_, Context::Background(), "PUT", mailboxPath(*m_, "/account"), Send::Record(adopt), &h,
           Into::None());
  std::vector<testserver::LogEntry> entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Header("Nevrik-Version"), m_->version);
  EXPECT_EQ(entries[0].Header("Content-Type"), "");
  EXPECT_EQ(entries[1].method, "PUT");
  EXPECT_EQ(entries[1].target, "/v1/" + m_->Address()->String() + "/account");
  EXPECT_EQ(entries[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(entries[1].Header("If-Match"), "\"t\"");
  EXPECT_EQ(entries[1].Header("Nevrik-Version"), m_->version);
  EXPECT_EQ(entries[1].Header("Expect"), "");
  EXPECT_EQ(entries[1].body_size, json::Marshal(adopt).size());
  EXPECT_EQ(json::Marshal(adopt), R"({"key":"\u003ck\u0026\u003e"})");
}

TEST_F(ApiTest, AnAnswerOutsideSuccessIsAnAPIErrorInTheClientsWords) {
  protocol::MailboxResponse rec;
  // No fault is scripted. The server has never heard of this fresh identity and gives the 404 by
  // itself.
  Partial<Answer> a = lookup(*m_, Context::Background(), Into::Record(&rec), *m_->Address());
  const APIError* api = As<APIError>(a.error);
  ASSERT_NE(api, nullptr) << a.error.message();
  EXPECT_EQ(a.value.status, 404);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(code(a.error), "mailbox_not_found");
  EXPECT_EQ(api->Version, m_->version);
  EXPECT_FALSE(api->Dated.has_value());
  EXPECT_FALSE(api->Read.has_value());
  EXPECT_EQ(log().back().route, testserver::kRouteMailbox);
}

TEST_F(ApiTest, KeepsAProblemOnlyAtItsStatusWithItsType) {
  struct Case {
    int status;
    std::string body;
    std::string code;  // kept
  } cases[] = {
      {401, problemBody("pass_expired", 401, typeOf("pass_expired")), "pass_expired"},
      {400, problemBody("pass_expired", 401, typeOf("pass_expired")), ""},         // another status
      {401, problemBody("pass_expired", 401, "about:blank"), ""},                  // another type
      {401, problemBody("pass_expired", 401, typeOf("invalid_pass")), ""},         // another code's type
      {418, problemBody("no_such_code", 418, typeOf("no_such_code")), ""},         // not in the table
      {401, R"({"code":"pass_expired","code":"pass_expired"})", ""},              // does not read
      {401, "<html>proxy</html>", ""},
  };
  // A code is kept only when the body reads, names the status the answer really has, and carries
  // the type that belongs to that same code. Failing this costs the code alone: the error is still
  // an APIError with the status of the answer. In the second case a body that says 401 arrives
  // with a 400, so Status is 400 and the code is empty.
  for (const Case& c : cases) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteDocument);
    f.status = c.status;
    f.body = c.body;
    fault(f);
    Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
    const APIError* api = As<APIError>(a.error);
    ASSERT_NE(api, nullptr) << c.body;
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(code(a.error), c.code) << c.status << " " << c.body;
  }
  // A redirect is not followed; its answer reads as one.
  testserver::Fault f;
  f.status = 302;
  f.headers = {"Location: https://elsewhere.example/"};
  fault(f);
  Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_EQ(a.error.message(), "ERROR 302: a redirect, which this client never follows: the API answers where it is called");
  // Seven cases and the redirect make eight requests, so none of these answers led to a second
  // attempt.
  EXPECT_EQ(log().size(), std::size(cases) + 1);
}

TEST_F(ApiTest, ReadsRetryAfterAsWholeSecondsUpToADay) {
  struct Case {
    std::string header;
    // Digits alone count, read as decimal: "0120" is 120 and not the octal 80. Larger values stop
    // at a day, 86400, and that includes 18446744073709551616, which is 2 to the 64th and would
    // wrap to 0 in a 64-bit integer. A sign, a space, a fraction or a date gives 0, the same as an
    // empty header.
    int64_t seconds;
  } cases[] = {
      {"120", 120},  {"0120", 120}, {"86400", 86400}, {"86401", 86400}, {"18446744073709551616", 86400},
      {"99999999999999999999", 86400}, {"1.5", 0}, {"1 20", 0}, {"-1", 0}, {"+1", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    testserver::Fault f;
    f.problem = "unavailable";
    f.headers = {"Retry-After: " + c.header};
    fault(f);
    Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
    const APIError* api = As<APIError>(a.error);
    ASSERT_NE(api, nullptr) << c.header;
    EXPECT_EQ(api->RetryAfter.count(), c.seconds) << "Retry-After: " << c.header;
  }
}

TEST_F(ApiTest, KeepsTheServersDateOnlyForARequestWithAPass) {
  auto clock = std::make_shared<FakeClock>(SystemClock().Now());
  m_->now = clock;
  for (bool with_pass : {true, false}) {
    testserver::Fault f;
    f.problem = "pass_expired";
    // The server's date is put half an hour ahead, so the client's clock looks 1800 s slow. That
    // gap is what the words "behind that" report.
    f.date_offset.seconds = 30 * 60;
    fault(f);
    http::Headers h;
    if (with_pass) h.Add("Authorization", "pass x");
    Partial<Answer> a = exchange(*m_, Context::Background(), "GET", mailboxPath(*m_, ""), Send::None(), &h,
                                 Into::None());
    const APIError* api = As<APIError>(a.error);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Dated.has_value(), with_pass);
    EXPECT_EQ(api->Read.has_value(), with_pass);
    EXPECT_EQ(NotReady(a.error), with_pass);
    if (with_pass) {
      // The client's time is cut to whole seconds, the precision of an HTTP date. The comparison
      // with 1800 leaves 5 s for the time that passes between taking the clock's start and the
      // server's answer.
      EXPECT_EQ(*api->Read, std::chrono::floor<std::chrono::seconds>(clock->Now()));
      EXPECT_NEAR(static_cast<double>(UnixSeconds(*api->Dated) - UnixSeconds(*api->Read)), 1800.0, 5.0);
      EXPECT_NE(a.error.message().find("behind that"), std::string::npos) << a.error.message();
    }
  }
}

TEST_F(ApiTest, A304IsAnAnswerOnlyToAConditionalRequest) {
  for (bool conditional : {true, false}) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteList);
    f.status = 304;
    fault(f);
    http::Headers h;
    if (conditional) h.Add("If-None-Match", "\"v1\"");
    protocol::MessageList list;
    // The query is there to show that it stays out of the failure's words, which name the path up
    // to "/messages" and nothing of the cursor.
    Partial<Answer> a = exchange(*m_, Context::Background(), "GET", mailboxPath(*m_, "/messages?cursor=abc"),
                                 Send::None(), &h, Into::Record(&list));
    EXPECT_EQ(a.value.status, 304);
    if (conditional) {
      EXPECT_TRUE(a.ok()) << a.error.message();
    } else {
      EXPECT_EQ(a.error.message(),
                "GET " + mailboxPath(*m_, "/messages") + ": a 304 to a request that asked no condition");
    }
  }
}

TEST_F(ApiTest, ARefusedBaseOrAnEndedMailboxMakesNoRequest) {
  // This http address is refused as a base, although the fixture's own http address is accepted.
  // The refusal comes from exchange itself, before anything is sent.
  m_->base = "http://example.com";
  Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_TRUE(Is(a.error, ErrServerURL)) << a.error.message();

  m_->base = server_->http_url();
  m_->ended = Error::New("revoked");
  // Keeps the error that ended the mailbox, so that the check can ask for that very error in what
  // call returns.
  Error ended = m_->ended;
  a = call(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_TRUE(Is(a.error, ended));
  // The log was cleared in SetUp and covers both halves: neither the refused base nor the ended
  // mailbox reached the server.
  EXPECT_TRUE(log().empty());
}

// Every cause lands in its kind, by the first rule that holds.
TEST(NoAnswer, WordsEachKindOfFailure) {
  auto curl = [](int c) { return MakeError<http::TransferError>(c, "curl"); };
  struct Case {
    Error cause;
    std::string kind;
  } cases[] = {
      {Error(ErrCanceled), "stopped before an answer came"},
      {Wrap("a hold", Error(ErrCanceled)), "stopped before an answer came"},
      {Error(ErrDeadlineExceeded), "no answer within the wait"},
      {ErrStalled(), "no answer within the wait"},
      {ErrNoAnswer(), "no answer within the wait"},
      {ErrHeldOut(), "no answer within the wait"},
      {curl(28), "no answer within the wait"},   // CURLE_OPERATION_TIMEDOUT
      {curl(60), "the server's TLS certificate does not verify"},
      {curl(35), "TLS failed"},
      {curl(7), "could not connect"},
      {curl(6), "could not connect"},
      {curl(52), "no answer that is HTTP"},      // CURLE_GOT_NOTHING
      {Error::New("else"), "no answer that is HTTP"},
  };
  // The second argument of noAnswer is the kind the caller suggests, and the last two rows come
  // out with it. The wrapped cancel shows that causes are recognized inside other errors too. The
  // message holds just the request and the kind, so the cause has to be reached through Is, as the
  // last check does.
  for (const Case& c : cases) {
    Error e = noAnswer("GET /v1/", "no answer that is HTTP", c.cause);
    const TransportError* t = As<TransportError>(e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Kind, c.kind) << c.cause.message();
    EXPECT_EQ(e.message(), "GET /v1/: " + c.kind);
    EXPECT_TRUE(Is(e, c.cause));
  }
  // Timeouts are told from other failures in either form, the client's own windows or curl's code
  // 28, also when wrapped. A cancel and a refused connection do not count as one.
  EXPECT_TRUE(timedOut(ErrStalled()));
  EXPECT_TRUE(timedOut(Wrap("x", curl(28))));
  EXPECT_FALSE(timedOut(Error(ErrCanceled)));
  EXPECT_FALSE(timedOut(curl(7)));
}

TEST_F(ApiTest, NamesTheFailuresOfARealConnection) {
  // Nothing listens on a port just closed.
  std::string closed;
  {
    // Starting a server and letting it go at the end of the block yields an address that was valid
    // a moment ago and now has no listener.
    testserver::Server gone;
    ASSERT_TRUE(gone.Start().ok());
    closed = gone.http_url();
  }
  std::unique_ptr<Mailbox> m = box(closed);
  Partial<Answer> a = exchange(*m, Context::Background(), "GET", "/v1/?x=1", Send::None(), nullptr, Into::None());
  ASSERT_NE(transportOf(a.error), nullptr) << a.error.message();
  EXPECT_EQ(a.error.message(), "GET /v1/: could not connect");

  Result<FileBytes> ca = readFile(server_->ca_path(), 1 << 20);
  ASSERT_TRUE(ca.ok());
  m = box(server_->https_url(), ca->data);
  a = exchange(*m, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_TRUE(a.ok()) << a.error.message();
  // The CA stays the same, so the name in the certificate is what fails. The mailbox is made anew
  // because a connection kept from the call before would be used again without a new handshake,
  // and the wrong name would never be seen.
  server_->SetLeaf(testserver::Leaf::kWrongName);
  m = box(server_->https_url(), ca->data);
  a = exchange(*m, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_EQ(a.error.message(), "GET /v1/: the server's TLS certificate does not verify");
  EXPECT_EQ(a.value.status, 0);

  // The connection closes before an answer.
  testserver::Fault f;
  f.action = "close_before";
  fault(f);
  a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_EQ(a.error.message(), "GET /v1/: no answer that is HTTP");
  f.action = "close_after_bytes";
  // By then the status line and headers have arrived. The failure is therefore one of reading the
  // body, and the answer keeps its status 200, unlike the connection that closed before any
  // answer.
  f.bytes = 200;  // inside the body
  fault(f);
  a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_EQ(a.error.message(), "GET /v1/: an answer whose body could not be read");
  EXPECT_EQ(a.value.status, 200);
}

// Runs an exchange on a thread of its own, so that the test can move the
// manual timers or cancel while the request is in flight.
class Flight {
 public:
  template <class F>
  explicit Flight(F f) : thread_([this, f] {
    result_ = f();
    finished_ = true;
  }) {}
  ~Flight() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the exchange to end, which is what makes reading result_ from the test's thread
  // sound. It may be called once: a second join on the same thread throws. The reference points
  // into this object and lasts no longer than it.
  Partial<Answer>& done() {
    thread_.join();
    return result_;
  }
  // May be asked from the test's thread while the request runs. The flag is set after the result
  // is stored.
  bool finished() const { return finished_.load(); }

 private:
  Partial<Answer> result_;
  std::atomic<bool> finished_{false};
  // Must stay the last member. Members are initialized in the order they are declared, and the
  // thread starts to run at once and writes to the two above.
  std::thread thread_;
};

TEST_F(ApiTest, AnUnreadUploadEndsAsNoAnswerWithinTheWait) {
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePost);
  f.action = "stop_reading";
  f.hold = "upload";
  fault(f);
  std::shared_ptr<http::Transport> first = m_->transport->current();
  // Eight MiB is far more than the server's 4096-byte receive buffer and the client's own buffers
  // take in, so the upload is sure to get stuck before its end.
  FixedCiphertext sent(Buffer(8u << 20, 'a'));
  Flight flight([&] {
    return exchange(*m_, Context::Background(), "POST", mailboxPath(*m_, "/messages?prekey_sha256=00"),
                    Send::Cipher(sent), nullptr, Into::None());
  });
  ASSERT_TRUE(server_->WaitHeld("upload"));
  // The body moves until the buffers are full; then a whole window passes
  // with no byte.  (The exact window is the scripted tests'.)
  for (int i = 0; i < 100 && !flight.finished(); ++i) {
    // Each turn lets a full 60 s window pass on the manual timers, then gives the sockets 50 ms of
    // real time. While bytes still move they restart the window; the first window without one ends
    // the request. A hundred turns bound the loop to about five real seconds.
    timers_->Advance(60s);
    std::this_thread::sleep_for(50ms);
  }
  Partial<Answer>& a = flight.done();
  EXPECT_EQ(a.error.message(), "POST " + mailboxPath(*m_, "/messages") + ": no answer within the wait");
  const TransportError* t = As<TransportError>(a.error);
  ASSERT_NE(t, nullptr);
  // ErrStalled and not ErrNoAnswer, since the body never went out whole. The message is the same
  // for both, so the cause has to be looked at. After the timeout the mailbox also holds a new
  // transport in place of the stuck one.
  EXPECT_TRUE(t->Cause == ErrStalled()) << t->Cause.message();
  EXPECT_NE(m_->transport->current(), first);
}

// A cancel with a cause of its own (a signal's, which names it) stops the
// call as a plain cancel does, the cause still reachable.
TEST_F(ApiTest, APlainCallEndsAtItsLimitAndACancelStopsIt) {
  static constexpr Sentinel kSignal{"interrupted"};
  const Error signal = WithWords(kSignal, "SIGINT");
  for (int how : {0, 1, 2}) {  // the limit, a cancel, a cancel with a cause
    SCOPED_TRACE(how);
    const bool cancel = how > 0;
    testserver::Fault f;
    f.action = "hold";
    f.hold = "plain";
    fault(f);
    std::shared_ptr<http::Transport> first = m_->transport->current();
    auto [ctx, stop] = WithCancel(Context::Background());
    Flight flight([&, ctx = ctx] {
      return exchange(*m_, ctx, "GET", "/v1/", Send::None(), nullptr, Into::None());
    });
    // The request has to be in flight before the timers move. If Advance ran first, the limit
    // would start counting after it, and the 60 s below would not be reached.
    ASSERT_TRUE(server_->WaitHeld("plain"));
    if (cancel) {
      // An empty error makes this a plain cancel; the other form hands over the signal's error,
      // which must then be found in what the call returns.
      stop(how == 2 ? signal : Error());
    } else {
      // One second short of the limit the timer is still pending. The next second completes the 60
      // s and ends the call.
      timers_->Advance(59s);
      EXPECT_EQ(timers_->pending(), 1u);
      timers_->Advance(1s);
    }
    Partial<Answer>& a = flight.done();
    const TransportError* t = As<TransportError>(a.error);
    ASSERT_NE(t, nullptr) << a.error.message();
    if (cancel) {
      EXPECT_EQ(a.error.message(), "GET /v1/: stopped before an answer came");
      EXPECT_EQ(Is(a.error, kSignal), how == 2);
      EXPECT_EQ(m_->transport->current(), first);  // the caller went: nothing to mend
    } else {
      EXPECT_EQ(a.error.message(), "GET /v1/: no answer within the wait");
      EXPECT_TRUE(Is(a.error, ErrDeadlineExceeded));
      EXPECT_NE(m_->transport->current(), first);
    }
    EXPECT_EQ(timers_->pending(), 0u);
    // Lets the held request go, so that the next round can use the same hold name again.
    server_->Release("plain");
  }
}

TEST_F(ApiTest, SendsABodyOnceAndAsksNoContinue) {
  // A large body goes at once, with no "Expect: 100-continue" round.
  FixedCiphertext big(Buffer(3u << 20, 'a'));
  Partial<Answer> a = exchange(*m_, Context::Background(), "PUT", mailboxPath(*m_, "/acl"), Send::Cipher(big),
                               nullptr, Into::None());
  std::vector<testserver::LogEntry> entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Header("Expect"), "");
  EXPECT_EQ(entries[0].Header("Content-Type"), "application/vnd.age");
  EXPECT_EQ(entries[0].body_size, 3u << 20);

  // A kept connection that dies under the request: a GET goes again on a
  // new one, a POST whose body went out does not.
  for (std::string_view method : {"GET", "POST"}) {
    // Opens a connection and leaves it kept, so that the next request goes out on a used one. The
    // log is cleared afterwards, and the counts below cover the tested request alone.
    ASSERT_TRUE(exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None()).ok());
    server_->ClearLog();
    testserver::Fault f;
    f.route = std::string(method == "GET" ? testserver::kRouteDocument : testserver::kRoutePost);
    f.action = "lose_answer";
    fault(f);
    FixedCiphertext sent(Buffer(100, 'a'));
    a = method == "GET"
            ? exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None())
            : exchange(*m_, Context::Background(), "POST", mailboxPath(*m_, "/messages?prekey_sha256=00"),
                       Send::Cipher(sent), nullptr, Into::None());
    entries = log();
    if (method == "GET") {
      EXPECT_TRUE(a.ok()) << a.error.message();
      ASSERT_EQ(entries.size(), 2u);
      // Two entries from different connections: the request whose answer was lost, and its repeat.
      EXPECT_NE(entries[0].connection, entries[1].connection);
    } else {
      EXPECT_EQ(a.error.message(), "POST " + mailboxPath(*m_, "/messages") + ": no answer that is HTTP");
      // The server got this message whole, so a repeat could post it twice. The call fails instead
      // and leaves that choice to its caller.
      EXPECT_EQ(entries.size(), 1u);
    }
  }
}

// The steps ownerWith calls, scripted, with the order they ran in.
struct Steps {
  std::vector<std::string> ran;
  // Numbers the passes, "pass 1", then "pass 2", so that the Authorization header in the server's
  // log tells which one a request carried.
  int passes = 0;
  // The functions keep a pointer to this object, so it must live as long as the mailbox may call
  // them. Each round of the test below installs a new one over the last before it makes a request.
  void install(Mailbox& m) {
    m.ownerSteps.pass = [this](const Context&) -> Result<std::string> {
      ran.push_back("pass");
      return "pass " + std::to_string(++passes);
    };
    m.ownerSteps.dropPass = [this] {
      ran.push_back("drop");
      return Error();
    };
    m.ownerSteps.known = [this](const Context&) {
      ran.push_back("known");
      return Error();
    };
  }
};

TEST_F(ApiTest, OwnerTriesOnceMoreAfterARefusedPass) {
  struct Case {
    std::string problem;
    uint64_t count;
    std::vector<std::string> ran;
    int status;  // of the answer that comes back
  } cases[] = {
      {"invalid_pass", 2, {"pass", "drop", "pass"}, 401},
      {"pass_expired", 1, {"pass", "drop", "pass"}, 404},
      {"certificate_superseded", 1, {"pass", "known", "drop", "pass"}, 404},
      {"certificate_revoked", 1, {"pass", "drop", "pass"}, 404},
      {"sender_not_registered", 2, {"pass"}, 403},  // not a pass refusal: no second attempt
  };
  // A count of 2 refuses both attempts, and the 401 comes back. With a count of 1 the second
  // attempt reaches the server proper, which does not know this mailbox and answers 404. A
  // superseded certificate runs the known step before the old pass is dropped.
  for (const Case& c : cases) {
    server_->ClearLog();
    Steps steps;
    steps.install(*m_);
    testserver::Fault f;
    f.route = std::string(testserver::kRouteMailbox);
    f.count = c.count;
    f.problem = c.problem;
    fault(f);
    protocol::MailboxResponse rec;
    Partial<Answer> a = owner(*m_, Context::Background(), "GET", mailboxPath(*m_, ""), Send::None(),
                              Into::Record(&rec));
    EXPECT_EQ(steps.ran, c.ran) << c.problem;
    EXPECT_EQ(a.value.status, c.status) << c.problem;
    std::vector<testserver::LogEntry> entries = log();
    ASSERT_EQ(entries.size(), c.ran.size() == 1 ? 1u : 2u) << c.problem;
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(entries[i].Header("Authorization"), "pass " + std::to_string(i + 1));
    // The last case scripts two faults and uses one, as no second attempt is made. The one left
    // over would otherwise answer the next request.
    server_->ClearFaults();
  }
  // The second refusal comes back as the server gave it.
  Steps steps;
  steps.install(*m_);
  testserver::Fault f;
  // Two refusals are needed, one for each attempt; with one, the second attempt would get another
  // answer.
  f.count = 2;
  f.problem = "invalid_pass";
  fault(f);
  Partial<Answer> a = owner(*m_, Context::Background(), "GET", "/v1/", Send::None(), Into::None());
  EXPECT_EQ(code(a.error), "invalid_pass");

  // An error of a step comes back at once, with no further request.
  server_->ClearLog();
  // This step now fails, so owner returns its error before it drops the pass or sends the request
  // again.
  m_->ownerSteps.known = [](const Context&) { return Error::New("no record"); };
  f.count = 1;
  f.problem = "certificate_superseded";
  fault(f);
  a = owner(*m_, Context::Background(), "GET", "/v1/", Send::None(), Into::None());
  EXPECT_EQ(a.error.message(), "no record");
  EXPECT_EQ(log().size(), 1u);
  m_->ownerSteps.pass = [](const Context&) -> Result<std::string> { return Error::New("cannot sign"); };
  a = owner(*m_, Context::Background(), "GET", "/v1/", Send::None(), Into::None());
  EXPECT_EQ(a.error.message(), "cannot sign");
  // Still the one request from before: without a pass nothing is sent.
  EXPECT_EQ(log().size(), 1u);
}


// A transport that answers by a script run on the calling thread, so that
// a case can move the manual timers between the bytes it hands over.
class ScriptedTransport final : public http::Transport {
 public:
  using Script = std::function<Result<http::Response>(const Context&, const http::Request&, const http::Trace&)>;
  // The script runs inside RoundTrip on the caller's thread, so a timer that falls due in Advance
  // has already acted when Advance returns. A script can therefore ask the context right away
  // whether a window closed.
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}
  Result<http::Response> RoundTrip(const Context& ctx, const http::Request& request,
                                   const http::Trace& trace) override {
    return script_(ctx, request, trace);
  }
  // A copy is a distinct object with the same script. It behaves alike, yet comparing pointers
  // still tells it from the first, which renewed() depends on.
  std::shared_ptr<http::Transport> Copy() const override { return std::make_shared<ScriptedTransport>(script_); }

 private:
  Script script_;
};

http::Response answerOf(int status, std::string body, int version_major = 1) {
  http::Response r;
  r.status = status;
  r.version_major = version_major;
  r.body = std::make_unique<http::MemoryBody>(ToBuffer(body));
  return r;
}

// A body that runs a step before each read; a step returns the bytes to
// hand over ("" ends the body) or an error.
class StepBody final : public http::Body {
 public:
  explicit StepBody(std::function<Result<std::string>()> step) : step_(std::move(step)) {}
  // Bytes that do not fit into the span are dropped and not kept for the next read, so a step
  // should hand over short pieces, such as the ten bytes used below. An empty piece gives 0, which
  // ends the body.
  Result<size_t> Read(std::span<uint8_t> into) override {
    Result<std::string> next = step_();
    if (!next.ok()) return next.error();
    size_t n = std::min(into.size(), next->size());
    std::copy_n(next->begin(), n, into.begin());
    return n;
  }

 private:
  std::function<Result<std::string>()> step_;
};

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timers_ = std::make_shared<http::ManualTimers>();
    m_ = MustMailbox("", Options{});
    m_->setIdentityForTest(NewIdentity());
    // Nothing connects to this address, because the script takes the place of the network. It has
    // to be one that the client accepts as a base.
    m_->base = "http://127.0.0.1:9";
    m_->stall = true;
    m_->timers = timers_;
  }
  // Installs the script; returns the round tripper first in force.
  std::shared_ptr<http::Transport> script(ScriptedTransport::Script s) {
    // Each call replaces both the transport and the pointer that renewed() compares with, so every
    // case starts out as not renewed.
    first_ = std::make_shared<ScriptedTransport>(std::move(s));
    m_->transport = std::make_shared<ClientTransport>(first_);
    return first_;
  }
  bool renewed() const { return m_->transport->current() != first_; }

  std::shared_ptr<http::ManualTimers> timers_;
  std::unique_ptr<Mailbox> m_;
  std::shared_ptr<http::Transport> first_;
};

TEST_F(ScriptedTest, ReadsAnAnswerOnlyToItsLimit) {
  const size_t mib16 = 16u << 20;
  auto padded = [](std::string head, size_t size, std::string tail) {
    // Fills the middle with spaces, which JSON allows there, so the text is valid at any size and
    // length alone decides. For 16 MiB, "{" and "}" get 16777214 spaces between them. The size
    // must be at least that of head and tail together, or the subtraction wraps.
    head.append(size - head.size() - tail.size(), ' ');
    return head + tail;
  };
  const std::string receipt = R"({"id":"a","received_at":"b","expires_at":"c"})";
  struct Case {
    std::string name;
    // Chooses the limit under test: 4096 bytes for the receipt that answers a ciphertext, 16 MiB
    // for other records.
    bool send;  // the request carries a ciphertext
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {"a record of 16 MiB", false, 200, padded("{", mib16, "}"), true},
      {"a record of 16 MiB and a byte", false, 200, padded("{", mib16 + 1, "}"), false},
      {"a receipt of 4096 bytes", true, 200, padded(receipt.substr(0, receipt.size() - 1), 4096, "}"), true},
      {"a receipt of 4097 bytes", true, 201, padded(receipt.substr(0, receipt.size() - 1), 4097, "}"), false},
  };
  for (const Case& c : cases) {
    script([&](const Context&, const http::Request&, const http::Trace&) -> Result<http::Response> {
      return answerOf(c.status, c.body);
    });
    FixedCiphertext sent(ToBuffer("age"));
    protocol::Receipt rec;
    Partial<Answer> a = exchange(*m_, Context::Background(), "POST", "/v1/x/messages?prekey_sha256=00",
                                 c.send ? Send::Cipher(sent) : Send::None(), nullptr, Into::Record(&rec));
    EXPECT_EQ(a.ok(), c.ok) << c.name << ": " << a.error.message();
    if (!c.ok) {
      // One space too many is the sole difference from the row before, and the answer then fails
      // as text that is not JSON.
      EXPECT_TRUE(Is(a.error, json::ErrNotJSONText)) << c.name;
      EXPECT_TRUE(a.error.message().starts_with("POST /v1/x/messages: the response is not the JSON expected: "))
          << a.error.message();
    }
  }
  // A problem answered to a send is read to 16 MiB.
  std::string problem = problemBody("content_too_large", 413, typeOf("content_too_large"));
  script([&](const Context&, const http::Request&, const http::Trace&) -> Result<http::Response> {
    // The 8000 bytes are past the receipt's limit, so keeping the code shows that the small limit
    // does not hold for problems.
    return answerOf(413, padded(problem.substr(0, problem.size() - 1), 8000, "}"));
  });
  FixedCiphertext sent(ToBuffer("age"));
  Partial<Answer> a = exchange(*m_, Context::Background(), "POST", "/v1/x/messages", Send::Cipher(sent), nullptr,
                               Into::None());
  EXPECT_EQ(code(a.error), "content_too_large") << a.error.message();
}

TEST_F(ScriptedTest, MarksAnAnswerThatCameOverHTTP2) {
  // HTTP/2 goes first so that the second round shows the mailbox's mark going back to false: it
  // follows the latest answer.
  for (int major : {2, 1}) {
    script([&](const Context&, const http::Request&, const http::Trace&) -> Result<http::Response> {
      return answerOf(204, "", major);
    });
    Partial<Answer> a = exchange(*m_, Context::Background(), "DELETE", "/v1/x/messages/1", Send::None(), nullptr,
                                 Into::None());
    ASSERT_TRUE(a.ok()) << a.error.message();
    EXPECT_EQ(a.value.h2, major == 2);
    EXPECT_EQ(m_->http2.load(), major == 2);
  }
}

// The send's windows: a byte each 59 s keeps it going, then the answer must
// come within 60 s of the body's end.
TEST_F(ScriptedTest, ASendStallsOnlyWhenNoByteMovesOrNoAnswerComes) {
  struct Case {
    std::string name;
    std::function<void(const http::Trace&)> run;  // on the sending thread
    // Points at the one error expected, which tells a stalled send from a missing answer. Their
    // messages are the same.
    const Error* cause;                            // null: the answer comes
  };
  const Case cases[] = {
      {"a byte each 59 s, then an answer 59 s after the body's end",
       [&](const http::Trace& t) {
         // Each byte restarts the window. Three gaps of 59 s and then 59 s of waiting make 236 s
         // in all, yet no single wait reaches 60 s.
         for (int i = 0; i < 3; ++i) {
           timers_->Advance(59s);
           t.moved();
         }
         t.body_sent();
         timers_->Advance(59s);
       },
       nullptr},
      {"no byte for 60 s", [&](const http::Trace& t) {
         t.moved();
         timers_->Advance(60s);
       },
       &ErrStalled()},
      {"no answer within 60 s of the body's last byte",
       [&](const http::Trace& t) {
         timers_->Advance(30s);
         t.moved();
         // From here the answer's window counts: 59 s and 1 s make the 60. If the byte in between
         // restarted it, only one second would have passed at the end and the answer would come
         // through.
         t.body_sent();
         timers_->Advance(59s);
         // Bytes after the body's end do not keep the answer's window.
         t.moved();
         timers_->Advance(1s);
       },
       &ErrNoAnswer()},
  };
  for (const Case& c : cases) {
    script([&](const Context& ctx, const http::Request&, const http::Trace& trace) -> Result<http::Response> {
      c.run(trace);
      // Plays the part of a real transport that gives up when its context ends and passes on the
      // cause.
      if (ctx.Done()) return ctx.Cause();
      return answerOf(200, R"({"id":"a","received_at":"b","expires_at":"c"})");
    });
    FixedCiphertext sent(Buffer(1000, 'a'));
    protocol::Receipt rec;
    Partial<Answer> a = exchange(*m_, Context::Background(), "POST", "/v1/x/messages?prekey_sha256=00",
                                 Send::Cipher(sent), nullptr, Into::Record(&rec));
    if (c.cause == nullptr) {
      EXPECT_TRUE(a.ok()) << c.name << ": " << a.error.message();
      EXPECT_FALSE(renewed()) << c.name;
    } else {
      EXPECT_EQ(a.error.message(), "POST /v1/x/messages: no answer within the wait") << c.name;
      const TransportError* t = As<TransportError>(a.error);
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_TRUE(t->Cause == *c.cause) << c.name << ": " << t->Cause.message();
      EXPECT_TRUE(renewed()) << c.name;
    }
    EXPECT_EQ(timers_->pending(), 0u) << c.name;  // every window stopped
  }
}

// A download counts every byte read as progress, through the last one.
TEST_F(ScriptedTest, ADownloadStallsWhenItsBytesStop) {
  for (bool stops : {false, true}) {
    int reads = 0;
    script([&](const Context& ctx, const http::Request&, const http::Trace&) -> Result<http::Response> {
      timers_->Advance(30s);  // the answer's head
      http::Response r;
      r.status = 200;
      // The context is copied because the body is read after the script has returned.
      r.body = std::make_unique<StepBody>([&, ctx]() -> Result<std::string> {
        ++reads;
        // The first byte 59 s after the request, then one read each 59 s.
        timers_->Advance(reads == 1 ? 29s : reads == 3 && stops ? 60s : 59s);
        if (ctx.Done()) return ctx.Cause();
        return reads < 4 ? std::string(10, 'c') : std::string();
      });
      return r;
    });
    FixedCiphertext got({}, 30);
    Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/x/messages/1", Send::None(), nullptr,
                                 Into::Cipher(got));
    if (!stops) {
      EXPECT_TRUE(a.ok()) << a.error.message();
      EXPECT_EQ(got.got.size(), 30u);
      continue;
    }
    EXPECT_EQ(a.error.message(), "GET /v1/x/messages/1: no answer within the wait");
    const TransportError* t = As<TransportError>(a.error);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->Cause == ErrStalled()) << t->Cause.message();
    // The head came before the stall, so the status is known although the body failed.
    EXPECT_EQ(a.value.status, 200);
    EXPECT_TRUE(renewed());
  }
  // The listing's check comes back beside the answer.
  script([&](const Context&, const http::Request&, const http::Trace&) -> Result<http::Response> {
    return answerOf(200, "short");
  });
  FixedCiphertext got({}, 30);
  Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/x/messages/1", Send::None(), nullptr,
                               Into::Cipher(got));
  EXPECT_EQ(a.error.message(), "GET /v1/x/messages/1: the response is not the 30 bytes of ciphertext the list gives");
  EXPECT_EQ(a.value.status, 200);
  // Five bytes where 30 were expected is a complaint about the content and no timeout, so the
  // transport stays.
  EXPECT_FALSE(renewed());
}

// A held call's window counts from the moment a connection is in hand.
TEST_F(ScriptedTest, AHeldCallCountsItsWindowFromTheConnection) {
  script([&](const Context& ctx, const http::Request&, const http::Trace& trace) -> Result<http::Response> {
    timers_->Advance(15s);  // the dial
    trace.got_connection(false);
    // By now 34 s have passed since the call began, well over the 20 s allowed, but 19 s since the
    // connection. A window counted from the start would have closed here. The one second that
    // follows completes the 20.
    timers_->Advance(19s);
    if (ctx.Done()) return Error::New("cut too soon");
    timers_->Advance(1s);
    return ctx.Cause();
  });
  // The length of the hold travels in the context, not as an argument of exchange.
  Context held = withHeldFor(Context::Background(), 20s);
  Partial<Answer> a = exchange(*m_, held, "GET", "/v1/x/messages?wait=5", Send::None(), nullptr, Into::None());
  const TransportError* t = As<TransportError>(a.error);
  ASSERT_NE(t, nullptr) << a.error.message();
  // The words are those of other timeouts; the cause alone shows that the hold's own window ended
  // the call.
  EXPECT_TRUE(t->Cause == ErrHeldOut()) << t->Cause.message();
  EXPECT_EQ(t->Kind, "no answer within the wait");
  EXPECT_TRUE(renewed());
}

// A client given in the options keeps its own limits.
TEST_F(ScriptedTest, AGivenClientGetsNoWindows) {
  m_->stall = false;
  for (bool cipher : {false, true}) {
    script([&](const Context& ctx, const http::Request&, const http::Trace& trace) -> Result<http::Response> {
      // Checked while the request is under way, when a window would be pending if one had been
      // started.
      EXPECT_EQ(timers_->pending(), 0u);
      // Ten times the usual 60 s, and the context must still be running afterwards.
      timers_->Advance(600s);
      // The hook may be unset here, since no window is there to be told of progress, so it is
      // tested before the call.
      if (trace.moved) trace.moved();
      EXPECT_FALSE(ctx.Done());
      return answerOf(204, "");
    });
    FixedCiphertext sent(Buffer(10, 'a'));
    Partial<Answer> a = exchange(*m_, Context::Background(), "POST", "/v1/x/messages",
                                 cipher ? Send::Cipher(sent) : Send::None(), nullptr, Into::None());
    EXPECT_TRUE(a.ok()) << a.error.message();
  }
}
}  // namespace
}  // namespace nevrik::client
