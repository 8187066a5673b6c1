#include "client/transport.h"

#include "base/text.h"
#include "client/worded_internal.h"

namespace nevrik::client {

bool httpsOnPort80(const http::Url& url) { return url.scheme == "https" && url.port_number == 80; }

bool onThisMachine(const http::Url& url) {
  if (url.host_kind == http::HostKind::kIPv6) return url.host == "::1";
  // ParseUrl takes IPv4 only in canonical dotted decimal, so the first
  // part is the first byte as written.
  return url.host_kind == http::HostKind::kIPv4 && url.host.starts_with("127.");
}

Result<http::Url> checkServerURL(std::string_view text) {
  Result<http::Url> url = http::ParseUrl(text);
  if (url.ok()) {
    if (httpsOnPort80(*url))
      return Worded(ErrServerURL,
                       QuotePrefix(text, 80) + " is not a server this client calls: https is never on port 80");
    if (!url->host.empty() && (url->scheme == "https" || (url->scheme == "http" && onThisMachine(*url))))
      return url;
  }
  return Worded(ErrServerURL, QuotePrefix(text, 80) +
                                     " is not a server this client calls: one is https, or http only to this "
                                     "machine, by its address (127.0.0.0/8, ::1)");
}

Error CheckServerURL(std::string_view url) {
  Result<http::Url> r = checkServerURL(url);
  return r.ok() ? Error() : r.error();
}

std::shared_ptr<http::Transport> ClientTransport::current() const {
  std::lock_guard<std::mutex> hold(mu_);
  return rt_;
}

void ClientTransport::renew(const std::shared_ptr<http::Transport>& current) {
  if (!current) return;
  current->CloseIdleConnections();
  std::shared_ptr<http::Transport> fresh = current->Copy();
  if (!fresh) return;
  std::lock_guard<std::mutex> hold(mu_);
  // Compare and swap: only the round tripper the failed request used is
  // replaced.
  if (rt_ == current) rt_ = std::move(fresh);
}

}  // namespace nevrik::client
