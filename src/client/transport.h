// The rule a server URL must meet, the round tripper every request of a
// mailbox passes through, and the redirect rule of the mailbox's HTTP
// client.
//
//   Result<http::Url> url = checkServerURL(base + "/v1/");
//   request.url = url->String();  // the URL checked is the URL sent
//   std::shared_ptr<http::Transport> rt = m.transport->current();
//   Result<http::Response> r = rt->RoundTrip(ctx, request, trace);
#ifndef NEVRIK_CLIENT_TRANSPORT_H_
#define NEVRIK_CLIENT_TRANSPORT_H_

#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "http/transport.h"
#include "http/url.h"

namespace nevrik::client {

class Mailbox;
struct Options;
class ticketCache;

// A URL this client does not send to.  Tested by identity.
inline constexpr Sentinel ErrServerURL{"not a server this client calls"};

// The scheme is "https" and the port is 80 (no port is not 80).
bool httpsOnPort80(const http::Url& url);

// The host is exactly "::1", or an IPv4 address in dotted decimal whose
// first byte is 127.  Names, "localhost" among them, are not: a name may
// resolve elsewhere, so plain HTTP goes only to an address.
bool onThisMachine(const http::Url& url);

// Reads url once with http::ParseUrl and accepts it when its host is not
// empty and either the scheme is "https" on any port but 80, or it is
// "http" to a host onThisMachine.  The path is not tested.  The result is
// the reading that requests must be sent to (its String()), so that the
// host checked is the host reached.
Result<http::Url> checkServerURL(std::string_view url);
// The same test for the command line's configured server URL.
Error CheckServerURL(std::string_view url);

// The mailbox client's redirect rule: a redirect is never followed, its
// answer comes back as it is (the exchange reports a 3xx as an APIError).
// http::CurlTransport already follows none; a transport given by the
// caller is asked to keep to this.
inline bool followNone(const http::Request& /*redirected*/) { return false; }

// The round tripper of the mailbox's HTTP client, around next (null: a
// CurlTransport of the default settings).  Every request's scheme and host
// are tested with checkServerURL first and, failing, never sent (a URL
// that does not read fails with http::ErrBadUrl); with tickets, every
// TLS handshake of a request is also told to tickets->handshakeDone,
// before the request's own hook.  Copy() wraps a copy of next (null when
// next cannot be copied), with the same tickets.
//
// Proxies: a CurlTransport takes them from the environment and never for
// localhost or a loopback address (http/curl.h); a transport given by the
// caller keeps its own rule.
std::shared_ptr<http::Transport> newTransport(std::shared_ptr<http::Transport> next,
                                              std::shared_ptr<ticketCache> tickets);

// newMailbox's HTTP client, from the options' HTTPClient and RootCAs
// (checked already): the caller's transport as it is, with no ticket cache
// and no stall detection; else a CurlTransport of the mailbox's own, whose
// roots are RootCAs (none: the system's) and whose sessions, for a mailbox
// with a directory, go through the ticket cache of its "tls-ticket" file.
// Either is wrapped by newTransport and set in m.transport; m.now must be
// set.
void buildTransport(Mailbox& m, const Options& options);

// The mailbox's HTTP client: the round tripper in force, which a time-out
// replaces by a fresh copy so that the next request opens new connections.
// Safe to use from several threads.
class ClientTransport {
 public:
  explicit ClientTransport(std::shared_ptr<http::Transport> rt) : rt_(std::move(rt)) {}

  // The round tripper in force now; a request holds it for its length.
  std::shared_ptr<http::Transport> current() const;
  // When current is still in force: closes its idle connections and puts
  // a fresh copy in its place (a transport that cannot be copied stays).
  // A call that timed out together with another renews once: the second
  // finds current already replaced and does nothing.
  void renew(const std::shared_ptr<http::Transport>& current);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<http::Transport> rt_;  // never null once made; guarded by mu_
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_TRANSPORT_H_
