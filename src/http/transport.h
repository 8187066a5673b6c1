// The HTTP round tripper that every request of a mailbox goes through.
//
//   Request req{.method = "GET", .url = base + "/v1/"};
//   Result<Response> r = transport->RoundTrip(ctx, req, trace);
//   ... r->status, r->headers, r->version_major; r->body->Read(...) ...
//
// RoundTrip returns once the answer's header block is in; the body is then
// pulled by Read, still bound to ctx.  Destroying the body ends the
// transfer (a connection whose answer was not read to its end is closed).
// A request cut by its context fails with ctx.Cause() as it stands; any
// other failure to get an answer is a TransferError (errors.h).
#ifndef NEVRIK_HTTP_TRANSPORT_H_
#define NEVRIK_HTTP_TRANSPORT_H_

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "http/headers.h"

namespace nevrik::http {

inline constexpr size_t kDefaultAnswerLimit = 16 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute; read by ParseUrl and sent as rebuilt from it
  Headers headers;
  // Sent when not empty, and always for POST, PUT and PATCH (Content-Length
  // 0 when empty).  Borrowed: it must outlive the answer's body.  It is
  // sent at most once: a retry that would send it again fails instead.
  ByteSpan body;
  // The answer's body reads to its end after this many bytes; the rest is
  // left unread.
  size_t answer_limit = kDefaultAnswerLimit;
  // The most the caller expects the answer's body to carry (a download's),
  // 0 when it does not know: a large one is taken from the connection in
  // larger pieces.
  size_t expected = 0;
};

// The state of a TLS connection when its first handshake completed.  The
// pointers are valid during the hook only.
struct TlsState {
  bool resumed = false;
  long verify_result = X509_V_OK;                  // the chain's verification
  STACK_OF(X509)* verified_chain = nullptr;        // leaf first; null when not verified
  STACK_OF(X509)* peer_chain = nullptr;            // as the server sent it
  X509* leaf = nullptr;                            // the server's certificate
  std::string_view alpn;                           // "h2", "http/1.1", or empty
};

// Hooks of one request, each run on the thread that called RoundTrip or
// Read; the transport keeps a copy until the answer's body is destroyed.
// Any may be empty.
struct Trace {
  // A connection is asked for: at the start, and again when the transport
  // retries on another connection.
  std::function<void()> get_connection;
  // A connection is in hand; reused when it carried an earlier request.
  std::function<void(bool reused)> got_connection;
  // The first handshake of a new TLS connection completed.
  std::function<void(const TlsState&)> tls_done;
  // A byte of the request body or of the answer moved.
  std::function<void()> moved;
  // The request body was read to its end (not called for an empty body).
  std::function<void()> body_sent;
};

class Body {
 public:
  virtual ~Body() = default;
  // Up to into.size() bytes; 0 at the end of the body.
  virtual Result<size_t> Read(std::span<uint8_t> into) = 0;
};

struct Response {
  int status = 0;
  int version_major = 1;
  int version_minor = 1;
  Headers headers;
  std::unique_ptr<Body> body;  // never null for an answer that came
};

// Reads body to its end into *out (appended), at most limit bytes.
Error ReadAll(Body& body, Buffer* out, size_t limit = SIZE_MAX);

// A body that is already in memory.
class MemoryBody final : public Body {
 public:
  explicit MemoryBody(Buffer data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> into) override;

 private:
  Buffer data_;
  size_t off_ = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& request, const Trace& trace) = 0;
  // Closes the connections that carry no request.
  virtual void CloseIdleConnections() {}
  // A transport with the same settings and no connections; null when this
  // kind cannot be copied.
  virtual std::shared_ptr<Transport> Copy() const { return nullptr; }
};

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_TRANSPORT_H_
