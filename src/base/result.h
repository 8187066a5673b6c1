// Result<T>: a value or an Error, never both.  Functions with nothing to
// return give a plain Error (no error means success).
//
//   Result<Address> r = ParseAddress(text);
//   if (!r.ok()) return r.error();
//   use(*r);
#ifndef NEVRIK_BASE_RESULT_H_
#define NEVRIK_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/error.h"

namespace nevrik {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> makes no sense");

 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(!error_.ok() && "a Result made from no error holds no value");
  }
  Result(const Sentinel& sentinel) : error_(sentinel) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }

  const Error& error() const { return error_; }

  // Reading the value of a failed result is a programming error that would
  // read an empty optional: it aborts in every build.
  T& value() & {
    NEVRIK_CHECK(ok());
    return *value_;
  }
  const T& value() const& {
    NEVRIK_CHECK(ok());
    return *value_;
  }
  T&& value() && {
    NEVRIK_CHECK(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace nevrik

// Returns the error of an Error or Result expression from the enclosing function.
#define NEVRIK_TRY(expr)                  \
  do {                                    \
    if (auto _nevrik_e = (expr); !_nevrik_e.ok()) return ::nevrik::detail_error_of(_nevrik_e); \
  } while (0)

namespace nevrik {
inline Error detail_error_of(const Error& e) { return e; }
template <class T>
Error detail_error_of(const Result<T>& r) {
  return r.error();
}
}  // namespace nevrik

#endif  // NEVRIK_BASE_RESULT_H_
