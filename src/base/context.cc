#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace nevrik {

struct Context::State {
  // Only contexts made by WithCancel/WithDeadline own a cancellation; the
  // others (Background, WithValue) report their parent's.
  bool own_cancel = false;
  std::shared_ptr<State> parent;
  const ContextKey* key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  bool done = false;
  Error err;
  Error cause;
  Error deadline_cause;
  std::optional<Clock::time_point> deadline;  // the effective one, own or inherited
  bool own_deadline = false;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  CallbackHandle parent_link;
};

namespace {

using State = Context::State;

State* Canceller(State* s) {
  while (s && !s->own_cancel) s = s->parent.get();
  return s;
}

void Cancel(const std::shared_ptr<State>& s, Error err, Error cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  CallbackHandle link;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = std::move(err);
    s->cause = !cause.ok() ? std::move(cause) : s->err;
    callbacks.swap(s->callbacks);
    link = std::move(s->parent_link);
  }
  link.Stop();
  for (auto& [id, fn] : callbacks) fn();
}

// One thread that fires deadlines, started on first use and never stopped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives every context
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<State> s) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
      if (!started_) {
        // Without the thread (no resources for one) a deadline still ends
        // the context when Err() or a Sleep sees it, only callbacks run
        // late; the next deadline tries again.
        try {
          std::thread([this] { Run(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
        }
      }
      // Only a thread asleep past this deadline needs a wake: an awake one
      // looks at the queue before it sleeps again.  A pass's drain bound,
      // set every few seconds behind an earlier one, wakes nobody.
      wake = when < sleeping_;
    }
    if (wake) cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleeping_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        sleeping_ = Context::Clock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        sleeping_ = first->first;
        cv_.wait_until(lock, sleeping_);
        sleeping_ = Context::Clock::time_point::min();
        continue;
      }
      std::weak_ptr<State> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) {
        Error cause;
        {
          std::lock_guard sl(s->mu);
          cause = s->deadline_cause;
        }
        Cancel(s, Error(ErrDeadlineExceeded), cause);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<State>> queue_;
  bool started_ = false;
  // Until when the thread sleeps: max while it waits for a first deadline,
  // min while it is awake (or not started, when it looks before it sleeps).
  Context::Clock::time_point sleeping_ = Context::Clock::time_point::min();
};

}  // namespace

CallbackHandle::CallbackHandle(std::weak_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
CallbackHandle::CallbackHandle(CallbackHandle&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
CallbackHandle::~CallbackHandle() { Stop(); }

bool CallbackHandle::Stop() {
  auto locked = std::static_pointer_cast<State>(state_.lock());
  state_.reset();
  if (!locked || id_ == 0) return false;
  std::function<void()> fn;  // destroyed outside the lock
  std::lock_guard lock(locked->mu);
  auto it = locked->callbacks.find(id_);
  id_ = 0;
  if (it == locked->callbacks.end()) return false;
  fn = std::move(it->second);
  locked->callbacks.erase(it);
  return true;
}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Error Context::Err() const {
  State* c = Canceller(state_.get());
  if (!c) return {};
  Error cause;
  {
    std::lock_guard lock(c->mu);
    if (c->done) return c->err;
    cause = c->deadline_cause;
  }
  std::shared_ptr<State> owner = state_;
  while (owner.get() != c) owner = owner->parent;
  // A parent that is done (its deadline passed, or another thread is still
  // running its callbacks) makes us done now, so Err() is never stale.
  if (c->parent) {
    Context parent(c->parent);
    if (Error parent_err = parent.Err(); !parent_err.ok()) {
      Cancel(owner, parent_err, parent.Cause());
      std::lock_guard lock(c->mu);
      return c->err;
    }
  }
  {
    std::lock_guard lock(c->mu);
    if (!c->own_deadline || Clock::now() < *c->deadline) return {};
  }
  Cancel(owner, Error(ErrDeadlineExceeded), cause);
  std::lock_guard lock(c->mu);
  return c->err;
}

Error Context::Cause() const {
  if (Err().ok()) return {};
  State* c = Canceller(state_.get());
  std::lock_guard lock(c->mu);
  return c->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  State* c = Canceller(state_.get());
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
  if (!fn) return {};  // nothing to run
  (void)Err();  // fires an expired deadline first
  State* c = Canceller(state_.get());
  if (!c) return {};
  std::shared_ptr<State> owner = state_;
  while (owner.get() != c) owner = owner->parent;
  {
    std::lock_guard lock(c->mu);
    if (!c->done) {
      uint64_t id = c->next_id++;
      c->callbacks.emplace(id, std::move(fn));
      return CallbackHandle(std::weak_ptr<void>(owner), id);
    }
  }
  fn();
  return {};
}

Error Context::SleepUntil(Clock::time_point t) const {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  CallbackHandle h = OnDone([w] {
    {
      std::lock_guard lock(w->mu);
      w->woken = true;
    }
    w->cv.notify_all();
  });
  auto limit = t;
  if (auto d = Deadline(); d && *d < limit) limit = *d;
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_until(lock, limit, [&] { return w->woken; });
  }
  return Cause();
}

Error Context::Sleep(std::chrono::nanoseconds d) const {
  return SleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

std::shared_ptr<const void> Context::RawValue(const ContextKey* key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

Canceler& Canceler::operator=(Canceler&& o) noexcept {
  if (this != &o) {
    (*this)();
    state_ = std::move(o.state_);
  }
  return *this;
}

Canceler::~Canceler() { (*this)(); }

void Canceler::operator()(Error cause) const {
  if (state_) Cancel(state_, Error(ErrCanceled), std::move(cause));
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::Clock::time_point deadline, Error cause) {
  auto s = std::make_shared<State>();
  s->own_cancel = true;
  s->parent = parent.state_;
  s->deadline_cause = std::move(cause);
  auto inherited = parent.Deadline();
  if (deadline != Context::Clock::time_point::max() && (!inherited || deadline < *inherited)) {
    s->deadline = deadline;
    s->own_deadline = true;
  } else {
    s->deadline = inherited;  // the parent's comes first and cancels us through the link
  }
  if (Canceller(parent.state_.get())) {
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> weak_parent = parent.state_;  // weak: the parent holds this callback
    CallbackHandle link = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (child && p) Cancel(child, Context(p).Err(), Context(p).Cause());
    });
    std::lock_guard lock(s->mu);
    s->parent_link = std::move(link);
  }
  if (s->own_deadline) DeadlineTimer::Get().Add(*s->deadline, s);
  Context ctx(s);
  (void)ctx.Err();
  return {ctx, Canceler(s)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, Error cause) {
  return WithDeadline(
      parent, AddSaturating(Context::Clock::now(), std::chrono::duration_cast<Context::Clock::duration>(timeout)),
      std::move(cause));
}

Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->key = &key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace nevrik
