/*
 * Sorts a failed call's error into a Failure kind: FailureOf tests the context's errors first and
 * leaves curl's codes to TransferError::kind.
 */
#include "http/errors.h"

#include <curl/curl.h>

#include "base/context.h"

namespace nevrik::http {

std::string TransferError::Message() const {
  if (!words.empty()) return words;
  // Reached only when curl gave no description of its own; libcurl's generic text for the code
  // stands in.
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

Failure TransferError::kind() const {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
      return Failure::kCertificate;
    case CURLE_SSL_CONNECT_ERROR:
      return Failure::kTls;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    default:
      return Failure::kOther;
  }
}

Failure FailureOf(const Error& err) {
  if (Is(err, ErrCanceled)) return Failure::kCanceled;
  // The context's deadline and curl's CURLE_OPERATION_TIMEDOUT both end as kTimedOut.
  if (Is(err, ErrDeadlineExceeded)) return Failure::kTimedOut;
  if (const TransferError* t = As<TransferError>(err)) return t->kind();
  return Failure::kOther;
}

}  // namespace nevrik::http
