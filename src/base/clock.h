// Wall-clock time as the program uses it, and the seam that lets a mailbox
// run on a clock of its own (tests, a configured offset).  Lock waits and
// time-outs use std::chrono::steady_clock directly, never this seam.
#ifndef NEVRIK_BASE_CLOCK_H_
#define NEVRIK_BASE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

namespace nevrik {

// a + b held at the type's ends instead of wrapping: a time-out or wait
// near the largest a flag takes (2562047h) added to a clock's reading.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> AddSaturating(std::chrono::duration<Rep, Period> a,
                                                 std::chrono::duration<Rep, Period> b) {
  using D = std::chrono::duration<Rep, Period>;
  if (b > D::zero() && a > D::max() - b) return D::max();
  if (b < D::zero() && a < D::min() - b) return D::min();
  return a + b;
}
template <class C, class Rep, class Period>
std::chrono::time_point<C, std::chrono::duration<Rep, Period>> AddSaturating(
    std::chrono::time_point<C, std::chrono::duration<Rep, Period>> t, std::chrono::duration<Rep, Period> d) {
  return std::chrono::time_point<C, std::chrono::duration<Rep, Period>>(AddSaturating(t.time_since_epoch(), d));
}

// A point in wall-clock time with nanosecond resolution (Unix epoch based).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

inline int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
// Saturates at Time::min() and Time::max() (about the years 1678 and 2262),
// so that far dates keep their order instead of overflowing.
inline Time FromUnixSeconds(int64_t s) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > kLimit) return Time::max();
  if (s < -kLimit) return Time::min();
  return Time(std::chrono::seconds(s));
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
  static std::shared_ptr<const Clock> Shared();
};

// A clock that reads what it was set to; for tests.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Duration(now_.load())); }
  void Set(Time t) { now_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace nevrik

#endif  // NEVRIK_BASE_CLOCK_H_
