// The TLS session cache that keeps the server's TLS 1.3 session in the
// file "tls-ticket", so that the next command resumes it for as long as a
// verified full handshake is at most 24 hours old.
//
//   auto tickets = newTicketCache(nullptr, rotating_dir + "/tls-ticket",
//                                 base, RootsDigest(ca_pem), clock);
//   settings.sessions = tickets;              // the TLS client asks it
//   trace.tls_done = [t = tickets](const http::TlsState& s) { t->handshakeDone(s); };
//
// The file never fails a request: one that is not private, unreadable,
// unparsable, of another base URL or other roots, ticketless or stale is
// removed, and the connection makes a full handshake.
#ifndef NEVRIK_CLIENT_TICKET_H_
#define NEVRIK_CLIENT_TICKET_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/session.h"
#include "http/transport.h"

namespace nevrik::client {

// How long after the last verified full handshake a session is offered,
// the end included.
inline constexpr std::chrono::seconds kTicketLifetime{86400};

// What names the trusted roots in the file: "system" for the system's,
// else "sha256:" and the hex SHA-256 of the CA file's PEM (CAFile::pem), so
// that a session verified under other roots is never resumed.
std::string RootsDigest(std::string_view ca_pem);

// Writes data to path atomically; the ticket file's writer.
using TicketWriter = std::function<Error(const std::string& path, std::string_view data)>;

class ticketCache final : public http::SessionCache {
 public:
  // inner null: an in-memory cache of 64 sessions.  write null: writeKey
  // (an atomic write through newKeyTemp, mode 0600).
  ticketCache(std::shared_ptr<http::SessionCache> inner, std::string file, std::string base, std::string roots,
              std::shared_ptr<const Clock> now, TicketWriter write = nullptr);

  // For the server's name: the in-memory session, else the file's, when
  // the cache is fresh and the session's leaf is, by the cache's clock,
  // within its validity and valid for the name; else none (and the session
  // is dropped).  Other names: the inner cache's answer.
  http::SessionPtr Get(std::string_view key) override;
  // The inner cache takes it; for the server's name the file is rewritten
  // with a TLS 1.3 session that carries a ticket, else removed.  Failures
  // to write or remove are ignored.
  void Put(std::string_view key, SSL_SESSION* session) override;

  // The hook of every first handshake of a connection: a full handshake
  // whose chain verified and whose leaf is valid for the name sets full to
  // now.  A resumption never moves it.
  void handshakeDone(const http::TlsState& state);

  // The last verified full handshake known; none when none is.
  std::optional<Time> full() const;
  // The host of the base URL (no port, no brackets); empty when the base
  // URL does not parse.
  const std::string& name() const { return name_; }
  const std::string& file() const { return file_; }

 private:
  bool fresh(Time now) const;
  void learn(Time t);
  // The file's session when it decodes for this cache; else the file is
  // removed (a missing one removes nothing).
  http::SessionPtr read();
  bool usable(SSL_SESSION* session, Time now) const;
  bool validFor(X509* cert) const;
  void remove() const;

  const std::shared_ptr<http::SessionCache> inner_;
  const std::string file_;
  const std::string base_;
  const std::string roots_;
  std::string name_;
  bool name_is_address_ = false;
  const std::shared_ptr<const Clock> now_;
  const TicketWriter write_;
  mutable std::mutex mu_;
  // Under mu_: set to now by a verified full handshake, raised by learn.
  std::optional<Time> full_;
};

std::shared_ptr<ticketCache> newTicketCache(std::shared_ptr<http::SessionCache> inner, std::string file,
                                            std::string base, std::string roots, std::shared_ptr<const Clock> now,
                                            TicketWriter write = nullptr);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_TICKET_H_
