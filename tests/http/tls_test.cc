/*
 * Runs real TLS handshakes between CurlTransport and local servers, and checks which certificates
 * are accepted, when sessions are resumed and how HTTP/2 is negotiated. Fetch makes one request
 * and copies what the trace reports about each handshake into a Fetched, which the tests then
 * compare with the server's page. RecordingCache wraps the real session cache and logs the
 * transport's calls in order, so a test can tell a session that was offered from one that was
 * stored or dropped. Servers that must break a handshake are raw sockets that hang up.
 */
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/curl.h"
#include "http/errors.h"
#include "raw_server.h"
#include "support/testing.h"
#include "support/tls_peers.h"

namespace nevrik::http {
namespace {

using nevrik::testing::Certs;
using nevrik::testing::Child;
using nevrik::testing::SServer;
using nevrik::testing::TempDir;

// The four vectors run in parallel, with one entry per tls_done call. err holds the failure of the
// round trip or, after an answer, of reading its body; status stays 0 when no answer came.
struct Fetched {
  Error err;
  int status = 0;
  std::string page;
  std::vector<TlsState> handshakes;  // pointers cleared: only the flags and names kept
  std::vector<std::string> leaf_names;
  std::vector<int> chain_lengths;
  std::vector<std::string> alpn;
};

Fetched Fetch(Transport& t, const std::string& url) {
  Fetched f;
  Trace trace;
  trace.tls_done = [&](const TlsState& s) {
    TlsState kept;
    kept.resumed = s.resumed;
    kept.verify_result = s.verify_result;
    f.handshakes.push_back(kept);
    // Starts empty, so a handshake without a leaf still adds a name and the vectors keep the same
    // length.
    char cn[256] = "";
    if (s.leaf) X509_NAME_get_text_by_NID(X509_get_subject_name(s.leaf), NID_commonName, cn, sizeof cn);
    f.leaf_names.emplace_back(cn);
    f.chain_lengths.push_back(s.verified_chain ? sk_X509_num(s.verified_chain) : 0);
    f.alpn.emplace_back(s.alpn);
  };
  Request req;
  req.url = url;
  Result<Response> r = t.RoundTrip(Context::Background(), req, trace);
  if (!r.ok()) {
    // Handshakes seen before the failure stay in f, so a test can look at them after an error too.
    f.err = r.error();
    return f;
  }
  f.status = r->status;
  Buffer body;
  f.err = ReadAll(*r->body, &body);
  f.page = std::string(AsText(body));
  return f;
}

Settings Trusting(const Certs& certs, std::string_view ca = "ca.pem") {
  Settings s;
  s.ca_pem = certs.Read(ca);
  return s;
}

TEST(Tls, TheGivenRootsAloneAreTrusted) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  SServer good(certs, "good");
  SServer wrong(certs, "wrong");
  ASSERT_TRUE(good.up() && wrong.up());

  // One transport serves both hosts, yet each fetch expects a full handshake of its own: the host
  // differs and the settings hold no session cache.
  CurlTransport trusting(Trusting(certs));
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Fetched f = Fetch(trusting, good.Url(host));
    ASSERT_TRUE(f.err.ok()) << host << ": " << f.err.message();
    EXPECT_EQ(f.status, 200);
    ASSERT_EQ(f.handshakes.size(), 1u);
    EXPECT_FALSE(f.handshakes[0].resumed);
    EXPECT_EQ(f.handshakes[0].verify_result, X509_V_OK);
    EXPECT_EQ(f.leaf_names[0], "good");
    EXPECT_EQ(f.chain_lengths[0], 2);
    EXPECT_EQ(f.alpn[0], "");
  }

  // Each case has one thing wrong. The first two reach the good server with roots that did not
  // issue its certificate; the third has the right root but a certificate for another name. They
  // must fail alike, as kCertificate.
  struct Case {
    const char* what;
    Settings settings;
    std::string url;
  } cases[] = {
      {"another CA", Trusting(certs, "other.pem"), good.Url()},
      {"the system's roots", Settings(), good.Url()},
      {"a leaf for another name", Trusting(certs), wrong.Url()},
  };
  for (Case& c : cases) {
    CurlTransport t(std::move(c.settings));
    Fetched f = Fetch(t, c.url);
    ASSERT_FALSE(f.err.ok()) << c.what;
    EXPECT_EQ(FailureOf(f.err), Failure::kCertificate) << c.what << ": " << f.err.message();
  }
}

// Records what the transport asks of the cache around an inner one.
class RecordingCache final : public SessionCache {
 public:
  SessionPtr Get(std::string_view name) override {
    std::lock_guard lock(mu_);
    // Logged and looked up under one lock, so the order of the log is the order in which the inner
    // cache was asked.
    log_.push_back("get " + std::string(name));
    return inner_.Get(name);
  }
  void Put(std::string_view name, SSL_SESSION* s) override {
    std::lock_guard lock(mu_);
    // A null session is the transport's way to drop a name, and is logged as such before it is
    // passed on.
    log_.push_back((s ? "put " : "drop ") + std::string(name));
    inner_.Put(name, s);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t size() const { return inner_.size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  LruSessionCache inner_;
};

TEST(Tls, SessionsResumeThroughTheCache) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  // Both versions are run because they deliver sessions differently: TLS 1.3 sends tickets after
  // the handshake, so the cache is checked once Fetch has read the page, not from within tls_done.
  for (bool tls12 : {false, true}) {
    SServer server(certs, "good", tls12 ? std::vector<std::string>{"-tls1_2"} : std::vector<std::string>{});
    ASSERT_TRUE(server.up());
    auto cache = std::make_shared<RecordingCache>();
    Settings s = Trusting(certs);
    s.sessions = cache;
    CurlTransport first(s);
    Fetched a = Fetch(first, server.Url());
    ASSERT_TRUE(a.err.ok()) << a.err.message();
    // The page gives the server's view of the handshake and the trace gives the client's; the
    // second fetch checks both.
    EXPECT_NE(a.page.find("New, "), std::string::npos);
    EXPECT_EQ(cache->size(), 1u);

    // A copy has no connection of its own: it resumes on a new one.
    std::shared_ptr<Transport> second = first.Copy();
    Fetched b = Fetch(*second, server.Url());
    ASSERT_TRUE(b.err.ok()) << b.err.message();
    EXPECT_NE(b.page.find("Reused, "), std::string::npos) << (tls12 ? "TLS 1.2" : "TLS 1.3");
    ASSERT_EQ(b.handshakes.size(), 1u);
    EXPECT_TRUE(b.handshakes[0].resumed);
    EXPECT_EQ(b.leaf_names[0], "good");
    std::vector<std::string> log = cache->log();
    // A lower bound, as a TLS 1.3 server may send several tickets and so cause several puts. The
    // least is a get and a put for the first fetch and a get for the second.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "get 127.0.0.1");
    EXPECT_EQ(log[1], "put 127.0.0.1");
  }
}

TEST(Tls, AFailedHandshakeDropsTheSessionItOffered) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  // Shared by both transports below. Its names carry no port, so the session stored from the good
  // server is the one found for the rude server at the same address.
  auto cache = std::make_shared<RecordingCache>();
  {
    SServer server(certs, "good");
    ASSERT_TRUE(server.up());
    Settings s = Trusting(certs);
    s.sessions = cache;
    CurlTransport t(s);
    ASSERT_TRUE(Fetch(t, server.Url()).err.ok());
    ASSERT_EQ(cache->size(), 1u);
  }
  // A server that reads the ClientHello and hangs up.
  testing::RawServer rude([](int fd, int) {
    char buf[1024];
    (void)recv(fd, buf, sizeof buf, 0);
  });
  Settings s = Trusting(certs);
  s.sessions = cache;
  CurlTransport t(s);
  Fetched f = Fetch(t, "https://127.0.0.1:" + std::to_string(rude.port()) + "/");
  ASSERT_FALSE(f.err.ok());
  EXPECT_EQ(cache->size(), 0u);
  // The last call must be the drop, so nothing stored the session again after the failure.
  EXPECT_EQ(cache->log().back(), "drop 127.0.0.1");
}

// A handshake with a TLS proxy named by its address carries no server name
// (libcurl sends none to an address): it is not the server's, so the
// server's session is neither offered to it nor dropped when it fails.
TEST(Tls, AProxysHandshakeIsNotTheServers) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  testing::RawServer proxy([](int fd, int) {
    char buf[1024];
    (void)recv(fd, buf, sizeof buf, 0);
  });
  auto cache = std::make_shared<RecordingCache>();
  Settings s = Trusting(certs);
  s.sessions = cache;
  CurlTransport t(s);
  // libcurl honours both spellings, and either could exempt the host and bypass the proxy this
  // test needs.
  for (const char* v : {"no_proxy", "NO_PROXY"}) unsetenv(v);
  // The https scheme makes the client start TLS with the proxy itself before it asks for a tunnel,
  // so the hang-up hits the proxy's handshake. The target's name need not resolve.
  setenv("https_proxy", ("https://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Fetched f = Fetch(t, "https://nevrik-proxy-check.invalid/");
  unsetenv("https_proxy");
  EXPECT_FALSE(f.err.ok());
  EXPECT_TRUE(f.handshakes.empty());
  EXPECT_EQ(cache->log(), std::vector<std::string>{});
}

TEST(Tls, Http2ByAlpn) {
  if (nevrik::testing::RunCommand("command -v nghttpd").status != 0)
    GTEST_SKIP() << "nghttpd is not installed (package nghttp2-server)";
  Certs certs;
  ASSERT_TRUE(certs.ok());
  TempDir docroot;
  docroot.Write("hello.txt", "over h2\n");
  int port = nevrik::testing::FreePort();
  Child nghttpd({"nghttpd", "--address=127.0.0.1", "-d", docroot.path(), std::to_string(port),
                 certs.Path("good.key"), certs.Path("good.pem")});
  // The port was picked before the child started, so wait until the child listens on it;
  // connecting earlier would be refused.
  ASSERT_TRUE(nghttpd.started() && nevrik::testing::AwaitListening(port));

  Settings settings = Trusting(certs);
  settings.sessions = std::make_shared<LruSessionCache>();
  CurlTransport t(settings);
  // reused gets an entry per request and resumed one per handshake. The second request shares the
  // first's connection, so three requests give three entries in reused but two in resumed.
  std::vector<bool> reused;
  std::vector<bool> resumed;
  Trace trace;
  std::string alpn;
  trace.tls_done = [&](const TlsState& s) {
    alpn = s.alpn;
    resumed.push_back(s.resumed);
  };
  trace.got_connection = [&](bool r) { reused.push_back(r); };
  // Two requests on one connection, then one on a copy's new connection,
  // which resumes the session.
  std::shared_ptr<Transport> copy = t.Copy();
  for (Transport* on : {static_cast<Transport*>(&t), static_cast<Transport*>(&t), copy.get()}) {
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/hello.txt";
    Result<Response> r = on->RoundTrip(Context::Background(), req, trace);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->version_major, 2);
    EXPECT_TRUE(r->headers.Has("Content-Length"));
    Buffer body;
    ASSERT_TRUE(ReadAll(*r->body, &body).ok());
    EXPECT_EQ(AsText(body), "over h2\n");
  }
  EXPECT_EQ(alpn, "h2");
  EXPECT_EQ(reused, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(resumed, (std::vector<bool>{false, true}));

  // A large answer through the paused buffer, read slowly, then one cut
  // at its limit; the stream after it still works.
  std::string big(6 * 1024 * 1024 + 5, '\0');
  // i * 13 modulo 26 alone would alternate between two letters; the shift moves them on at each
  // KiB. Byte 0 is 'a' and byte 1024 is 'b' (13312 + 1 leaves 1), so a lost or repeated KiB shows.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 13 + (i >> 10)) % 26);
  docroot.Write("big", big);
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/big";
  Result<Response> r = t.RoundTrip(Context::Background(), req, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string got;
  uint8_t chunk[1000];
  for (;;) {
    Result<size_t> n = r->body->Read(chunk);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // A read of zero bytes is the end of the body; a failure would have come as an error.
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(chunk), *n);
  }
  EXPECT_TRUE(got == big);
  r->body.reset();
  req.answer_limit = 100000;
  r = t.RoundTrip(Context::Background(), req, {});
  ASSERT_TRUE(r.ok());
  Buffer cut;
  // The limit ends the body as a normal end would: ReadAll succeeds with exactly 100000 bytes.
  ASSERT_TRUE(ReadAll(*r->body, &cut).ok());
  EXPECT_EQ(cut.size(), 100000u);
  r->body.reset();
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/hello.txt";
  req.answer_limit = kDefaultAnswerLimit;
  r = t.RoundTrip(Context::Background(), req, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace nevrik::http
