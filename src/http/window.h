// Time windows of one call, each cutting the call by cancelling its context
// with a cause, so that the cut reports why it came.
//
//   Stall: no byte moved for `window` (Moved() is progress), or, once the
//     answer phase began (Answering()), no answer read within `window`.
//   Window: a bound of d, restarted at will (the long poll counts its window
//     from the moment a connection carries the request).
//
// Both run on a Timers seam.  Stop() ends them when the call returns; it
// cancels their context without a cause.
#ifndef NEVRIK_HTTP_WINDOW_H_
#define NEVRIK_HTTP_WINDOW_H_

#include <atomic>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "http/timers.h"

namespace nevrik::http {

class Stall : public std::enable_shared_from_this<Stall> {
 public:
  static std::shared_ptr<Stall> Start(const Context& parent, std::shared_ptr<Timers> timers, Duration window,
                                      Error stalled, Error no_answer);
  ~Stall();

  const Context& context() const { return ctx_; }
  // A byte of the body or of the answer moved.  Lock-free.
  void Moved();
  // The body went out: from now the answer must be read within the window.
  void Answering();
  void Stop();
  // The detector's cause when it cut the call, else err.
  Error Why(const Error& err) const;

  struct Private;
  Stall(Private, const Context& parent, std::shared_ptr<Timers> timers, Duration window, Error stalled,
        Error no_answer);

 private:
  void Arm(Duration after);
  void Check();

  std::shared_ptr<Timers> timers_;
  const Duration window_;
  const Error stalled_;
  const Error no_answer_;
  Context ctx_;
  Canceler cancel_;
  const Duration base_;
  std::atomic<int64_t> last_{0};  // nanoseconds from base_ to the last progress

  std::mutex mu_;
  std::unique_ptr<Timer> timer_;
  bool whole_ = false;
  bool stopped_ = false;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  static std::shared_ptr<Window> Start(const Context& parent, std::shared_ptr<Timers> timers, Duration d,
                                       Error cause);
  ~Window();

  const Context& context() const { return ctx_; }
  // Counts d afresh from now.
  void Restart();
  void Stop();

  struct Private;
  Window(Private, const Context& parent, std::shared_ptr<Timers> timers, Duration d, Error cause);

 private:
  void Arm();

  std::shared_ptr<Timers> timers_;
  const Duration d_;
  const Error cause_;
  Context ctx_;
  Canceler cancel_;

  std::mutex mu_;
  std::unique_ptr<Timer> timer_;
  uint64_t generation_ = 0;
  bool stopped_ = false;
};

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_WINDOW_H_
