#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace nevrik {
namespace {

using namespace std::chrono_literals;
constexpr Sentinel ErrStopped{"stopped by the user"};

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.Sleep(1ms).ok());
}

TEST(Context, CancelReachesChildrenWithTheCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context valued = WithValue(child, ContextKey{"k"}, nullptr);
  EXPECT_FALSE(valued.Done());
  cancel(Error(ErrStopped));
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(valued.Cause(), ErrStopped));
  cancel(Error());  // the first cancel wins
  EXPECT_TRUE(Is(parent.Cause(), ErrStopped));
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    auto [child, cancel_child] = WithCancel(parent);
  }  // the child's canceler goes out of scope and cancels it
  EXPECT_TRUE(parent.Err().ok());
}

TEST(Context, DeadlinePassesWithItsCause) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms, Error(ErrStopped));
  auto start = std::chrono::steady_clock::now();
  Error e = ctx.Sleep(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Is(e, ErrStopped));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A child made after the deadline is done at once.
  auto [late, cancel_late] = WithCancel(ctx);
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded));
}

TEST(Context, ATimeoutNearTheLargestIsFarOff) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(2562047));
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Done());
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(Is(child.Sleep(10s), ErrDeadlineExceeded));
}

// The deadline thread runs each context's callbacks at its deadline in
// deadline order, whatever order the deadlines came in: one sooner than
// the deadline the thread sleeps until wakes it, and one behind such a
// deadline fires after it without a wake of its own.
TEST(Context, DeadlinesInAnyOrderRunTheirCallbacks) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  auto note = [&](int i) {
    // Notified under the lock: the test may not return, and take cv with
    // it, while the deadline's thread is still in the notify.
    return [&, i] {
      std::lock_guard lock(mu);
      fired.push_back(i);
      cv.notify_all();
    };
  };
  auto [far, cancel_far] = WithTimeout(Context::Background(), 1h);
  CallbackHandle h0 = far.OnDone(note(0));
  auto [later, cancel_later] = WithTimeout(Context::Background(), 400ms);
  CallbackHandle h1 = later.OnDone(note(1));
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 100ms);
  CallbackHandle h2 = soon.OnDone(note(2));
  auto [last, cancel_last] = WithTimeout(Context::Background(), 700ms);
  CallbackHandle h3 = last.OnDone(note(3));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return fired.size() >= 3; }));
  EXPECT_EQ(fired, (std::vector<int>{2, 1, 3}));
}

TEST(Context, OnDoneWakesAWaiterFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  CallbackHandle h = ctx.OnDone([&] { calls++; });
  CallbackHandle stopped = ctx.OnDone([&] { calls += 100; });
  EXPECT_TRUE(stopped.Stop());
  std::thread t([&cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(Is(ctx.Sleep(10s), ErrCanceled));
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a done context runs at once.
  CallbackHandle late = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ValuesAreFoundUpTheChain) {
  static const ContextKey key{"held-for"};
  static const ContextKey other{"other"};
  Context ctx = WithValue(Context::Background(), key, std::make_shared<const int>(42));
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.Value<int>(key), nullptr);
  EXPECT_EQ(*child.Value<int>(key), 42);
  EXPECT_EQ(child.Value<int>(other), nullptr);
}

}  // namespace
}  // namespace nevrik

