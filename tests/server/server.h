// The test mailbox server: an in-memory mailbox server on 127.0.0.1 with
// plain HTTP and HTTPS listeners on ephemeral ports, a test CA of its own,
// a log of every request and a fault seam that scripts the next answers of
// a route.  It verifies what it is sent with the protocol module, as a real
// server would, and answers with the protocol's records and problems.
//
//   testserver::Server server;
//   if (Error e = server.Start(); !e.ok()) ...
//   curl --cacert server.ca_path() server.https_url() + "/v1/"
//
// Everything here is also reachable over HTTP under /test/ (see
// control.h's list in docs/ARCHITECTURE.md), so that a child process or a
// shell script can script the same faults.  Test equipment only: nothing of
// it is linked into nevrik.
#ifndef NEVRIK_TESTS_SERVER_SERVER_H_
#define NEVRIK_TESTS_SERVER_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "protocol/version.h"

namespace nevrik::testserver {

inline constexpr Sentinel ErrBadFault{"not a fault the test server scripts"};

// A signed count of seconds; in JSON an integer that may have a "-".
struct Offset {
  int64_t seconds = 0;
};

}  // namespace nevrik::testserver

template <>
struct nevrik::json::Codec<nevrik::testserver::Offset> {
  static Error Read(Value v, nevrik::testserver::Offset* out);
  static void Write(Writer& w, nevrik::testserver::Offset o) { w.Int(o.seconds); }
  static bool Empty(nevrik::testserver::Offset o) { return o.seconds == 0; }
};

namespace nevrik::testserver {

// The routes, by the names faults and the log use.  <a> is any first path
// segment after /v1/, <id> any second one after messages/.
inline constexpr std::string_view kRouteDocument = "GET /v1/";
inline constexpr std::string_view kRouteRegister = "PUT /v1/<a>";
inline constexpr std::string_view kRoutePrekey = "PUT /v1/<a>/prekey";
inline constexpr std::string_view kRouteMailbox = "GET /v1/<a>";
inline constexpr std::string_view kRouteRevocation = "GET /v1/<a>/revocation";
inline constexpr std::string_view kRoutePutRevocation = "PUT /v1/<a>/revocation";
inline constexpr std::string_view kRouteList = "GET /v1/<a>/messages";
inline constexpr std::string_view kRouteFetch = "GET /v1/<a>/messages/<id>";
inline constexpr std::string_view kRouteDelete = "DELETE /v1/<a>/messages/<id>";
inline constexpr std::string_view kRoutePost = "POST /v1/<a>/messages";
inline constexpr std::string_view kRouteACL = "GET /v1/<a>/acl";
inline constexpr std::string_view kRoutePutACL = "PUT /v1/<a>/acl";
inline constexpr std::string_view kRouteAdopt = "PUT /v1/<a>/account";
inline constexpr std::string_view kRouteLeave = "DELETE /v1/<a>/account";
inline constexpr std::string_view kAnyRoute = "*";

// One scripted fault: it applies to the next `count` requests of `route`
// (kAnyRoute: every route; /test/ is never faulted).  The fields combine:
// the request is handled (or not) as `action` says, then the answer is
// changed by `status`, `problem`, `headers` and `body`.  Also the JSON body
// of POST /test/faults.
struct Fault {
  std::string route = std::string(kAnyRoute);
  uint64_t count = 1;
  // What happens to the exchange:
  //   ""                     the answer is written whole
  //   "close_before"         the connection closes before anything is written (nothing is handled)
  //   "close_after_headers"  the answer's head is written, then the connection closes
  //   "close_after_bytes"    `bytes` bytes of the answer are written, then the connection closes
  //   "hold"                 nothing is read of the body nor answered until Release(hold), then as ""
  //   "drip"                 the answer goes out `bytes` bytes (at least 1) every `interval_ms`
  //   "stop_reading"         the body is never read: the connection stays open, unread, until
  //                          Release(hold) or the client goes; then it closes without an answer
  //   "lose_answer"          the request is handled and its effect kept, then the connection
  //                          closes before any byte of the answer
  //   "raw"                  `body` is written to the socket as it is (nothing is handled), then
  //                          the connection closes
  //   "unhandled"            the request is not handled (it has no effect); the answer is the
  //                          scripted problem or status alone
  std::string action;
  uint64_t bytes = 0;
  uint64_t interval_ms = 0;
  std::string hold;  // the name Release takes; "" is released by Release("")
  // A scripted answer in place of the handler's: a status with `body`
  // (status 0 keeps the handler's answer and, when body is given, swaps
  // only its body); or a problem of the code table, whose status is the
  // code's and whose extra members are `problem_members` (a JSON object,
  // its members appended to the problem's own).
  int64_t status = 0;
  std::optional<std::string> body;
  uint64_t body_repeat = 1;  // the body is `body` this many times (a 16 MiB + 1 answer)
  std::string problem;
  json::RawValue problem_members;
  // Header lines "Name: value" set on the answer, replacing any of that name
  // (a name given twice is sent twice); "Name:" with nothing after removes it.
  std::vector<std::string> headers;
  // The server's clock for this request, and the Date header alone, moved by
  // these many seconds.
  Offset clock_offset;
  Offset date_offset;

  static constexpr auto JSONFields() {
    using F = Fault;
    using json::kOmitEmpty;
    return json::Fields(
        json::Member("route", &F::route), json::Member("count", &F::count),
        json::Member("action", &F::action, kOmitEmpty), json::Member("bytes", &F::bytes, kOmitEmpty),
        json::Member("interval_ms", &F::interval_ms, kOmitEmpty), json::Member("hold", &F::hold, kOmitEmpty),
        json::Member("status", &F::status, kOmitEmpty), json::Member("body", &F::body),
        json::Member("body_repeat", &F::body_repeat, kOmitEmpty), json::Member("problem", &F::problem, kOmitEmpty),
        json::Member("problem_members", &F::problem_members, kOmitEmpty),
        json::Member("headers", &F::headers, kOmitEmpty),
        json::Member("clock_offset", &F::clock_offset, kOmitEmpty),
        json::Member("date_offset", &F::date_offset, kOmitEmpty));
  }
  // An unknown action or route, a count of 0, a problem outside the code
  // table or problem members that are not a JSON object.
  Error Check() const;
};

// One request as the server saw it.
struct LogEntry {
  uint64_t seq = 0;         // from 1, in the order the requests' heads were read
  std::string method;
  std::string target;       // as sent: path and query
  std::string route;        // its route name, "" for none
  std::vector<std::string> headers;  // "Name: value", as sent, in order
  uint64_t connection = 0;  // from 1, one per accepted connection
  uint64_t request = 0;     // from 1 within its connection
  uint64_t port = 0;        // the listener's port
  uint64_t peer_port = 0;   // the client's port: a new one on every new connection
  bool tls = false;
  bool resumed = false;     // the TLS session was resumed (SSL_session_reused)
  std::string alpn;         // the protocol ALPN chose, "" without
  std::string tls_version;  // "TLSv1.3", "TLSv1.2", "" for plain HTTP
  uint64_t body_size = 0;   // bytes of request body read
  int64_t status = 0;       // the answer's status; 0 when none was written whole
  std::string problem;      // the code of a problem answer, scripted or not; "" for any other

  static constexpr auto JSONFields() {
    using L = LogEntry;
    return json::Fields(json::Member("seq", &L::seq), json::Member("method", &L::method),
                        json::Member("target", &L::target), json::Member("route", &L::route),
                        json::Member("headers", &L::headers), json::Member("connection", &L::connection),
                        json::Member("request", &L::request), json::Member("port", &L::port),
                        json::Member("peer_port", &L::peer_port),
                        json::Member("tls", &L::tls), json::Member("resumed", &L::resumed),
                        json::Member("alpn", &L::alpn), json::Member("tls_version", &L::tls_version),
                        json::Member("body_size", &L::body_size), json::Member("status", &L::status),
                        json::Member("problem", &L::problem));
  }
  // The value of the first header of that name (any case); "" without.
  std::string Header(std::string_view name) const;
};

// Which certificate the HTTPS listener shows from the next handshake on.
enum class Leaf {
  kGood,       // P-256, for 127.0.0.1, ::1 and localhost
  kWrongName,  // P-256, only for wrong-name.invalid
  kExpired,    // for the right names, ended a day ago
};

struct Options {
  // The server's clock (statements, passes, Date); null: the system clock.
  std::shared_ptr<const Clock> clock;
  // Where ca.pem goes; "" makes a private temporary directory, removed at Stop.
  std::string dir;
  // Keep-alive: a connection closes after this many requests, or when idle
  // this long between requests.
  uint64_t keep_alive_requests = 100;
  std::chrono::milliseconds keep_alive_idle{5000};
  // SO_RCVBUF of the listeners (so of every connection) when above 0: with
  // a small buffer a body the server stops reading stalls the client soon.
  int receive_buffer = 0;
  // Also listen on ::1, at the same two ports.
  bool ipv6 = false;
};

// The limits and values a mailbox server chooses for itself.
struct Settings {
  uint64_t page_size = 100;             // messages per list page
  // The list's order: oldest first, or newest first.  A server may list in
  // any order; a client must keep each message once in either.
  bool newest_first = false;
  uint64_t poll_interval = 60;          // the list's Retry-After, in seconds
  uint64_t max_messages = 10000;        // per mailbox; beyond it mailbox_full
  uint64_t retention_seconds = 30 * 86400;  // a message's expires_at after received_at
  uint64_t max_acl_entries = 1000;
  // The certificate lifetime the server enforces, apart from what its
  // document names (max_certificate_lifetime_seconds).
  uint64_t max_certificate_lifetime = 45 * 86400 + 3600;
  // The longest a prekey may still run when it is registered.
  uint64_t max_prekey_lifetime = 8 * 86400 + 3600;
  // The identity types it registers.
  std::vector<std::string> key_types{"ssh-ed25519", "ecdsa-sha2-nistp256"};
  // The name passes must be made for; "" takes the request's Host.
  std::string server_name;
  // A policy version ("1.2" or "1.2.3"): a request whose Nevrik-Version is
  // below it is refused with client_version_unsupported (the document is
  // still served).  "" refuses none.
  std::string min_client_version;
  // Sent on every answer when not empty.
  std::string deprecation;
  std::string sunset;

  static constexpr auto JSONFields() {
    using S = Settings;
    using json::kOmitEmpty;
    return json::Fields(json::Member("page_size", &S::page_size),
                        json::Member("newest_first", &S::newest_first, kOmitEmpty),
                        json::Member("poll_interval", &S::poll_interval),
                        json::Member("max_messages", &S::max_messages),
                        json::Member("retention_seconds", &S::retention_seconds),
                        json::Member("max_acl_entries", &S::max_acl_entries),
                        json::Member("max_certificate_lifetime", &S::max_certificate_lifetime),
                        json::Member("max_prekey_lifetime", &S::max_prekey_lifetime),
                        json::Member("key_types", &S::key_types),
                        json::Member("server_name", &S::server_name, kOmitEmpty),
                        json::Member("min_client_version", &S::min_client_version, kOmitEmpty),
                        json::Member("deprecation", &S::deprecation, kOmitEmpty),
                        json::Member("sunset", &S::sunset, kOmitEmpty));
  }
};

// What the server holds of one mailbox, for tests to look at.
struct MailboxState {
  bool registered = false;
  bool revoked = false;
  uint64_t messages = 0;
  uint64_t prekey_serial = 0;
  uint64_t prekey_rank = 0;
  uint64_t revoked_through = 0;
  std::string account;
  std::string etag;
  static constexpr auto JSONFields() {
    using M = MailboxState;
    return json::Fields(json::Member("registered", &M::registered), json::Member("revoked", &M::revoked),
                        json::Member("messages", &M::messages), json::Member("prekey_serial", &M::prekey_serial),
                        json::Member("prekey_rank", &M::prekey_rank),
                        json::Member("revoked_through", &M::revoked_through),
                        json::Member("account", &M::account), json::Member("etag", &M::etag));
  }
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the CA and leaves, writes ca.pem, binds both listeners and starts
  // serving.  Once only.
  Error Start();
  // Closes the listeners and every connection, ends every hold and waits
  // for the serving threads.  Idempotent.
  void Stop();

  // Waits until every connection made to the listeners before the call
  // has ended, those not yet accepted included, so that every request sent
  // on them has been handled and logged.  For a test whose clients are all
  // gone (a child killed in the middle of a request): a request the server
  // read only later would take an answer scripted after it.  False when
  // one is still open at the timeout.
  bool Settle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // "http://127.0.0.1:<port>" and "https://127.0.0.1:<port>"; with
  // Options::ipv6 the same ports answer at "http://[::1]:<port>" and
  // "https://[::1]:<port>".
  std::string http_url() const;
  std::string https_url() const;
  uint16_t http_port() const;
  uint16_t https_port() const;
  // The PEM file of the test CA that signed every leaf.
  std::string ca_path() const;

  // Faults, applied in the order added; each matching request takes one
  // use of the first live fault for its route.
  Error AddFault(Fault fault);
  void ClearFaults();
  // Lets every exchange held under that name go on; later holds of the
  // name wait again.
  void Release(std::string_view hold);
  // Whether an exchange is held under that name now, waiting up to timeout
  // for one to arrive: a test releases only what is held.
  bool WaitHeld(std::string_view hold, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The log, oldest first; entries after seq `after` only.
  std::vector<LogEntry> Log(uint64_t after = 0) const;
  void ClearLog();

  // The clock: an offset added to the options' clock for every request.
  void SetClockOffset(Duration offset);
  // The server's clock now (the options' clock and the offset).
  Time Now() const;
  // The leaf of the next handshakes, TLS 1.2 only or not, and fresh ticket
  // keys (tickets issued before no longer resume).
  void SetLeaf(Leaf leaf);
  void SetTLS12Only(bool only);
  void RotateTicketKeys();

  void SetDocument(protocol::ServerDocument document);
  protocol::ServerDocument Document() const;
  void SetSettings(Settings settings);
  Settings GetSettings() const;
  // An adopt key that PUT .../account takes, and the account it joins;
  // the route takes only keys of the service's form (protocol::IsAdoptKey).
  void AddAdoptKey(std::string key, std::string account);
  // What the server holds of the mailbox at that address text.
  MailboxState Mailbox(std::string_view address) const;
  // Forgets every mailbox, message, revocation and seen prekey.
  void ResetState();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The document a new server serves: no versions, no schedules, the
// certificate lifetime it enforces.
protocol::ServerDocument DefaultDocument();

}  // namespace nevrik::testserver

#endif  // NEVRIK_TESTS_SERVER_SERVER_H_
