/*
 * Exercises a cache that keeps one TLS session in a file, first as pure text encoding and
 * decoding, then through real handshakes with a local test server. A new cache on the same file
 * plays the part of a new process, and the server's log tells whether its session was resumed. The
 * cache also remembers the time of the last full, verified handshake; resuming must not move that
 * time, because it decides how long the file may serve. The server is shared by the fixture's
 * tests and put back to its defaults before each one, while the directory is new for each test.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/ticket.h"
#include "client/ticket_internal.h"
#include "client/readfile_internal.h"
#include "http/curl.h"
#include "server/server.h"
#include "support/testing.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using nevrik::testing::TempDir;

TEST(TicketFile, RoundTripsAndReadsOnlyItsOneForm) {
  // The session contains a newline, so it can be read back only by its stated length, not by
  // looking for the end of a line. The negative time shows that the sign survives.
  TicketFile f{.base = "https://mail.example:8443/base", .roots = "system", .full = -5, .session = "\x30\x01\n"};
  std::string data = encodeTicketFile(f);
  std::optional<TicketFile> back = decodeTicketFile(data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->base, f.base);
  EXPECT_EQ(back->roots, f.roots);
  EXPECT_EQ(back->full, f.full);
  EXPECT_EQ(back->session, f.session);

  // A missing time must come back as missing and not as 0, which would be a valid time.
  f.full = std::nullopt;
  back = decodeTicketFile(encodeTicketFile(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->full.has_value());

  // A correct beginning, where each field is a name, a byte count, a newline, the bytes and a
  // newline. Added to it, each bad tail below fails for its own reason and not for what comes
  // before.
  const std::string head = std::string(kTicketMagic) + "base 1\nb\nroots 1\nr\n";
  const char* bad[] = {
      "",
      "nevrik tls-ticket 2\nbase 1\nb\nroots 1\nr\nsession 1\nx",
      "base 1\nb\nroots 1\nr\nsession 1\nx",
  };
  for (const char* b : bad) EXPECT_FALSE(decodeTicketFile(b).has_value()) << b;
  const std::string bad_tails[] = {
      "session 1\n",                  // shorter than its length
      "session 1\nxy",                // bytes after the session
      "session 01\nx",                // a length not in canonical form
      "full -0\nsession 1\nx",        // "-0"
      "full 9223372036854775808\nsession 1\nx",  // above int64
      "full 1\nfull 2\nsession 1\nx",  // twice
      "session 1\nx\nfull 1\n",       // out of order
  };
  for (const std::string& t : bad_tails) EXPECT_FALSE(decodeTicketFile(head + t).has_value()) << t;
  // The lowest 64-bit value must be accepted, although the same digits without the minus sign are
  // refused above as too large.
  EXPECT_EQ(decodeTicketFile(head + "full -9223372036854775808\nsession 1\nx")->full, INT64_MIN);
}

// One test server for the suite; each test starts from the good leaf,
// TLS 1.3, and an empty log.
class TicketCacheTest : public ::testing::Test {
 protected:
  // Starting a server for each test would be slow to no purpose, so it is made once. The suite
  // owns it through a plain static pointer and deletes it in the teardown.
  static void SetUpTestSuite() {
    server_ = new testserver::Server();
    ASSERT_TRUE(server_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A test may switch the server to another leaf or to TLS 1.2, and the next test would inherit
    // that without these two calls.
    server_->SetLeaf(testserver::Leaf::kGood);
    server_->SetTLS12Only(false);
    Result<FileBytes> ca = readFile(server_->ca_path(), 1 << 20);
    ASSERT_TRUE(ca.ok());
    ca_ = ca->data;
  }

  std::string base() const { return server_->https_url(); }
  std::string file() const { return dir_.File("tls-ticket"); }
  bool present() const { return access(file().c_str(), F_OK) == 0; }

  // A cache as a new process makes it: nothing in memory, the file on disk.
  std::shared_ptr<ticketCache> Fresh(Time now, std::string base_url = "", std::string roots = "") {
    // An empty base or digest here means the server's own, so a test names only the one it wants
    // to differ.
    return newTicketCache(nullptr, file(), base_url.empty() ? base() : base_url,
                          roots.empty() ? RootsDigest(ca_) : roots, std::make_shared<FakeClock>(now));
  }

  // GET /v1/ through a new transport on that cache; whether the server
  // resumed the session.
  bool Call(const std::shared_ptr<ticketCache>& cache) {
    // Builds a new transport for each call, so no open connection is reused and the session can
    // come only from the cache.
    http::Settings s;
    s.ca_pem = ca_;
    s.sessions = cache;
    {
      http::CurlTransport t(s);
      http::Trace trace;
      // The cache learns the outcome of the handshake through this hook. That is where it takes
      // the time of a full one.
      trace.tls_done = [&](const http::TlsState& st) { cache->handshakeDone(st); };
      http::Request req;
      req.url = base() + "/v1/";
      Result<http::Response> r = t.RoundTrip(Context::Background(), req, trace);
      EXPECT_TRUE(r.ok()) << r.error().message();
      if (!r.ok()) return false;
      EXPECT_EQ(r->status, 200);
      // In TLS 1.3 the server sends its tickets after the handshake, so the client meets them
      // while reading. The body is read to its end before the transport goes away.
      Buffer body;
      EXPECT_TRUE(http::ReadAll(*r->body, &body).ok());
    }
    // The request just answered is the last one logged.
    return server_->Log().back().resumed;
  }

  // A file that doesn't decode is recorded as a failure and gives an empty value, so the caller's
  // comparisons fail too instead of reading a missing optional.
  TicketFile Stored() const {
    std::optional<TicketFile> f = decodeTicketFile(dir_.Read("tls-ticket"));
    if (!f) ADD_FAILURE() << "the ticket file does not read";
    return f.value_or(TicketFile{});
  }

  static testserver::Server* server_;
  std::string ca_;
  TempDir dir_;
  // A whole second, as the file keeps it.
  const Time t0_ = FromUnixSeconds(UnixSeconds(std::chrono::system_clock::now()));
};
testserver::Server* TicketCacheTest::server_ = nullptr;

TEST_F(TicketCacheTest, ANewProcessResumesFromTheFileAndResumptionNeverMovesFull) {
  auto first = Fresh(t0_);
  // There is no file yet, so this must be a full handshake, and it writes the file the rest of the
  // test relies on.
  EXPECT_FALSE(Call(first));
  EXPECT_EQ(first->full(), t0_);
  ASSERT_TRUE(present());
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The file holds session secrets, so its owner alone may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TicketFile f = Stored();
  EXPECT_EQ(f.base, base());
  EXPECT_EQ(f.roots, RootsDigest(ca_));
  EXPECT_EQ(f.full, UnixSeconds(t0_));

  auto second = Fresh(t0_ + 1h);
  EXPECT_TRUE(Call(second));
  EXPECT_EQ(second->full(), t0_);  // learnt from the file, not moved
  EXPECT_EQ(Stored().full, UnixSeconds(t0_));

  // The server restarted (new ticket keys): the offer fails, a full
  // handshake verifies again and rewrites the file.
  server_->RotateTicketKeys();
  auto third = Fresh(t0_ + 2h);
  EXPECT_FALSE(Call(third));
  EXPECT_EQ(third->full(), t0_ + 2h);
  EXPECT_EQ(Stored().full, UnixSeconds(t0_ + 2h));
  // Resuming here proves that the third cache replaced the unusable session in the file, not just
  // the time beside it.
  EXPECT_TRUE(Call(Fresh(t0_ + 3h)));
}

TEST_F(TicketCacheTest, TheFileServesTwentyFourHoursFromTheLastFullHandshake) {
  EXPECT_FALSE(Call(Fresh(t0_)));
  ASSERT_TRUE(present());
  // At 24 h exactly the session is offered and resumes.
  EXPECT_NE(Fresh(t0_ + 24h)->Get("127.0.0.1"), nullptr);
  // This resumption happens at the very limit and must not extend it; the next lookup is still
  // measured from the first handshake.
  EXPECT_TRUE(Call(Fresh(t0_ + 24h)));
  // A second later it is stale and removed, though resumed meanwhile.
  EXPECT_EQ(Fresh(t0_ + 24h + 1s)->Get("127.0.0.1"), nullptr);
  EXPECT_FALSE(present());
  // A clock that went back before the full handshake is not fresh either.
  EXPECT_FALSE(Call(Fresh(t0_)));
  // The call just before wrote the file with the time t0_, so its age by this clock is -1 s. An
  // age below zero is refused just like one above 24 hours.
  EXPECT_EQ(Fresh(t0_ - 1s)->Get("127.0.0.1"), nullptr);
  EXPECT_FALSE(present());
}

// A TLS 1.3 session without a ticket, encoded as a stored one would be.
std::string TicketlessSession() {
  // The context and the connection serve only to look up the cipher; nothing is ever connected.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  const unsigned char aes128[2] = {0x13, 0x01};
  http::SessionPtr s(SSL_SESSION_new());
  const unsigned char key[32] = {1};
  if (!SSL_SESSION_set_protocol_version(s.get(), TLS1_3_VERSION) ||
      !SSL_SESSION_set_cipher(s.get(), SSL_CIPHER_find(ssl.get(), aes128)) ||
      !SSL_SESSION_set1_master_key(s.get(), key, sizeof key))
    return "";
  // The cache's own encoder refuses a session without a ticket, so the bytes have to be made with
  // OpenSSL directly.
  EXPECT_FALSE(encodeSession(s.get()).has_value());  // never written
  // With a null output i2d_SSL_SESSION only returns the length needed, which sizes the string for
  // the second call.
  int n = i2d_SSL_SESSION(s.get(), nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  // The second call moves the pointer it is given past the bytes written, so it gets a copy and
  // not the string's own pointer.
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_SSL_SESSION(s.get(), &p);
  return out;
}

TEST_F(TicketCacheTest, AStaleOrForeignFileIsRemovedAndNotOffered) {
  EXPECT_FALSE(Call(Fresh(t0_)));
  // Kept in memory because each case below ends with the file removed, and several cases need the
  // good contents again.
  const std::string good = dir_.Read("tls-ticket");
  const TicketFile g = Stored();
  http::SessionPtr session = decodeSession(g.session);
  ASSERT_NE(session, nullptr);
  // The certificate is borrowed from the session and stays valid only as long as the session does.
  X509* leaf = SSL_SESSION_get0_peer(session.get());
  ASSERT_NE(leaf, nullptr);
  int day = 0, sec = 0;
  // A null start means the current time, so this gives the days and seconds left until the leaf
  // ends. With 1 day and 30 seconds left, the sum below is now plus 86430 seconds.
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, nullptr, X509_get0_notAfter(leaf)), 1);
  const Time not_after = FromUnixSeconds(UnixSeconds(std::chrono::system_clock::now()) + day * 86400LL + sec);

  // Copies the good file and changes one thing in it, so a refusal can be traced to that change.
  auto with = [&](auto change) {
    TicketFile f = g;
    change(f);
    return encodeTicketFile(f);
  };
  // The server's certificate doesn't cover this address, so a file that names it has a matching
  // base URL but a leaf for another name.
  const std::string other_host = "https://127.0.0.2:" + std::to_string(server_->https_port());
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string base, roots;
    Time now;
    bool learns;  // the file's full is taken
  } cases[] = {
      {"another base URL", good, 0600, base() + "/other", "", t0_, false},
      {"other roots", good, 0600, "", RootsDigest("another CA"), t0_, false},
      {"no ticket", with([](TicketFile& f) { f.session = TicketlessSession(); }), 0600, "", "", t0_, false},
      {"readable by others", good, 0644, "", "", t0_, false},
      {"not a ticket file", "nevrik tls-ticket 1\nbase 3\nhtt", 0600, "", "", t0_, false},
      {"a leaf not for the name", with([&](TicketFile& f) { f.base = other_host; }), 0600, other_host, "", t0_,
       true},
      {"a leaf expired by the cache's clock",
       with([&](TicketFile& f) { f.full = UnixSeconds(not_after) - 3600; }), 0600, "", "", not_after + 1s, true},
  };
  // The last two cases fail on the leaf, after base, roots and age have passed, so their time is
  // still taken. The expired one has a full handshake 3600 s before the leaf's end and a clock 1 s
  // after it: an age of 3601 s, well within 24 hours.
  for (const Case& c : cases) {
    dir_.Write("tls-ticket", c.content);
    // The mode is set separately after the write, so that it is exactly the case's own.
    ASSERT_EQ(chmod(file().c_str(), c.mode), 0);
    auto cache = Fresh(c.now, c.base, c.roots);
    EXPECT_EQ(cache->Get(cache->name()), nullptr) << c.what;
    EXPECT_FALSE(present()) << c.what;
    EXPECT_EQ(cache->full().has_value(), c.learns) << c.what;
  }
}

TEST_F(TicketCacheTest, OnlyAVerifiedFullHandshakeWithTheNamedServerSetsFull) {
  EXPECT_FALSE(Call(Fresh(t0_)));
  http::SessionPtr session = decodeSession(Stored().session);
  ASSERT_NE(session, nullptr);
  X509* leaf = SSL_SESSION_get0_peer(session.get());  // for 127.0.0.1, ::1 and localhost
  struct StackFree {
    // Frees the list alone. The certificate in it was pushed without taking a reference and still
    // belongs to the session.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  ASSERT_TRUE(sk_X509_push(chain.get(), leaf) > 0);

  struct Case {
    const char* what;
    std::string base;
    bool resumed;
    long verify;
    bool verified;
    bool sets;
  } cases[] = {
      {"verified, for the name", base(), false, X509_V_OK, true, true},
      {"verified, for localhost", "https://localhost:1", false, X509_V_OK, true, true},
      {"resumed", base(), true, X509_V_OK, true, false},
      {"not verified", base(), false, X509_V_ERR_CERT_HAS_EXPIRED, false, false},
      {"no verified chain", base(), false, X509_V_OK, false, false},
      {"another name", "https://127.0.0.2:1", false, X509_V_OK, true, false},
  };
  // The handshake states are filled in by hand, so combinations that a real server would not
  // easily produce can be tried.
  for (const Case& c : cases) {
    auto cache = Fresh(t0_ + 1h, c.base);
    http::TlsState s;
    s.resumed = c.resumed;
    s.verify_result = c.verify;
    // The peer's chain is present in each case; what counts is whether a verified one is, even
    // when the verify result says OK.
    s.verified_chain = c.verified ? chain.get() : nullptr;
    s.peer_chain = chain.get();
    s.leaf = leaf;
    cache->handshakeDone(s);
    EXPECT_EQ(cache->full().has_value(), c.sets) << c.what;
  }
}

TEST_F(TicketCacheTest, ATLS12SessionIsNeverWritten) {
  EXPECT_FALSE(Call(Fresh(t0_)));
  // A TLS 1.3 session is on disk before the switch, so its absence at the end shows that it was
  // removed and not just that nothing new was written.
  ASSERT_TRUE(present());
  server_->SetTLS12Only(true);
  auto cache = Fresh(t0_ + 1h);
  // The server no longer speaks TLS 1.3, so the stored session can't be resumed and the handshake
  // is a full one.
  EXPECT_FALSE(Call(cache));
  EXPECT_EQ(server_->Log().back().tls_version, "TLSv1.2");
  EXPECT_FALSE(present());
}

}  // namespace
}  // namespace nevrik::client
