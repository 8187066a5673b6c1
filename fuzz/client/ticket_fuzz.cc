#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/ticket_internal.h"

// A ticket file that reads encodes again to the same bytes (its form is
// one), and its session, when it decodes, is TLS 1.3 with a ticket that
// serializes again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = nevrik::client::decodeTicketFile(text);
  if (file && nevrik::client::encodeTicketFile(*file) != text) std::abort();
  // The session decoder also meets bytes that never came from a file.
  std::string_view der = file ? std::string_view(file->session) : text;
  nevrik::http::SessionPtr session = nevrik::client::decodeSession(der);
  if (session) {
    if (SSL_SESSION_get_protocol_version(session.get()) != TLS1_3_VERSION ||
        SSL_SESSION_has_ticket(session.get()) != 1 || SSL_SESSION_get_max_early_data(session.get()) != 0)
      std::abort();
    if (!nevrik::client::encodeSession(session.get())) std::abort();
  }
  return 0;
}
