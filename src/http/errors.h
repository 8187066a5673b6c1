// The transport's failures.  A transfer that libcurl ended is a
// TransferError with curl's code and words; a cancelled one is its
// context's cause, unchanged.  FailureOf sorts any error of a call into the
// kinds a caller words differently.
#ifndef NEVRIK_HTTP_ERRORS_H_
#define NEVRIK_HTTP_ERRORS_H_

#include <string>

#include "base/error.h"

namespace nevrik::http {

enum class Failure {
  kCanceled,     // the caller's context was cancelled
  kTimedOut,     // a deadline or a window passed, or the network timed out
  kCertificate,  // the server's certificate did not verify
  kTls,          // the TLS handshake failed (an alert sent or received)
  kConnect,      // no connection: the name or the proxy did not resolve, or the connect failed
  kOther,
};

class TransferError final : public ErrorValue {
 public:
  TransferError(int code_, std::string words_) : code(code_), words(std::move(words_)) {}
  std::string Message() const override;
  Failure kind() const;

  const int code;           // the CURLcode
  const std::string words;  // curl's description of this failure; may be empty
};

// The kind of err, by the first rule that holds: cancelled, a deadline (or
// a TransferError of a time-out), then the TransferError's own kind.
Failure FailureOf(const Error& err);

// The request was refused before it was sent (a bad URL, method or field).
inline constexpr Sentinel ErrBadRequest{"the request cannot be sent"};

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_ERRORS_H_
