// TLS sessions across commands: each mailbox here is what a new process
// makes (its own transport and ticket cache, nothing in memory), so a
// resumption can only come from the "tls-ticket" file the one before left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/api.h"
#include "client/cafile.h"
#include "client/mailbox.h"
#include "client/ticket.h"
#include "client/ticket_internal.h"
#include "client/transport.h"
#include "client_testing.h"
#include "server/server.h"
#include "support/testing.h"
#include "support/tls_peers.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using nevrik::testing::Certs;
using nevrik::testing::Child;
using nevrik::testing::SServer;
using nevrik::testing::TempDir;

struct Got {
  Error err;
  int status = 0;
  int version_major = 0;
  std::string page;
  int handshakes = 0;
  bool resumed = false;  // the last handshake's
  std::string alpn;
};

// One request through the mailbox's HTTP client.
Got Get(Mailbox& m, std::string_view path) {
  Got g;
  http::Trace trace;
  trace.tls_done = [&g](const http::TlsState& s) {
    g.handshakes++;
    g.resumed = s.resumed;
    g.alpn = s.alpn;
  };
  http::Request req;
  req.url = m.base + std::string(path);
  Result<http::Response> r = m.transport->current()->RoundTrip(Context::Background(), req, trace);
  if (!r.ok()) {
    g.err = r.error();
    return g;
  }
  g.status = r->status;
  g.version_major = r->version_major;
  Buffer body;
  g.err = http::ReadAll(*r->body, &body);
  g.page = std::string(AsText(body));
  return g;
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(dir_.File("keys").c_str(), 0700), 0); }

  // A new process's mailbox of the one directory, trusting the CA file.
  std::unique_ptr<Mailbox> Process(const std::string& base, const std::string& ca_path, Time now) {
    Result<CAFile> ca = ReadCAFile(ca_path);
    EXPECT_TRUE(ca.ok()) << ca.error().message();
    Options o;
    o.Base = base;
    if (ca.ok()) o.RootCAs = ca->pem;
    o.Now = std::make_shared<FakeClock>(now);
    return testing::MustMailbox(dir_.path(), o);
  }
  std::string file() const { return dir_.File("keys/tls-ticket"); }
  bool present() const { return access(file().c_str(), F_OK) == 0; }
  // The last verified full handshake the file records.
  std::optional<int64_t> full() const {
    std::optional<TicketFile> f = decodeTicketFile(dir_.Read("keys/tls-ticket"));
    return f ? f->full : std::nullopt;
  }

  TempDir dir_;
  const Time t0_ = FromUnixSeconds(UnixSeconds(std::chrono::system_clock::now()));
};

TEST_F(Resume, OpensslServerPageSaysReused) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  int port = 0;
  {
    SServer server(certs, "good");
    ASSERT_TRUE(server.up());
    port = server.port();
    Got first = Get(*Process(server.Url(), certs.Path("ca.pem"), t0_), "/");
    ASSERT_TRUE(first.err.ok()) << first.err.message();
    EXPECT_NE(first.page.find("New, TLSv1.3"), std::string::npos) << first.page;
    ASSERT_TRUE(present());
    EXPECT_EQ(testing::ModeOf(file()), 0600u);

    Got second = Get(*Process(server.Url(), certs.Path("ca.pem"), t0_ + 1h), "/");
    ASSERT_TRUE(second.err.ok()) << second.err.message();
    EXPECT_NE(second.page.find("Reused, TLSv1.3"), std::string::npos) << second.page;
    EXPECT_TRUE(second.resumed);
  }
  // The server restarted on the same port with new ticket keys: the offer
  // fails, a full handshake verifies and the file is rewritten.
  SServer restarted(certs, "good", {}, port);
  ASSERT_TRUE(restarted.up());
  EXPECT_EQ(full(), UnixSeconds(t0_));
  Got third = Get(*Process(restarted.Url(), certs.Path("ca.pem"), t0_ + 2h), "/");
  ASSERT_TRUE(third.err.ok()) << third.err.message();
  EXPECT_NE(third.page.find("New, TLSv1.3"), std::string::npos) << third.page;
  EXPECT_EQ(full(), UnixSeconds(t0_ + 2h));
  Got fourth = Get(*Process(restarted.Url(), certs.Path("ca.pem"), t0_ + 3h), "/");
  EXPECT_NE(fourth.page.find("Reused, TLSv1.3"), std::string::npos) << fourth.page;
}

TEST_F(Resume, Tls12WritesNoFile) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  SServer server(certs, "good", {"-tls1_2"});
  ASSERT_TRUE(server.up());
  for (Duration later : {Duration(0s), Duration(1h)}) {
    Got g = Get(*Process(server.Url(), certs.Path("ca.pem"), t0_ + later), "/");
    ASSERT_TRUE(g.err.ok()) << g.err.message();
    EXPECT_NE(g.page.find("New, TLSv1.2"), std::string::npos) << g.page;
    EXPECT_FALSE(present());
  }
}

// One test server for the suite.
class ResumeOnTestServer : public Resume {
 protected:
  static void SetUpTestSuite() {
    server_ = new testserver::Server();
    ASSERT_TRUE(server_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::unique_ptr<Mailbox> At(Time now) { return Process(server_->https_url(), server_->ca_path(), now); }
  // GET /v1/ from a new process at that time; whether the server resumed.
  bool ResumedAt(Time now) {
    Got g = Get(*At(now), "/v1/");
    EXPECT_TRUE(g.err.ok()) << g.err.message();
    EXPECT_EQ(g.status, 200);
    return server_->Log().back().resumed;
  }
  static testserver::Server* server_;
};
testserver::Server* ResumeOnTestServer::server_ = nullptr;

TEST_F(ResumeOnTestServer, TwentyFourHoursByTheMailboxClock) {
  EXPECT_FALSE(ResumedAt(t0_));
  EXPECT_TRUE(ResumedAt(t0_ + 1h));
  // The last resumption did not move the full handshake: at 24 h from it
  // the session is still offered, a second later it is not, and the file
  // is removed before the new full handshake writes it again.
  EXPECT_TRUE(ResumedAt(t0_ + 24h));
  std::unique_ptr<Mailbox> late = At(t0_ + 24h + 1s);
  EXPECT_EQ(late->tickets->Get("127.0.0.1"), nullptr);
  EXPECT_FALSE(present());
  EXPECT_FALSE(ResumedAt(t0_ + 24h + 1s));
  EXPECT_TRUE(present());
  EXPECT_TRUE(ResumedAt(t0_ + 48h + 1s));
  EXPECT_FALSE(ResumedAt(t0_ + 48h + 2s));
}

TEST_F(ResumeOnTestServer, AChangedCAFileIsNeverBypassed) {
  EXPECT_FALSE(ResumedAt(t0_));
  // The same CA and one more root: a session verified under the old roots
  // is not offered.
  Certs certs;
  ASSERT_TRUE(certs.ok());
  TempDir ca;
  ca.Write("ca.pem", ReadCAFile(server_->ca_path())->pem + certs.Read("other.pem"));
  Got g = Get(*Process(server_->https_url(), ca.File("ca.pem"), t0_ + 1h), "/v1/");
  ASSERT_TRUE(g.err.ok()) << g.err.message();
  EXPECT_FALSE(server_->Log().back().resumed);
  // That full handshake wrote the file under the new roots, so the old
  // CA file does not resume it either.
  EXPECT_FALSE(ResumedAt(t0_ + 2h));
}

// Whether a peer program is installed.
bool Have(const char* program) {
  return nevrik::testing::RunCommand(std::string("command -v ") + program).status == 0;
}

TEST_F(Resume, OverHttp2ToNghttpd) {
  if (!Have("nghttpd")) GTEST_SKIP() << "nghttpd is not installed (package nghttp2-server)";
  Certs certs;
  ASSERT_TRUE(certs.ok());
  TempDir docroot;
  docroot.Write("hello.txt", "over h2\n");
  int port = nevrik::testing::FreePort();
  Child nghttpd({"nghttpd", "--address=127.0.0.1", "-d", docroot.path(), std::to_string(port),
                 certs.Path("good.key"), certs.Path("good.pem")});
  ASSERT_TRUE(nghttpd.started() && nevrik::testing::AwaitListening(port));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // nghttpd keeps sessions in a cache of its own and forgets one whose
  // connection ends without its own close_notify, so the first command's
  // connection stays open meanwhile; the second mailbox has nothing in
  // memory and resumes from the file alone.
  std::vector<std::unique_ptr<Mailbox>> open;
  for (bool again : {false, true}) {
    auto m = Process(base, certs.Path("ca.pem"), t0_ + (again ? 1h : 0h));
    Got g = Get(*m, "/hello.txt");
    open.push_back(std::move(m));
    ASSERT_TRUE(g.err.ok()) << g.err.message();
    EXPECT_EQ(g.page, "over h2\n");
    EXPECT_EQ(g.version_major, 2);
    EXPECT_EQ(g.alpn, "h2");
    EXPECT_EQ(g.resumed, again);
    EXPECT_TRUE(present());
  }
}

TEST_F(ResumeOnTestServer, OverHttp2ThroughNghttpx) {
  if (!Have("nghttpx")) GTEST_SKIP() << "nghttpx is not installed (package nghttp2-proxy)";
  Certs certs;
  ASSERT_TRUE(certs.ok());
  int port = nevrik::testing::FreePort();
  Child nghttpx({"nghttpx", "--frontend=127.0.0.1," + std::to_string(port),
                 "--backend=127.0.0.1," + std::to_string(server_->http_port()), "--workers=1", "--no-ocsp",
                 "--conf=/dev/null", certs.Path("good.key"), certs.Path("good.pem")});
  ASSERT_TRUE(nghttpx.started() && nevrik::testing::AwaitListening(port));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  for (bool again : {false, true}) {
    Got g = Get(*Process(base, certs.Path("ca.pem"), t0_ + (again ? 1h : 0h)), "/v1/");
    ASSERT_TRUE(g.err.ok()) << g.err.message();
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.version_major, 2);
    EXPECT_EQ(g.alpn, "h2");
    EXPECT_EQ(g.resumed, again);
    EXPECT_EQ(server_->Log().back().target, "/v1/");
  }
  // The exchange tells the hold it was h2.
  auto m = Process(base, certs.Path("ca.pem"), t0_ + 2h);
  Partial<Answer> a = exchange(*m, Context::Background(), "GET", "/v1/", Send::None(), nullptr, Into::None());
  ASSERT_TRUE(a.ok()) << a.error.message();
  EXPECT_TRUE(a.value.h2);
  EXPECT_TRUE(m->http2.load());
}

}  // namespace
}  // namespace nevrik::client
