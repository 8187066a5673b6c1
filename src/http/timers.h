// The timer seam of every time window of a call.  The windows run on a
// monotonic clock; tests drive them with ManualTimers instead of waiting.
#ifndef NEVRIK_HTTP_TIMERS_H_
#define NEVRIK_HTTP_TIMERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace nevrik::http {

class Timer {
 public:
  virtual ~Timer() = default;
  // True when the function was removed before it ran.  Dropping a Timer
  // without Stop leaves its function due.
  virtual bool Stop() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Monotonic time from an arbitrary origin.
  virtual Duration Now() const = 0;
  // Runs fn once, d from now, on a thread of the seam's choosing.  fn must
  // not block.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

namespace internal {
// Functions by due time, each with an id that can remove it before it runs.
// Not locked: its owner holds its own mutex around every call.
class TimerQueue {
 public:
  uint64_t Add(Duration due, std::function<void()> fn);
  bool Remove(uint64_t id) { return fns_.erase(id) > 0; }
  size_t size() const { return fns_.size(); }
  // The earliest due time still queued (perhaps of a removed function), or
  // nullptr when none.
  const Duration* NextDue() const { return due_.empty() ? nullptr : &due_.begin()->first; }
  // Takes the earliest entry off the queue: its function, or an empty one
  // when it was removed.
  std::function<void()> PopFirst();

 private:
  uint64_t next_id_ = 1;
  std::multimap<Duration, uint64_t> due_;
  std::map<uint64_t, std::function<void()>> fns_;
};
}  // namespace internal

// The steady clock and one timer thread, started at first use.
std::shared_ptr<Timers> RealTimers();

// Time moves only by Advance, which runs every function that falls due, in
// order of their times, on the calling thread.  Make it with
// std::make_shared (its timers hold it weakly).
class ManualTimers final : public Timers, public std::enable_shared_from_this<ManualTimers> {
 public:
  Duration Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  void Advance(Duration d);
  // Functions not yet run nor stopped.
  size_t pending() const;

 private:
  friend class ManualTimer;
  bool Remove(uint64_t id);

  mutable std::mutex mu_;
  Duration now_{0};
  internal::TimerQueue queue_;
};

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_TIMERS_H_
