// An error whose text is exactly the words given (and its shown cause),
// tested by the kind it carries: Is(err, kind).
#ifndef NEVRIK_CLIENT_WORDED_INTERNAL_H_
#define NEVRIK_CLIENT_WORDED_INTERNAL_H_

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nevrik::client {

class WordedError final : public ErrorValue {
 public:
  WordedError(const Sentinel& kind, std::string words, Error cause)
      : kind_(kind), words_(std::move(words)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.ok() ? words_ : words_ + ": " + cause_.message(); }
  std::vector<Error> Causes() const override {
    if (cause_.ok()) return {kind_};
    return {kind_, cause_};
  }

 private:
  const Error kind_;
  const std::string words_;
  const Error cause_;
};

// "words" (or "words: cause"), reading as kind.
inline Error Worded(const Sentinel& kind, std::string words, Error cause = {}) {
  return MakeError<WordedError>(kind, std::move(words), std::move(cause));
}

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_WORDED_INTERNAL_H_
