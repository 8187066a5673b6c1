// The HTTP frame of the test server.  Beast parses every request and writes
// every well-formed answer; the fault seam writes the answer's bytes (or
// raw bytes of its own) to the same Asio stream, cut, dripped or not at all.
// One thread accepts per listener and one serves each connection with
// blocking reads and writes, so that holds and long polls are plain waits.
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/decimal.h"
#include "crypto/chased.h"
#include "crypto/hash.h"
#include "json/record.h"
#include "server/internal.h"

namespace nevrik::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

inline constexpr Sentinel ErrStart{"the test server could not start"};

constexpr size_t kBodyLimit = 32u << 20;  // above the 16 MiB a message may be, so 16 MiB + 1 is answered
constexpr size_t kChasedFrom = 1u << 20;   // smaller and chunked bodies are hashed once read

// A request's body as text, each piece appended to room made once from its
// Content-Length: string_body sizes the text up by each piece first, so a
// 16 MiB body was zero-filled once, then overwritten by its copy.  One
// from kChasedFrom on is hashed as it comes (crypto/chased.h): a posted
// message's id is its SHA-256, and taken after the last byte it held the
// answer back by the whole hash.  While it is, nothing is appended past
// the room the Content-Length made, so the bytes stay where they are.
// Only for reading; answers go out as string_body.
struct RequestBody {
  struct value_type {
    std::string text;
    // A large body's SHA-256, taken as it comes; after text, so that it
    // is destroyed first: its thread reads text.
    std::unique_ptr<crypto::ChasedHash> sha256;
  };

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.text.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      body_.text.reserve(static_cast<size_t>(*length));
      // The room is made here, at the first piece of the body, not with
      // the header: asked for before, the advice found no room to give.
      AdviseHugePages(body_.text.data(), body_.text.capacity());
      if (*length >= kChasedFrom) {
        body_.sha256 = std::make_unique<crypto::ChasedHash>(
            crypto::Hasher(crypto::HashAlgorithm::kSha256),
            ByteSpan(reinterpret_cast<const uint8_t*>(body_.text.data()), static_cast<size_t>(*length)), 0);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      // While the body is hashed as it comes its room must not move: the
      // parser gives no more than the Content-Length it was made for.
      const size_t room = body_.sha256 ? body_.text.capacity() : body_.text.max_size();
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (b.size() > room - body_.text.size()) {
          ec = http::error::buffer_overflow;
          break;
        }
        body_.text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      if (n != 0 && body_.sha256) body_.sha256->Grew(body_.text.size());
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// What the log and the handlers know of a connection.
struct Connection {
  uint64_t id = 0;
  uint16_t port = 0;
  uint16_t peer_port = 0;
  bool tls = false;
  bool resumed = false;
  std::string alpn;
  std::string version;
  int fd = -1;
  std::atomic<bool> done{false};
  // When the connection began to wait for its next request (steady clock,
  // nanoseconds); 0 while a request is in hand.  The watchdog shuts down a
  // connection that waits longer than the idle window: the TLS layer reads
  // ahead, so the socket itself cannot tell whether a request is waiting.
  std::atomic<int64_t> idle_since{0};
  std::mutex fd_mu;  // over fd: the connection's thread closes it, others shut it down
  void ShutDown() {
    std::lock_guard lock(fd_mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Idle() { idle_since = std::chrono::steady_clock::now().time_since_epoch().count(); }
  void Busy() { idle_since = 0; }
};


std::string QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // HTTP/1.1 only: a test that needs h2 puts a proxy in front.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == 8 && std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    clock = options.clock ? options.clock : SystemClock::Shared();
  }

  Options options;
  std::shared_ptr<const Clock> clock;
  std::atomic<int64_t> clock_offset{0};  // nanoseconds
  asio::io_context io;
  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    bool tls = false;
    uint16_t port = 0;
    tcp::endpoint at;  // where it listens, for Settle's probe
  };
  std::vector<Listener> listeners;
  uint16_t http_port = 0, https_port = 0;
  std::string dir, ca_path;
  bool own_dir = false;
  Leaves leaves;
  std::array<std::unique_ptr<ssl::context>, 3> contexts;
  std::atomic<int> leaf{0};
  std::atomic<bool> tls12_only{false};
  Mailboxes state;
  Faults faults;

  mutable std::mutex log_mu;
  std::vector<LogEntry> log;
  uint64_t next_seq = 1;

  std::mutex conn_mu;
  std::list<std::pair<std::thread, std::shared_ptr<Connection>>> connections;
  std::vector<std::thread> acceptors;
  std::thread watchdog;
  std::atomic<uint64_t> next_connection{1};
  std::atomic<bool> stopping{false};
  bool started = false;

  Time Now() const { return clock->Now() + Duration(clock_offset.load()); }

  Error MakeContexts() {
    Result<Leaves> l = MakeLeaves();
    if (!l.ok()) return l.error();
    leaves = std::move(*l);
    const std::pair<const std::string*, const std::string*> pairs[] = {
        {&leaves.good_cert, &leaves.good_key},
        {&leaves.wrong_cert, &leaves.wrong_key},
        {&leaves.expired_cert, &leaves.expired_key}};
    try {
      for (size_t i = 0; i < contexts.size(); ++i) {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        boost::system::error_code ec;
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
        ctx->use_certificate_chain(asio::buffer(*pairs[i].first), ec);
        if (ec) return WithWords(ErrStart, "the leaf: " + ec.message());
        ctx->use_private_key(asio::buffer(*pairs[i].second), ssl::context::pem, ec);
        if (ec) return WithWords(ErrStart, "the leaf's key: " + ec.message());
        SSL_CTX* native = ctx->native_handle();
        static const unsigned char kContext[] = "nevrik-testserver";
        SSL_CTX_set_session_id_context(native, kContext, sizeof kContext - 1);
        SSL_CTX_set_alpn_select_cb(native, SelectALPN, nullptr);
        contexts[i] = std::move(ctx);
      }
    } catch (const std::exception& e) {
      return WithWords(ErrStart, e.what());
    }
    RotateTicketKeys();
    return {};
  }

  void RotateTicketKeys() {
    for (auto& ctx : contexts) {
      if (!ctx) continue;
      unsigned char keys[80];
      if (RAND_bytes(keys, sizeof keys) != 1) continue;
      SSL_CTX_set_tlsext_ticket_keys(ctx->native_handle(), keys, sizeof keys);
      // Sessions kept by id would resume too: forget them with the keys.
      SSL_CTX_flush_sessions(ctx->native_handle(), std::numeric_limits<long>::max());
    }
  }

  // Binds address at *port (0: an ephemeral one, stored in *port).
  Error Listen(const asio::ip::address& address, bool tls, uint16_t* port) {
    auto a = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code ec;
    tcp::endpoint ep(address, *port);
    a->open(ep.protocol(), ec);
    if (!ec && address.is_v6()) a->set_option(asio::ip::v6_only(true), ec);
    if (!ec && options.receive_buffer > 0) a->set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return WithWords(ErrStart, "listening: " + ec.message());
    *port = a->local_endpoint().port();
    int fd = a->native_handle();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    listeners.push_back({std::move(a), tls, *port, tcp::endpoint(address, *port)});
    return {};
  }

  void Accept(tcp::acceptor* acceptor, bool tls, uint16_t port) {
    while (!stopping.load()) {
      boost::system::error_code ec;
      tcp::socket sock = acceptor->accept(ec);
      if (ec) {
        if (stopping.load()) return;
        continue;
      }
      auto conn = std::make_shared<Connection>();
      conn->id = next_connection++;
      conn->port = port;
      conn->tls = tls;
      conn->fd = sock.native_handle();
      conn->peer_port = sock.remote_endpoint(ec).port();
      ::fcntl(conn->fd, F_SETFD, FD_CLOEXEC);
      // An answer goes out whole at once, as a real server's does: without
      // this, an answer written after the TLS session tickets waits for
      // the client's delayed acknowledgement (some 40 ms) behind them.
      sock.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(conn_mu);
      // Join the threads of connections that are over.
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->second->done.load()) {
          it->first.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      if (stopping.load()) return;
      connections.emplace_back(std::thread([this, conn, s = std::move(sock)]() mutable {
                                 Serve(std::move(s), *conn);
                                 conn->done = true;
                               }),
                               conn);
    }
  }

  // Ends connections idle past the window.
  void Watch() {
    const int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(options.keep_alive_idle).count();
    while (!stopping.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::lock_guard lock(conn_mu);
      for (auto& [thread, conn] : connections) {
        int64_t since = conn->idle_since.load();
        if (since != 0 && now - since > window) {
          conn->ShutDown();
          conn->Busy();
        }
      }
    }
  }

  void Serve(tcp::socket sock, Connection& conn) {
    boost::system::error_code ec;
    if (!conn.tls) {
      Session(sock, conn);
    } else {
      ssl::stream<tcp::socket&> stream(sock, *contexts[static_cast<size_t>(leaf.load())]);
      if (tls12_only.load()) SSL_set_max_proto_version(stream.native_handle(), TLS1_2_VERSION);
      {
        conn.Idle();
        stream.handshake(ssl::stream_base::server, ec);
        conn.Busy();
        if (!ec) {
          SSL* s = stream.native_handle();
          conn.resumed = SSL_session_reused(s) == 1;
          const unsigned char* alpn = nullptr;
          unsigned int alpn_len = 0;
          SSL_get0_alpn_selected(s, &alpn, &alpn_len);
          if (alpn != nullptr) conn.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
          conn.version = SSL_get_version(s);
          Session(stream, conn);
        }
      }
    }
    std::lock_guard lock(conn.fd_mu);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    conn.fd = -1;
  }

  uint64_t AddLog(LogEntry e) {
    std::lock_guard lock(log_mu);
    e.seq = next_seq++;
    log.push_back(std::move(e));
    return log.back().seq;
  }
  void SetLogged(uint64_t seq, int status, uint64_t body_size, std::string problem = "") {
    std::lock_guard lock(log_mu);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->seq != seq) continue;
      it->status = status;
      it->body_size = body_size;
      it->problem = std::move(problem);
      return;
    }
  }

  template <class Stream>
  void Session(Stream& stream, Connection& conn) {
    beast::flat_buffer buffer;
    for (uint64_t n = 1; !stopping.load(); ++n) {
      http::request_parser<RequestBody> parser;
      parser.body_limit(kBodyLimit);
      boost::system::error_code ec;
      conn.Idle();
      http::read_header(stream, buffer, parser, ec);
      conn.Busy();
      if (ec) return;
      if (!Exchange(stream, conn, buffer, parser, n)) return;
    }
  }

  template <class Stream>
  bool WriteAll(Stream& stream, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  template <class Stream>
  bool WriteAll(Stream& stream, std::string_view head, std::string_view body) {
    boost::system::error_code ec;
    const std::array<asio::const_buffer, 2> both{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
    asio::write(stream, both, ec);
    return !ec;
  }
  // From this size an answer's body is written from where it lies.
  static constexpr size_t kGatheredBody = 64u << 10;
  // The room a request's body is read into at a time (the most the
  // parser asks of one read).
  static constexpr size_t kBodyRead = 64u << 10;

  // One request and its answer; false when the connection must close.
  template <class Stream>
  bool Exchange(Stream& stream, Connection& conn, beast::flat_buffer& buffer,
                http::request_parser<RequestBody>& parser, uint64_t n) {
    auto& req = parser.get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    bool control = r.path.rfind("/test/", 0) == 0;
    std::string route = control ? "" : RouteOf(r.method, r.path);
    std::optional<Fault> fault = route.empty() ? std::nullopt : faults.Take(route);

    uint64_t seq = 0;
    if (!control) {
      LogEntry e;
      e.method = r.method;
      e.target = r.target;
      e.route = route;
      for (const auto& [name, value] : r.headers) e.headers.push_back(name + ": " + value);
      e.connection = conn.id;
      e.request = n;
      e.port = conn.port;
      e.peer_port = conn.peer_port;
      e.tls = conn.tls;
      e.resumed = conn.resumed;
      e.alpn = conn.alpn;
      e.tls_version = conn.version;
      seq = AddLog(std::move(e));
    }
    std::string_view action = fault ? std::string_view(fault->action) : std::string_view();
    if (action == "close_before") return false;
    if (action == "raw") {
      std::string raw;
      for (uint64_t i = 0; i < fault->body_repeat; ++i) raw += fault->body.value_or("");
      WriteAll(stream, raw);
      return false;
    }
    if (action == "hold" && !faults.Wait(fault->hold)) return false;
    if (action == "stop_reading") {
      // Nothing more is read: the client's upload fills the buffers and stalls.
      std::atomic<bool> gone{false};
      std::thread watch([&] {
        while (!gone.load() && !stopping.load()) {
          pollfd p{conn.fd, POLLRDHUP, 0};
          if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) gone = true;
        }
      });
      faults.Wait(fault->hold, &gone);
      gone = true;
      watch.join();
      return false;
    }

    if (!parser.is_done()) {
      if (beast::iequals(req[http::field::expect], "100-continue") &&
          !WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
      // The parser reads as much as the buffer has room for, and a flat
      // buffer fresh from a header holds under a kilobyte: without room
      // made here a 16 MiB upload came in 20,000 reads.
      buffer.reserve(kBodyRead);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return false;
    }
    // The chase's digest when it saw the whole body, else taken here.
    if (!req.body().sha256 || !req.body().sha256->Finish(r.body_sha256))
      r.body_sha256 = crypto::Sha256(AsBytes(req.body().text));
    r.body = std::move(req.body().text);
    // Taken before the handler, which may move a posted body into its queue.
    const uint64_t body_size = r.body.size();
    int64_t offset = fault ? fault->clock_offset.seconds : 0;
    r.now = Now() + std::chrono::seconds(offset);

    // unhandled: the scripted answer alone, the request leaving no effect.
    Answer a = control ? Control(r) : action == "unhandled" ? Answer{} : state.Handle(r);
    if (fault) Script(*fault, &a);

    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    Settings settings = state.GetSettings();
    int64_t date_offset = fault ? fault->date_offset.seconds : 0;
    res.set(http::field::date, HTTPDate(r.now + std::chrono::seconds(date_offset)));
    res.set(http::field::server, "nevrik-testserver");
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    for (const auto& [name, value] : a.headers) res.insert(name, value);
    if (!control && !settings.deprecation.empty()) res.set("Deprecation", settings.deprecation);
    if (!control && !settings.sunset.empty()) res.set("Sunset", settings.sunset);
    bool keep = req.keep_alive() && n < options.keep_alive_requests && !stopping.load();
    res.keep_alive(keep);
    bool bodiless = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
    if (!bodiless) {
      res.body() = std::move(a.body);
      res.prepare_payload();
    }
    if (fault) {
      // Scripted header lines replace the handler's of the same name.
      std::set<std::string> replaced;
      for (const std::string& line : fault->headers) {
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (replaced.insert(name).second) res.erase(name);
        if (!value.empty()) res.insert(name, value);
      }
    }
    // A large answer with no fault goes out without being joined to its
    // head (one write of both, below); a small one, or a fault's cuts and
    // drips, as one run of bytes.
    const bool gathered = action.empty() && !res.chunked() && res.body().size() >= kGatheredBody;
    std::string bytes = gathered ? std::string() : Serialized(res);

    if (action == "lose_answer") {
      SetLogged(seq, 0, body_size);
      return false;
    }
    // The log is complete before any byte of the answer goes, so that a
    // client which has its answer finds its request logged.
    if (action == "close_after_headers" || action == "close_after_bytes") {
      size_t cut = action == "close_after_bytes" ? static_cast<size_t>(std::min<uint64_t>(fault->bytes, bytes.size()))
                                                 : bytes.find("\r\n\r\n") + 4;
      SetLogged(seq, 0, body_size);
      WriteAll(stream, std::string_view(bytes).substr(0, cut));
      return false;
    }
    SetLogged(seq, a.status, body_size, a.problem);
    if (gathered) {
      // Head and body in one gathered write, the body from where the answer
      // holds it: a message of 16 MiB is not copied once more to go out.
      return WriteAll(stream, Head(res), res.body()) && keep;
    }
    if (action == "drip") {
      size_t step = static_cast<size_t>(std::max<uint64_t>(fault->bytes, 1));
      for (size_t at = 0; at < bytes.size(); at += step) {
        if (stopping.load() || !WriteAll(stream, std::string_view(bytes).substr(at, step))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->interval_ms));
      }
    } else if (!WriteAll(stream, bytes)) {
      return false;
    }
    return keep;
  }

  // The answer's bytes as they go on the wire.  Unless chunked, that is its
  // header and then its body as it is, put in room made once: an answer of
  // 16 MiB is not grown through a string stream, a copy at each doubling.
  static std::string Serialized(const http::response<http::string_body>& res) {
    if (res.chunked()) {
      std::ostringstream out;
      out << res;
      return std::move(out).str();
    }
    std::string bytes = Head(res);
    const std::string& body = res.body();
    bytes.reserve(bytes.size() + body.size());
    bytes += body;
    return bytes;
  }
  // The status line and header lines of an answer that is not chunked.
  static std::string Head(const http::response<http::string_body>& res) {
    std::ostringstream head;
    head << res.base();
    return std::move(head).str();
  }

  // A fault's scripted answer over the handler's.
  static void Script(const Fault& f, Answer* a) {
    std::string body;
    if (f.body)
      for (uint64_t i = 0; i < f.body_repeat; ++i) body += *f.body;
    if (!f.problem.empty()) {
      *a = ProblemAnswer(f.problem, "scripted by a test");
      if (!f.problem_members.bytes.empty()) a->body = WithMembers(a->body, f.problem_members.bytes);
    }
    if (f.status != 0) {
      a->status = static_cast<int>(f.status);
      if (f.body) {
        a->body = std::move(body);
        a->content_type.clear();
        a->problem.clear();
      }
    } else if (f.body) {
      a->body = std::move(body);
      a->problem.clear();
    }
  }

  Answer Control(const Request& r);
};

namespace {

Answer ControlJSON(std::string body) {
  Answer a;
  a.content_type = "application/json";
  a.body = std::move(body);
  return a;
}

Answer ControlError(int status, std::string_view words) {
  Answer a;
  a.status = status;
  a.content_type = "text/plain";
  a.body = std::string(words) + "\n";
  return a;
}

}  // namespace

// The control endpoints: the C++ API over HTTP, for child processes and
// shell scripts.  Never logged and never faulted.
Answer Server::Impl::Control(const Request& r) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  if (m == "GET" && p == "/test/") {
    std::string body = "{\"http\":\"http://127.0.0.1:" + std::to_string(http_port) +
                       "\",\"https\":\"https://127.0.0.1:" + std::to_string(https_port) + "\",\"ca\":";
    json::Writer w(json::Style::kPlain);
    w.String(ca_path);
    return ControlJSON(body + w.Take() + "}");
  }
  if (p == "/test/faults") {
    if (m == "DELETE") {
      faults.Clear();
      return ControlJSON("{}");
    }
    if (m == "POST") {
      Fault f;
      if (Error e = json::Unmarshal(r.body, &f); !e.ok()) return ControlError(400, e.message());
      if (Error e = faults.Add(std::move(f)); !e.ok()) return ControlError(400, e.message());
      return ControlJSON("{}");
    }
  }
  if (m == "GET" && p == "/test/held") {
    uint64_t ms = ParseDecimal(QueryParam(r.query, "timeout_ms"), 600000).value_or(10000);
    bool held = faults.WaitHeld(QueryParam(r.query, "hold"), std::chrono::milliseconds(ms));
    return ControlJSON(held ? "{\"held\":true}" : "{\"held\":false}");
  }
  if (m == "POST" && p == "/test/release") {
    faults.Release(QueryParam(r.query, "hold"));
    return ControlJSON("{}");
  }
  if (p == "/test/log") {
    if (m == "DELETE") {
      std::lock_guard lock(log_mu);
      log.clear();
      return ControlJSON("{}");
    }
    if (m == "GET") {
      uint64_t after = ParseDecimal(QueryParam(r.query, "after")).value_or(0);
      std::vector<LogEntry> entries;
      {
        std::lock_guard lock(log_mu);
        for (const LogEntry& e : log)
          if (e.seq > after) entries.push_back(e);
      }
      return ControlJSON(json::Marshal(entries, json::Style::kPlain));
    }
  }
  if (m == "POST" && p == "/test/clock") {
    std::string text = QueryParam(r.query, "offset");
    bool negative = !text.empty() && text[0] == '-';
    std::optional<uint64_t> s = ParseDecimal(negative ? text.substr(1) : text, uint64_t{1} << 40);
    if (!s) return ControlError(400, "offset is whole seconds, optionally negative");
    int64_t seconds = negative ? -static_cast<int64_t>(*s) : static_cast<int64_t>(*s);
    clock_offset = std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds)).count();
    return ControlJSON("{}");
  }
  if (m == "POST" && p == "/test/tls") {
    std::string l = QueryParam(r.query, "leaf");
    if (l == "good") leaf = 0;
    if (l == "wrong_name") leaf = 1;
    if (l == "expired") leaf = 2;
    std::string only = QueryParam(r.query, "tls12_only");
    if (!only.empty()) tls12_only = only == "1";
    if (QueryParam(r.query, "rotate_tickets") == "1") RotateTicketKeys();
    return ControlJSON("{}");
  }
  if (p == "/test/document") {
    if (m == "GET") return ControlJSON(json::Marshal(state.Document()));
    if (m == "PUT") {
      protocol::ServerDocument d;
      if (Error e = json::Unmarshal(r.body, &d); !e.ok()) return ControlError(400, e.message());
      state.SetDocument(std::move(d));
      return ControlJSON("{}");
    }
  }
  if (p == "/test/settings") {
    if (m == "GET") return ControlJSON(json::Marshal(state.GetSettings()));
    if (m == "PUT") {
      Settings s;
      if (Error e = json::Unmarshal(r.body, &s); !e.ok()) return ControlError(400, e.message());
      state.SetSettings(std::move(s));
      return ControlJSON("{}");
    }
  }
  if (m == "POST" && p == "/test/adopt-keys") {
    state.AddAdoptKey(QueryParam(r.query, "key"), QueryParam(r.query, "account"));
    return ControlJSON("{}");
  }
  if (m == "GET" && p.rfind("/test/mailbox/", 0) == 0)
    return ControlJSON(json::Marshal(state.State(std::string_view(p).substr(14))));
  if (m == "POST" && p == "/test/reset") {
    state.Reset();
    faults.Clear();
    std::lock_guard lock(log_mu);
    log.clear();
    return ControlJSON("{}");
  }
  return ControlError(404, "no control endpoint has that method and path");
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

Error Server::Start() {
  Impl& s = *impl_;
  if (s.started) return WithWords(ErrStart, "it started before");
  s.started = true;
  s.dir = s.options.dir;
  if (s.dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nevrik-testserver-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return WithWords(ErrStart, "no temporary directory");
    s.dir = tmpl;
    s.own_dir = true;
  }
  if (Error e = s.MakeContexts(); !e.ok()) return e;
  s.ca_path = s.dir + "/ca.pem";
  {
    std::ofstream f(s.ca_path, std::ios::binary | std::ios::trunc);
    f << s.leaves.ca_cert;
    if (!f.good()) return WithWords(ErrStart, "could not write " + s.ca_path);
  }
  asio::ip::address v4 = asio::ip::make_address("127.0.0.1");
  if (Error e = s.Listen(v4, false, &s.http_port); !e.ok()) return e;
  if (Error e = s.Listen(v4, true, &s.https_port); !e.ok()) return e;
  if (s.options.ipv6) {
    // The same ports on ::1, so that a URL differs only in its host.
    asio::ip::address v6 = asio::ip::make_address("::1");
    if (Error e = s.Listen(v6, false, &s.http_port); !e.ok()) return e;
    if (Error e = s.Listen(v6, true, &s.https_port); !e.ok()) return e;
  }
  for (Impl::Listener& l : s.listeners)
    s.acceptors.emplace_back([&s, &l] { s.Accept(l.acceptor.get(), l.tls, l.port); });
  s.watchdog = std::thread([&s] { s.Watch(); });
  return {};
}

bool Server::Settle(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.started || s.stopping.load()) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Asks cond under the connections' lock until it holds; false at the
  // timeout.
  auto await = [&](auto&& cond) {
    for (;;) {
      {
        std::lock_guard lock(s.conn_mu);
        if (cond()) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // A probe is accepted after every connection queued before it: the
  // highest id a probe was accepted under bounds every connection made
  // before the call.
  uint64_t last = 0;
  for (const Impl::Listener& l : s.listeners) {
    boost::system::error_code ec;
    tcp::socket probe(s.io);
    probe.connect(l.at, ec);
    if (ec) return false;
    const uint16_t from = probe.local_endpoint(ec).port();
    if (ec) return false;
    uint64_t id = 0;
    const bool accepted = await([&] {
      for (const auto& [thread, conn] : s.connections) {
        if (conn->port == l.port && conn->peer_port == from && conn->id > last) id = conn->id;
      }
      return id != 0;
    });
    if (!accepted) return false;
    last = id;
    probe.close(ec);  // ends on the server's side at its first read
  }
  return await([&] {
    for (const auto& [thread, conn] : s.connections) {
      if (conn->id <= last && !conn->done.load()) return false;
    }
    return true;
  });
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopping.exchange(true)) return;
  s.faults.Stop();
  s.state.Stop();
  // shutdown wakes a thread blocked in accept or a read; each thread closes
  // its own socket.
  for (Impl::Listener& l : s.listeners) ::shutdown(l.acceptor->native_handle(), SHUT_RDWR);
  for (std::thread& t : s.acceptors) t.join();
  s.watchdog.join();
  {
    std::lock_guard lock(s.conn_mu);
    for (auto& [thread, conn] : s.connections)
      conn->ShutDown();
  }
  for (auto& [thread, conn] : s.connections) thread.join();
  s.connections.clear();
  boost::system::error_code ec;
  for (Impl::Listener& l : s.listeners) l.acceptor->close(ec);
  if (s.own_dir) {
    std::error_code fec;
    std::filesystem::remove_all(s.dir, fec);
  }
}

std::string Server::http_url() const { return "http://127.0.0.1:" + std::to_string(impl_->http_port); }
std::string Server::https_url() const { return "https://127.0.0.1:" + std::to_string(impl_->https_port); }
uint16_t Server::http_port() const { return impl_->http_port; }
uint16_t Server::https_port() const { return impl_->https_port; }
std::string Server::ca_path() const { return impl_->ca_path; }

Error Server::AddFault(Fault fault) { return impl_->faults.Add(std::move(fault)); }
void Server::ClearFaults() { impl_->faults.Clear(); }
void Server::Release(std::string_view hold) { impl_->faults.Release(hold); }
bool Server::WaitHeld(std::string_view hold, std::chrono::milliseconds timeout) {
  return impl_->faults.WaitHeld(hold, timeout);
}

std::vector<LogEntry> Server::Log(uint64_t after) const {
  std::lock_guard lock(impl_->log_mu);
  std::vector<LogEntry> out;
  for (const LogEntry& e : impl_->log)
    if (e.seq > after) out.push_back(e);
  return out;
}
void Server::ClearLog() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log.clear();
}

void Server::SetClockOffset(Duration offset) { impl_->clock_offset = offset.count(); }
Time Server::Now() const { return impl_->Now(); }
void Server::SetLeaf(Leaf leaf) { impl_->leaf = static_cast<int>(leaf); }
void Server::SetTLS12Only(bool only) { impl_->tls12_only = only; }
void Server::RotateTicketKeys() { impl_->RotateTicketKeys(); }
void Server::SetDocument(protocol::ServerDocument document) { impl_->state.SetDocument(std::move(document)); }
protocol::ServerDocument Server::Document() const { return impl_->state.Document(); }
void Server::SetSettings(Settings settings) { impl_->state.SetSettings(std::move(settings)); }
Settings Server::GetSettings() const { return impl_->state.GetSettings(); }
void Server::AddAdoptKey(std::string key, std::string account) {
  impl_->state.AddAdoptKey(std::move(key), std::move(account));
}
MailboxState Server::Mailbox(std::string_view address) const { return impl_->state.State(address); }
void Server::ResetState() { impl_->state.Reset(); }

}  // namespace nevrik::testserver
