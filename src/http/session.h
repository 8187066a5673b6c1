// The TLS client's session cache seam.  The transport asks Get(name) once,
// as the first handshake of a connection starts, and offers what it gives
// (with early data forbidden); it hands every new session the server issues
// to Put(name, session), and calls Put(name, nullptr) when a handshake that
// offered a session did not complete.  `name` is the request's host, without
// port or brackets.
//
// Implementations are called from the transport's thread and must be safe
// for concurrent use: several transports may share one cache.
#ifndef NEVRIK_HTTP_SESSION_H_
#define NEVRIK_HTTP_SESSION_H_

#include <openssl/ssl.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nevrik::http {

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// A new reference to s (null for null).
SessionPtr ShareSession(SSL_SESSION* s);

class SessionCache {
 public:
  virtual ~SessionCache() = default;
  // The session to offer a server of that name, or null; the caller owns
  // the reference it gets.
  virtual SessionPtr Get(std::string_view name) = 0;
  // Keeps session for name (taking a reference of its own); null drops
  // what is kept.
  virtual void Put(std::string_view name, SSL_SESSION* session) = 0;
};

// The least recently used of `capacity` names is dropped first.
class LruSessionCache final : public SessionCache {
 public:
  explicit LruSessionCache(size_t capacity = 64) : capacity_(capacity) {}
  SessionPtr Get(std::string_view name) override;
  void Put(std::string_view name, SSL_SESSION* session) override;
  size_t size() const;

 private:
  using Entry = std::pair<std::string, SessionPtr>;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recent first
  std::map<std::string, std::list<Entry>::iterator, std::less<>> index_;
};

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_SESSION_H_
