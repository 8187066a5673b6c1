/*
 * Cancels a context derived from the parent's, with a cause, when a timer finds the time used up.
 * Start builds the object and arms the first timer; Stall then re-arms itself from the recorded
 * progress, while Window is re-armed by Restart. Timer callbacks hold weak pointers and check the
 * state under mu_, since Timer::Stop cannot call back a function already running.
 */
#include "http/window.h"

namespace nevrik::http {

// Defined only here, so other code must go through Start, although make_shared needs the
// constructors public.
struct Stall::Private {};
struct Window::Private {};

Stall::Stall(Private, const Context& parent, std::shared_ptr<Timers> timers, Duration window, Error stalled,
             Error no_answer)
    : timers_(std::move(timers)),
      window_(window),
      stalled_(std::move(stalled)),
      no_answer_(std::move(no_answer)),
      ctx_(Context::Background()),
      base_(timers_->Now()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

std::shared_ptr<Stall> Stall::Start(const Context& parent, std::shared_ptr<Timers> timers, Duration window,
                                    Error stalled, Error no_answer) {
  auto s = std::make_shared<Stall>(Private{}, parent, std::move(timers), window, std::move(stalled),
                                   std::move(no_answer));
  std::lock_guard lock(s->mu_);
  // Not done in the constructor: weak_from_this is empty until make_shared has returned.
  s->Arm(window);
  return s;
}

Stall::~Stall() { Stop(); }

// Under mu_.
void Stall::Arm(Duration after) {
  std::weak_ptr<Stall> weak = weak_from_this();
  timer_ = timers_->AfterFunc(after, [weak] {
    if (auto s = weak.lock()) s->Check();
  });
}

void Stall::Moved() { last_.store((timers_->Now() - base_).count(), std::memory_order_relaxed); }

void Stall::Check() {
  std::lock_guard lock(mu_);
  if (stopped_ || whole_) return;
  Duration a = timers_->Now() - base_;
  Duration b(last_.load(std::memory_order_relaxed));
  if (a - b < window_) {
    // With a window of 30 s, a check at 30 s and the last progress at 20 s, this waits 20 s, to
    // end at 50 s.
    Arm(window_ + b - a);
    return;
  }
  cancel_(stalled_);
}

void Stall::Answering() {
  std::lock_guard lock(mu_);
  if (stopped_ || whole_) return;
  // Ends the cycle of Check: progress no longer extends the time.
  whole_ = true;
  if (timer_) timer_->Stop();
  Error cause = no_answer_;
  timer_ = timers_->AfterFunc(window_, [this, weak = weak_from_this(), cause] {
    // s is declared before the lock so that it is released after it: if it is the last reference,
    // ~Stall locks mu_ again in Stop.
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard inner(mu_);
    if (!stopped_) cancel_(cause);
  });
}

void Stall::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  cancel_();
}

Error Stall::Why(const Error& err) const {
  Error cause = ctx_.Cause();
  if (!ctx_.Err().ok() && (cause == stalled_ || cause == no_answer_)) return cause;
  return err;
}

Window::Window(Private, const Context& parent, std::shared_ptr<Timers> timers, Duration d, Error cause)
    : timers_(std::move(timers)), d_(d), cause_(std::move(cause)), ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

std::shared_ptr<Window> Window::Start(const Context& parent, std::shared_ptr<Timers> timers, Duration d,
                                      Error cause) {
  auto w = std::make_shared<Window>(Private{}, parent, std::move(timers), d, std::move(cause));
  std::lock_guard lock(w->mu_);
  w->Arm();
  return w;
}

Window::~Window() { Stop(); }

// Under mu_.
void Window::Arm() {
  // An old callback already waiting for mu_ when Restart runs carries a lower number and does
  // nothing.
  uint64_t generation = ++generation_;
  timer_ = timers_->AfterFunc(d_, [this, weak = weak_from_this(), generation] {
    auto w = weak.lock();
    if (!w) return;
    std::lock_guard lock(mu_);
    if (!stopped_ && generation == generation_) cancel_(cause_);
  });
}

void Window::Restart() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (timer_) timer_->Stop();
  Arm();
}

void Window::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  cancel_();
}

}  // namespace nevrik::http
