// The transport over libcurl: one multi handle (its connection pool, DNS
// cache and HTTP/2 sessions) driven on the calling thread, one request at
// a time.  A second RoundTrip on the same transport waits until the first
// answer's body is destroyed.
//
// Every request: HTTP/2 over TLS when the server offers it by ALPN,
// HTTP/1.1 otherwise; TLS 1.2 at the least; redirects never followed; no
// Accept-Encoding (bodies come as sent); a connect time-out; idle
// connections not reused after the idle time; the path sent as it is;
// no "Expect: 100-continue"; curl's own session cache off (sessions go
// through Settings::sessions); the proxy environment variables (http_proxy,
// https_proxy, all_proxy, no_proxy) apply, except to localhost and to
// loopback addresses, which are always reached directly.
#ifndef NEVRIK_HTTP_CURL_H_
#define NEVRIK_HTTP_CURL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/session.h"
#include "http/transport.h"

namespace nevrik::http {

// The TCP keep-alive of a new connection.
struct KeepAlive {
  bool enabled = false;
  std::chrono::seconds idle{0};      // before the first probe
  std::chrono::seconds interval{0};  // between probes
  int count = 0;                     // probes unanswered before the connection drops
};

struct Settings {
  // The trusted roots as PEM certificates; empty: the system's.  When set,
  // they are the only roots (no system bundle or directory loads).
  std::string ca_pem;
  std::shared_ptr<SessionCache> sessions;  // null: no resumption
  // Asked for every new socket; null: keep-alive off.
  std::function<KeepAlive()> keep_alive;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds idle_timeout{90};
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(Settings settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(const Context& ctx, const Request& request, const Trace& trace) override;
  // Closes the pool now, or when the request in flight ends.
  void CloseIdleConnections() override;
  // Same settings, a new multi handle.  The old one is freed after its
  // last answer's body is destroyed.
  std::shared_ptr<Transport> Copy() const override;
  const Settings& settings() const { return *settings_; }

  struct Core;

 private:
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<Core> core_;
};

// libcurl's global set-up begun now, on a thread of its own, by a run
// that is about to make requests, so that the run's local work before its
// first request (the config, the identity, the state, a body read) overlaps
// it.  In the program that set-up includes loading libcurl itself (see
// cmd/nevrik/libcurl.cc), the largest cost of a request-making command's
// start.  The first RoundTrip waits for it, or does it itself if the thread
// has not begun it; one way or the other it is done once.  A set-up that
// fails on the thread (a libcurl that cannot be loaded) is not reported
// there: the first request does it again and fails as it would have
// without the warm-up.  The thread starts with every signal blocked; one
// that cannot be started leaves the set-up to the first request.  The
// destructor waits for the thread: the process must not exit while it
// runs.
class CurlWarmUp {
 public:
  CurlWarmUp();
  ~CurlWarmUp();
  CurlWarmUp(const CurlWarmUp&) = delete;
  CurlWarmUp& operator=(const CurlWarmUp&) = delete;

 private:
  std::thread thread_;
};

// True on CurlWarmUp's thread: what that thread asks of libcurl must not
// end the program when libcurl cannot be loaded.
bool WarmingUp();

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_CURL_H_
