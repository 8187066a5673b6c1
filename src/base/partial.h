// A value returned beside an error: what a listing read before a line failed,
// what a pass did before it stopped.  Unlike Result<T>, both halves are
// meaningful at once; `value` is always valid, `error` says whether it is
// the whole of it.
#ifndef NEVRIK_BASE_PARTIAL_H_
#define NEVRIK_BASE_PARTIAL_H_

#include <utility>

#include "base/error.h"

namespace nevrik {

template <class T>
struct [[nodiscard]] Partial {
  T value{};
  Error error;

  bool ok() const { return error.ok(); }
};

template <class T>
Partial<T> MakePartial(T value, Error error = {}) {
  return Partial<T>{std::move(value), std::move(error)};
}

}  // namespace nevrik

#endif  // NEVRIK_BASE_PARTIAL_H_
