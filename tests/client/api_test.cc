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

std::string problemBody(std::string_view code, int status, std::string_view type) {
  return R"({"type":")" + std::string(type) + R"(","title":"t","status":)" + std::to_string(status) +
         R"(,"code":")" + std::string(code) + R"("})";
}

std::string typeOf(std::string_view code) { return protocol::Code(std::string(code)).TypeURI(); }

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
  void SetUp() override {
    server_->ClearFaults();
    server_->ClearLog();
    server_->SetLeaf(testserver::Leaf::kGood);
    timers_ = std::make_shared<http::ManualTimers>();
    m_ = box(server_->http_url());
  }
  void TearDown() override { server_->Release(""); }

  std::unique_ptr<Mailbox> box(const std::string& base, std::string ca_pem = {}) {
    Options o;
    o.Base = base;
    std::unique_ptr<Mailbox> m = MustMailbox("", o);
    m->setIdentityForTest(NewIdentity());
    http::Settings settings;
    settings.ca_pem = std::move(ca_pem);
    m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(std::move(settings)));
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
  protocol::AdoptRequest adopt{.Key = "<k&>"};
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
  EXPECT_EQ(log().size(), std::size(cases) + 1);
}

TEST_F(ApiTest, ReadsRetryAfterAsWholeSecondsUpToADay) {
  struct Case {
    std::string header;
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
  m_->base = "http://example.com";
  Partial<Answer> a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_TRUE(Is(a.error, ErrServerURL)) << a.error.message();

  m_->base = server_->http_url();
  m_->ended = Error::New("revoked");
  Error ended = m_->ended;
  a = call(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_TRUE(Is(a.error, ended));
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
  for (const Case& c : cases) {
    Error e = noAnswer("GET /v1/", "no answer that is HTTP", c.cause);
    const TransportError* t = As<TransportError>(e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Kind, c.kind) << c.cause.message();
    EXPECT_EQ(e.message(), "GET /v1/: " + c.kind);
    EXPECT_TRUE(Is(e, c.cause));
  }
  EXPECT_TRUE(timedOut(ErrStalled()));
  EXPECT_TRUE(timedOut(Wrap("x", curl(28))));
  EXPECT_FALSE(timedOut(Error(ErrCanceled)));
  EXPECT_FALSE(timedOut(curl(7)));
}

TEST_F(ApiTest, NamesTheFailuresOfARealConnection) {
  // Nothing listens on a port just closed.
  std::string closed;
  {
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
  f.bytes = 200;  // inside the body
  fault(f);
  a = exchange(*m_, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  EXPECT_EQ(a.error.message(), "GET /v1/: an answer whose body could not be read");
  EXPECT_EQ(a.value.status, 200);
}

// The steps ownerWith calls, scripted, with the order they ran in.
struct Steps {
  std::vector<std::string> ran;
  int passes = 0;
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
    server_->ClearFaults();
  }
  // The second refusal comes back as the server gave it.
  Steps steps;
  steps.install(*m_);
  testserver::Fault f;
  f.count = 2;
  f.problem = "invalid_pass";
  fault(f);
  Partial<Answer> a = owner(*m_, Context::Background(), "GET", "/v1/", Send::None(), Into::None());
  EXPECT_EQ(code(a.error), "invalid_pass");

  // An error of a step comes back at once, with no further request.
  server_->ClearLog();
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
  EXPECT_EQ(log().size(), 1u);
}

}  // namespace
}  // namespace nevrik::client
