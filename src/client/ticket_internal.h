// The form of the ticket file, apart from the cache, for tests and fuzzing.
//
//   "nevrik tls-ticket 1\n"
//   "base " len "\n" bytes "\n"      the base URL as the mailbox holds it
//   "roots " len "\n" bytes "\n"     RootsDigest of the roots in force
//   ["full " seconds "\n"]           the last verified full handshake, as
//                                    signed decimal Unix seconds
//   "session " len "\n" bytes        i2d_SSL_SESSION of a TLS 1.3 session
//                                    that carries its ticket
//
// Lengths and seconds are canonical decimals; the fields come in this
// order, each once, and nothing follows the session.
#ifndef NEVRIK_CLIENT_TICKET_INTERNAL_H_
#define NEVRIK_CLIENT_TICKET_INTERNAL_H_

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/session.h"

namespace nevrik::client {

inline constexpr std::string_view kTicketMagic = "nevrik tls-ticket 1\n";
// Bounds of what a ticket file may hold.
inline constexpr size_t kMaxTicketField = 4096;       // base, roots
inline constexpr size_t kMaxTicketSession = 64 << 10;  // the serialized session
inline constexpr size_t kMaxTicketFile = kMaxTicketSession + 3 * kMaxTicketField;

struct TicketFile {
  std::string base;
  std::string roots;
  std::optional<int64_t> full;  // Unix seconds
  std::string session;
};

std::string encodeTicketFile(const TicketFile& file);
std::optional<TicketFile> decodeTicketFile(std::string_view data);

// The serialized session when it is one of TLS 1.3 that carries a ticket;
// none otherwise.
std::optional<std::string> encodeSession(SSL_SESSION* session);
// A session for resumption from bytes encodeSession made: the whole input
// one serialized session, of TLS 1.3, with a ticket, early data cleared.
http::SessionPtr decodeSession(std::string_view der);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_TICKET_INTERNAL_H_
