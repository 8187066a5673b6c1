// A cancellable context: the scope of one operation.  Cancelled by its
// Canceler (with a cause), by its deadline, or with its parent.  Blocking
// waits wake on cancellation through Sleep or OnDone.
//
//   auto [ctx, cancel] = WithTimeout(parent, 60s);
//   if (Error e = ctx.Sleep(50ms); !e.ok()) return e;     // cancelled while sleeping
//
// Contexts are cheap handles to shared state and safe to use from any thread.
#ifndef NEVRIK_BASE_CONTEXT_H_
#define NEVRIK_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace nevrik {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// A key for Context values; identity is the object's address.
struct ContextKey {
  const char* name;
};

class Context;

// Unregisters a callback from its context when destroyed or Stop()ped.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(CallbackHandle&&) noexcept;
  CallbackHandle& operator=(CallbackHandle&&) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle();
  // Returns true when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  CallbackHandle(std::weak_ptr<void> state, uint64_t id);
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // ErrCanceled or ErrDeadlineExceeded once done, else no error.
  Error Err() const;
  // The cause the canceler gave (or the deadline's), else Err().
  Error Cause() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // Waits for d or until cancelled; the cause when cancelled, else no error.
  Error Sleep(std::chrono::nanoseconds d) const;
  Error SleepUntil(Clock::time_point t) const;

  // Runs fn once on cancellation, on the cancelling thread (at once, on this
  // thread, when already done).  fn must not block.
  CallbackHandle OnDone(std::function<void()> fn) const;

  // The value stored under key by this context or an ancestor, else null.
  template <class T>
  std::shared_ptr<const T> Value(const ContextKey& key) const {
    return std::static_pointer_cast<const T>(RawValue(&key));
  }

  struct State;  // opaque: defined in context.cc

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<const void> RawValue(const ContextKey* key) const;

  friend class Canceler;
  friend class CallbackHandle;
  friend std::pair<Context, class Canceler> WithCancel(const Context&);
  friend std::pair<Context, class Canceler> WithDeadline(const Context&, Clock::time_point, Error);
  friend Context WithValue(const Context&, const ContextKey&, std::shared_ptr<const void>);

  std::shared_ptr<State> state_;
};

// Cancels its context; destroying it cancels too (with ErrCanceled), so a
// child never outlives the scope that made it unless the canceler is moved.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&&) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler();
  // The first cancel wins; later ones do nothing.  No cause means ErrCanceled.
  void operator()(Error cause = {}) const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Context::Clock::time_point, Error);
  explicit Canceler(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
// The deadline's cause, when given, is what Cause() reports once it passes.
std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                          Error cause = {});
std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                         Error cause = {});
Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value);

}  // namespace nevrik

#endif  // NEVRIK_BASE_CONTEXT_H_
