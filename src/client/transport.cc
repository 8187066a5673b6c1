#include "client/transport.h"

#include "base/text.h"
#include "client/mailbox.h"
#include "client/ticket.h"
#include "client/worded_internal.h"
#include "http/curl.h"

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
    // Request paths are appended to the base URL, so a query in it (as a
    // fragment, which the URL reader refuses) would carry them off.
    if (!url->host.empty() && !url->has_query &&
        (url->scheme == "https" || (url->scheme == "http" && onThisMachine(*url))))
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

namespace {

class serverTransport final : public http::Transport {
 public:
  serverTransport(std::shared_ptr<http::Transport> next, std::shared_ptr<ticketCache> tickets)
      : next_(std::move(next)), tickets_(std::move(tickets)) {}

  Result<http::Response> RoundTrip(const Context& ctx, const http::Request& request,
                                   const http::Trace& trace) override {
    // The rule is the server's: its scheme and host.  A path that does not
    // read is the URL reader's own refusal.
    Result<http::Url> url = http::ParseUrl(request.url);
    if (!url.ok()) return url.error();
    if (Result<http::Url> server = checkServerURL(url->scheme + "://" + url->Authority()); !server.ok())
      return server.error();
    if (!tickets_) return next_->RoundTrip(ctx, request, trace);
    http::Trace traced = trace;
    traced.tls_done = [tickets = tickets_, own = trace.tls_done](const http::TlsState& state) {
      tickets->handshakeDone(state);
      if (own) own(state);
    };
    return next_->RoundTrip(ctx, request, traced);
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }
  std::shared_ptr<http::Transport> Copy() const override {
    std::shared_ptr<http::Transport> copy = next_->Copy();
    if (!copy) return nullptr;
    return std::make_shared<serverTransport>(std::move(copy), tickets_);
  }

 private:
  const std::shared_ptr<http::Transport> next_;  // never null
  const std::shared_ptr<ticketCache> tickets_;
};

}  // namespace

std::shared_ptr<http::Transport> newTransport(std::shared_ptr<http::Transport> next,
                                              std::shared_ptr<ticketCache> tickets) {
  if (!next) next = std::make_shared<http::CurlTransport>(http::Settings{});
  return std::make_shared<serverTransport>(std::move(next), std::move(tickets));
}

void buildTransport(Mailbox& m, const Options& options) {
  if (options.HTTPClient) {
    // The caller's transport is shared, not changed: its connections,
    // settings and limits stay its own.
    m.stall = false;
    m.transport = std::make_shared<ClientTransport>(newTransport(options.HTTPClient, nullptr));
    return;
  }
  http::Settings settings;
  if (options.RootCAs) settings.ca_pem = *options.RootCAs;
  // Each new connection takes the hold's keep-alive in force (off until a
  // held request's connection drops).
  settings.keep_alive = [h = m.holding] { return h->keepAliveOf(); };
  std::shared_ptr<ticketCache> tickets;
  if (!m.dir.empty()) {
    m.ticketFile = m.path({"tls-ticket"});
    tickets = newTicketCache(nullptr, m.ticketFile, m.base, RootsDigest(settings.ca_pem), m.now);
    settings.sessions = tickets;
  }
  m.stall = true;
  m.tickets = tickets;
  m.transport = std::make_shared<ClientTransport>(
      newTransport(std::make_shared<http::CurlTransport>(std::move(settings)), std::move(tickets)));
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
