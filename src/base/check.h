// NEVRIK_CHECK: an invariant that guards memory safety (an index, a length)
// and so must hold in every build, NDEBUG or not.  A failed check is a
// programming error: it names the place on standard error and aborts, as no
// caller could go on safely.  Use assert() for checks that only help find
// bugs; use an Error for anything outside input can cause.
#ifndef NEVRIK_BASE_CHECK_H_
#define NEVRIK_BASE_CHECK_H_

namespace nevrik::detail {
[[noreturn]] void CheckFailed(const char* file, int line, const char* condition);
}  // namespace nevrik::detail

#define NEVRIK_CHECK(condition)                                                      \
  do {                                                                               \
    if (!(condition)) [[unlikely]] ::nevrik::detail::CheckFailed(__FILE__, __LINE__, #condition); \
  } while (0)

#endif  // NEVRIK_BASE_CHECK_H_
