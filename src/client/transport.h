// The rule a server URL must meet, and the redirect rule of the mailbox's
// HTTP client.
//
//   Result<http::Url> url = checkServerURL(base + "/v1/");
//   request.url = url->String();  // the URL checked is the URL sent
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
