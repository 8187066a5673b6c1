/*
 * Checks timeouts that end a Context with a chosen cause. The Stall and Window tests run on
 * ManualTimers, whose clock moves only through Advance, so they test exact boundaries without
 * waiting. The RealTimers tests sleep for real and let callbacks add distinct amounts to an atomic
 * counter, so that its sum tells which of them ran.
 */
#include "http/window.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace nevrik::http {
namespace {

// Two different errors, so that Cause() tells which of a Stall's two phases ran out.
const Error kWindowStalled = WithWords(ErrDeadlineExceeded, "stalled");
const Error kWindowNoAnswer = WithWords(ErrDeadlineExceeded, "no answer");

TEST(Stall, ProgressKeepsItAndSilenceCutsIt) {
  auto timers = std::make_shared<ManualTimers>();
  auto stall = Stall::Start(Context::Background(), timers, 60s, kWindowStalled, kWindowNoAnswer);
  // The rounds add up to 295 s, far past the 60 s window, yet nothing is cut because each Moved()
  // starts the window again. After the last one, 59 s is still in time and the 60th second ends
  // it.
  for (int i = 0; i < 5; i++) {
    timers->Advance(59s);
    stall->Moved();
  }
  EXPECT_FALSE(stall->context().Done());
  timers->Advance(59s);
  EXPECT_FALSE(stall->context().Done());
  timers->Advance(1s);
  ASSERT_TRUE(stall->context().Done());
  EXPECT_EQ(stall->context().Cause(), kWindowStalled);
  EXPECT_EQ(stall->Why(Error::New("other")), kWindowStalled);
}

TEST(Stall, TheAnswerPhaseIgnoresProgress) {
  auto timers = std::make_shared<ManualTimers>();
  auto stall = Stall::Start(Context::Background(), timers, 60s, kWindowStalled, kWindowNoAnswer);
  timers->Advance(30s);
  stall->Answering();
  stall->Answering();  // once only: the window is not moved
  timers->Advance(30s);
  // At 60 s in all, progress would move the end to 120 s if it still counted. The answer window
  // began at 30 s, so it ends at 90 s.
  stall->Moved();
  timers->Advance(29s);
  EXPECT_FALSE(stall->context().Done());
  timers->Advance(1s);
  EXPECT_EQ(stall->context().Cause(), kWindowNoAnswer);
}

TEST(Stall, StopCancelsWithoutACause) {
  auto timers = std::make_shared<ManualTimers>();
  auto stall = Stall::Start(Context::Background(), timers, 60s, kWindowStalled, kWindowNoAnswer);
  stall->Stop();
  EXPECT_TRUE(Is(stall->context().Cause(), ErrCanceled));
  Error other = Error::New("other");
  // After a plain stop, Why() hands back the caller's own error; it puts the stall in its place
  // only when the window ran out.
  EXPECT_EQ(stall->Why(other), other);
  // Going well past the window shows that a late timer can't replace the cause, and that Stop()
  // left none pending.
  timers->Advance(120s);
  EXPECT_TRUE(Is(stall->context().Cause(), ErrCanceled));
  EXPECT_EQ(timers->pending(), 0u);
}

TEST(Window, RestartCountsFromNow) {
  auto timers = std::make_shared<ManualTimers>();
  const Error held = WithWords(ErrDeadlineExceeded, "held");
  auto w = Window::Start(Context::Background(), timers, 100s, held);
  timers->Advance(90s);
  // Restarted at 90 s, the window ends at 190 s rather than 100 s.
  w->Restart();
  timers->Advance(99s);
  EXPECT_FALSE(w->context().Done());
  timers->Advance(1s);
  EXPECT_EQ(w->context().Cause(), held);
}

TEST(Window, FollowsItsParent) {
  auto timers = std::make_shared<ManualTimers>();
  auto [parent, cancel] = WithCancel(Context::Background());
  auto w = Window::Start(parent, timers, 100s, Error(ErrDeadlineExceeded));
  const Error why = Error::New("the user stopped it");
  // No time passes here: the parent's cause reaches the window's context through the cancel alone.
  cancel(why);
  EXPECT_EQ(w->context().Cause(), why);
}

TEST(RealTimers, RunAndStop) {
  auto timers = RealTimers();
  std::atomic<int> ran{0};
  auto stopped = timers->AfterFunc(50ms, [&] { ran += 10; });
  auto kept = timers->AfterFunc(1ms, [&] { ran += 1; });
  EXPECT_TRUE(stopped->Stop());
  for (int i = 0; i < 200 && ran.load() == 0; i++) std::this_thread::sleep_for(5ms);
  // Outlasts the 50 ms timer, so had Stop() failed, the sum would be 11.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(kept->Stop());
}

// The thread sleeps until the earliest timer; one armed to run before it
// wakes the thread, and later ones need not.
TEST(RealTimers, ASoonerTimerRunsBeforeALaterOneArmedFirst) {
  auto timers = RealTimers();
  std::atomic<int> ran{0};
  auto far = timers->AfterFunc(60s, [&] { ran += 10; });
  auto near = timers->AfterFunc(1ms, [&] { ran += 1; });
  auto next = timers->AfterFunc(2ms, [&] { ran += 100; });
  for (int i = 0; i < 1000 && ran.load() != 101; i++) std::this_thread::sleep_for(5ms);  // 5 s at most
  // 101 is the 1 and the 100 without the 10 of the far timer, which can therefore still be
  // stopped.
  EXPECT_EQ(ran.load(), 101);
  EXPECT_TRUE(far->Stop());
}

}  // namespace
}  // namespace nevrik::http
