#include "http/timers.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/clock.h"

namespace nevrik::http {

namespace internal {

uint64_t TimerQueue::Add(Duration due, std::function<void()> fn) {
  uint64_t id = next_id_++;
  due_.emplace(due, id);
  fns_.emplace(id, std::move(fn));
  return id;
}

std::function<void()> TimerQueue::PopFirst() {
  uint64_t id = due_.begin()->second;
  due_.erase(due_.begin());
  auto it = fns_.find(id);
  if (it == fns_.end()) return {};
  std::function<void()> fn = std::move(it->second);
  fns_.erase(it);
  return fn;
}

}  // namespace internal

namespace {

// One thread for every real timer: a queue by due time, a map of the
// functions not yet run.  Never destroyed, so that a timer may outlive any
// object of the program.
class TimerThread final : public Timers, public std::enable_shared_from_this<TimerThread> {
 public:
  Duration Now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    return queue_.Remove(id);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      const Duration* due = queue_.NextDue();
      if (due == nullptr) {
        cv_.wait(lock);
        continue;
      }
      Duration now = Now();
      if (*due > now) {
        cv_.wait_for(lock, *due - now);
        continue;
      }
      std::function<void()> fn = queue_.PopFirst();
      if (!fn) continue;
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  internal::TimerQueue queue_;
};

class RealTimer final : public Timer {
 public:
  RealTimer(std::shared_ptr<TimerThread> thread, uint64_t id) : thread_(std::move(thread)), id_(id) {}
  bool Stop() override { return thread_->Remove(id_); }

 private:
  std::shared_ptr<TimerThread> thread_;
  uint64_t id_;
};

std::unique_ptr<Timer> TimerThread::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id;
  bool sooner;
  {
    std::lock_guard lock(mu_);
    // The thread wakes by the earliest due time queued (a removed one's
    // too), and looks again whenever it holds the lock: only a timer due
    // before that one needs it woken.  Most are not: every request arms
    // windows that end later than the ones armed before.
    const Duration due = AddSaturating(Now(), d);
    const Duration* first = queue_.NextDue();
    sooner = first == nullptr || due < *first;
    id = queue_.Add(due, std::move(fn));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }
  if (sooner) cv_.notify_one();
  return std::make_unique<RealTimer>(shared_from_this(), id);
}

}  // namespace

std::shared_ptr<Timers> RealTimers() {
  static auto* timers = new std::shared_ptr<TimerThread>(std::make_shared<TimerThread>());
  return *timers;
}

class ManualTimer final : public Timer {
 public:
  ManualTimer(std::weak_ptr<ManualTimers> timers, uint64_t id) : timers_(std::move(timers)), id_(id) {}
  bool Stop() override {
    auto t = timers_.lock();
    return t && t->Remove(id_);
  }

 private:
  std::weak_ptr<ManualTimers> timers_;
  uint64_t id_;
};

Duration ManualTimers::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualTimers::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = queue_.Add(now_ + (d < Duration::zero() ? Duration::zero() : d), std::move(fn));
  return std::make_unique<ManualTimer>(weak_from_this(), id);
}

bool ManualTimers::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  return queue_.Remove(id);
}

size_t ManualTimers::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ManualTimers::Advance(Duration d) {
  std::unique_lock lock(mu_);
  Duration target = now_ + d;
  for (;;) {
    const Duration* due = queue_.NextDue();
    if (due == nullptr || *due > target) break;
    now_ = *due;
    std::function<void()> fn = queue_.PopFirst();
    if (!fn) continue;
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
}

}  // namespace nevrik::http
