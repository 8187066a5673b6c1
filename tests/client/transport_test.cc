/*
 * Checks which server URLs a mailbox may call and how the transport built from its options
 * behaves. The URL rule is tried on its own, then when a mailbox is made, then on single requests,
 * where it must hold even for a transport the caller supplied. The later tests send requests to
 * local listeners and read their logs, which show where a request really went. The proxy test
 * changes the environment of the whole process, so its variables must be set before the mailboxes
 * are made and removed afterwards.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/mailbox.h"
#include "client/ticket.h"
#include "client/transport.h"
#include "client_testing.h"
#include "http/raw_server.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

TEST(CheckServerURL, HttpsAnywhereButPort80AndHttpOnlyToThisMachineByAddress) {
  // The two endings a refusal can have. The full message is the URL in quotes followed by one of
  // them, and it is compared whole below.
  constexpr std::string_view kPort80 = " is not a server this client calls: https is never on port 80";
  constexpr std::string_view kOther =
      " is not a server this client calls: one is https, or http only to this machine, by its address "
      "(127.0.0.0/8, ::1)";
  // The port is compared as a number, so 00080 is refused like 80, while plain http may use port
  // 80 on this machine. Loopback must be written as a full dotted address or as ::1: localhost,
  // 127.1 and the longer spellings of ::1 are refused.
  struct Case {
    std::string_view url;
    std::string_view refusal;  // empty: accepted
  } cases[] = {
      {"https://mail.example", ""},
      {"https://mail.example:443/base/path", ""},
      {"HTTPS://mail.example:8443", ""},
      {"https://[2001:db8::1]:81", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:80", ""},
      {"http://127.200.3.4:8080", ""},
      {"http://[::1]:9000", ""},
      {"https://mail.example:80", kPort80},
      {"https://mail.example:00080", kPort80},
      {"https://127.0.0.1:80", kPort80},
      {"http://localhost:8080", kOther},
      {"http://[::ffff:127.0.0.1]:8080", kOther},
      {"http://[0:0:0:0:0:0:0:1]:8080", kOther},
      {"http://128.0.0.1", kOther},
      {"http://127.1", kOther},
      {"http://mail.example", kOther},
      {"ftp://127.0.0.1", kOther},
      {"https://", kOther},
      {"https:///v1/", kOther},
      {"https://user@mail.example", kOther},
      {"mail.example", kOther},
      {"https://mail.example/n?x", kOther},
      {"https://mail.example/?", kOther},
      {"https://mail.example/n#top", kOther},
  };
  for (const Case& c : cases) {
    Result<http::Url> r = checkServerURL(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().message();
      // One function returns the parsed URL and the other only an error. Both must give the same
      // verdict on each URL.
      EXPECT_TRUE(CheckServerURL(c.url).ok()) << c.url;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(Is(r.error(), ErrServerURL)) << c.url;
    EXPECT_EQ(r.error().message(), "\"" + std::string(c.url) + "\"" + std::string(c.refusal));
    EXPECT_FALSE(CheckServerURL(c.url).ok()) << c.url;
  }
}

TEST(CheckServerURL, RequestsGoToTheReadingThatWasChecked) {
  Result<http::Url> r = checkServerURL("HTTP://127.0.0.1:8080/v1/a");
  ASSERT_TRUE(r.ok());
  // The scheme comes back in lower case, so what is sent is the parsed form and not the caller's
  // spelling.
  EXPECT_EQ(r->String(), "http://127.0.0.1:8080/v1/a");
  // The quoted URL is cut at 80 characters.
  std::string long_url = "http://localhost/" + std::string(100, 'a');
  // The URL is 117 characters long, 17 before the run of letters and 100 in it. The message keeps
  // the first 80, so 63 of the letters remain.
  Result<http::Url> l = checkServerURL(long_url);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().message().starts_with("\"" + long_url.substr(0, 80) + "\" is not")) << l.error().message();
}

using testing::TempDir;

// A caller's round tripper that answers 204 to everything and counts.
class CountingTransport final : public http::Transport {
 public:
  // Records the URL before answering, so the list shows exactly which requests got through the
  // mailbox's wrapper.
  Result<http::Response> RoundTrip(const Context&, const http::Request& req, const http::Trace&) override {
    sent.push_back(req.url);
    http::Response r;
    r.status = 204;
    r.body = std::make_unique<http::MemoryBody>(Buffer());
    return r;
  }
  std::vector<std::string> sent;
};

// Asks for the current transport on each call, so a request sent after a renewal uses the one then
// in place.
Result<http::Response> Send(Mailbox& m, const std::string& url) {
  http::Request req;
  req.url = url;
  return m.transport->current()->RoundTrip(Context::Background(), req, {});
}

TEST(NewMailbox, TheServerURLAndTheRootsAreCheckedBeforeAnythingIsBuilt) {
  const std::string both =
      "RootCAs sets the default HTTP client's CAs, and an HTTPClient given says its own: set the CAs in its "
      "transport";
  Options o;
  o.Base = "http://mail.example/";
  Result<std::unique_ptr<Mailbox>> m = newMailbox("", o);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrServerURL));
  // The message lacks the slash the option ended with: the base is trimmed before it is checked.
  EXPECT_TRUE(m.error().message().starts_with("\"http://mail.example\" is not")) << m.error().message();

  o.Base = "";
  // The certificate text is not a usable one, but the conflict between the two options is reported
  // first, so it doesn't matter here.
  o.HTTPClient = std::make_shared<CountingTransport>();
  o.RootCAs = "-----BEGIN CERTIFICATE-----";
  m = newMailbox("", o);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), both);
  // With the caller's transport taken away, what remains wrong is the set of CAs, which is present
  // but empty.
  o.HTTPClient = nullptr;
  o.RootCAs = "";
  EXPECT_FALSE(newMailbox("", o).ok());  // no roots would mean the system's
}

TEST(NewMailbox, TheCallersTransportIsUsedAsItIsAndWrapped) {
  TempDir t;
  auto caller = std::make_shared<CountingTransport>();
  Options o;
  o.Base = "https://mail.example";
  o.HTTPClient = caller;
  auto m = testing::MustMailbox(t.path(), o);
  // Stall detection and the ticket cache belong to the mailbox's own transport, so with a caller's
  // transport both are off and no ticket file is named.
  EXPECT_FALSE(m->stall);
  EXPECT_EQ(m->tickets, nullptr);
  EXPECT_EQ(m->ticketFile, "");
  std::shared_ptr<http::Transport> rt = m->transport->current();
  EXPECT_NE(rt, caller);  // the mailbox's own wrapper around it

  Result<http::Response> r = Send(*m, "https://mail.example/v1/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 204);
  // The URL rule holds on every request, whatever the round tripper.
  r = Send(*m, "http://mail.example/v1/");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrServerURL));
  EXPECT_TRUE(r.error().message().starts_with("\"http://mail.example\" is not")) << r.error().message();
  r = Send(*m, "https://mail.example/v1/a b");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), http::ErrBadUrl));
  // Three requests were sent and one arrived: the plain http one and the one with a space were
  // refused in the wrapper, before the caller's code saw them.
  EXPECT_EQ(caller->sent, std::vector<std::string>{"https://mail.example/v1/"});
  // It cannot be copied, so a renewal keeps it.
  m->transport->renew(rt);
  EXPECT_EQ(m->transport->current(), rt);

  // The mailbox's own transport: stall detection, a ticket cache with a
  // directory and none without, and a renewal puts a fresh copy in place.
  o.HTTPClient = nullptr;
  m = testing::MustMailbox(t.path(), o);
  EXPECT_TRUE(m->stall);
  ASSERT_NE(m->tickets, nullptr);
  EXPECT_EQ(m->tickets->file(), m->path({"tls-ticket"}));
  // The cache goes by the host name alone, without scheme or port.
  EXPECT_EQ(m->tickets->name(), "mail.example");
  rt = m->transport->current();
  // The caller passes the transport it found wanting. Here that is the current one, so it is
  // replaced.
  m->transport->renew(rt);
  EXPECT_NE(m->transport->current(), rt);
  EXPECT_NE(m->transport->current(), nullptr);
  // Without a directory there is nowhere to keep the file, so there is no ticket cache, but stall
  // detection stays on.
  m = testing::MustMailbox("", o);
  EXPECT_TRUE(m->stall);
  EXPECT_EQ(m->tickets, nullptr);
}

// The proxy variables name a recording listener: the mailbox's requests to
// this machine go direct, those to another host through it.
TEST(MailboxTransport, ProxiesNeverCarryThisMachine) {
  testserver::Server server;
  ASSERT_TRUE(server.Start().ok());
  // The proxy's handler and the test both touch the list, so each takes this lock first.
  std::mutex mu;
  std::vector<std::string> proxied;
  http::testing::RawServer proxy([&](int fd, int) {
    http::testing::RawRequest req;
    if (!http::testing::RawServer::ReadRequest(fd, &req)) return;
    {
      std::lock_guard lock(mu);
      proxied.push_back(req.line());
    }
    // Refusing the tunnel ends the request at the proxy, so the test never reaches out to another
    // host.
    http::testing::RawServer::Write(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  // Variables inherited from the environment could exempt a host or name another proxy, and the
  // outcome would then depend on the machine running the test.
  for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", at.c_str(), 1);
  setenv("https_proxy", at.c_str(), 1);

  Options o;
  o.Base = server.http_url();
  auto direct = testing::MustMailbox("", o);
  Result<http::Response> r = Send(*direct, direct->base + "/v1/");
  EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? "" : r.error().message());
  // Names under .invalid are reserved and never resolve. The request can still reach the proxy,
  // because with a tunnel the proxy is the one to look up the host.
  o.Base = "https://nevrik-proxy-check.invalid";
  auto far = testing::MustMailbox("", o);
  EXPECT_FALSE(Send(*far, far->base + "/v1/").ok());  // the proxy refuses the tunnel
  // The environment is shared by the whole process, so later tests would otherwise send their
  // requests to a listener that is gone.
  unsetenv("http_proxy");
  unsetenv("https_proxy");

  ASSERT_EQ(server.Log().size(), 1u);
  EXPECT_EQ(server.Log()[0].target, "/v1/");
  std::lock_guard lock(mu);
  EXPECT_EQ(proxied, std::vector<std::string>{"CONNECT nevrik-proxy-check.invalid:443 HTTP/1.1"});
}

// No redirect is followed: the answer comes back as it is.
TEST(MailboxTransport, ARedirectComesBackAsItIs) {
  testserver::Server server;
  ASSERT_TRUE(server.Start().ok());
  testserver::Fault f;
  f.route = std::string(testserver::kRouteDocument);
  f.status = 302;
  f.body = "";
  // The redirect points back to the same server, so a client that followed it would leave a second
  // entry in the log.
  f.headers = {"Location: " + server.http_url() + "/elsewhere"};
  ASSERT_TRUE(server.AddFault(f).ok());
  Options o;
  o.Base = server.http_url();
  auto m = testing::MustMailbox("", o);
  Result<http::Response> r = Send(*m, m->base + "/v1/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  // One logged request shows that the redirect was not followed, which the status alone would not
  // prove for the second address.
  EXPECT_EQ(server.Log().size(), 1u);
}

}  // namespace
}  // namespace nevrik::client
