/*
 * Wraps a cause in an error that prints only the caller's words and offers that cause through
 * Causes, where kind tests can find it.
 */
#include "protocol/worded.h"

#include <string>
#include <vector>

namespace nevrik::protocol {

namespace {

class WordedError final : public ErrorValue {
 public:
  WordedError(std::string_view words, Error cause) : words_(words), cause_(std::move(cause)) {}
  std::string Message() const override { return words_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  // An owned copy, so the caller's view need not outlive the call.
  std::string words_;
  Error cause_;
};

}  // namespace

Error Worded(std::string_view words, const Error& cause) { return MakeError<WordedError>(words, cause); }

}  // namespace nevrik::protocol
