#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(Is(child.Sleep(10s), ErrDeadlineExceeded));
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

