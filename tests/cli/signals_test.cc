#include "cli/signals.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "support/child.h"

namespace nevrik::cli {
namespace {

using namespace std::chrono_literals;

// A child that runs under Signals and reports on its readiness pipe:
// "ready", then the cause its run context ended with, then (when a second
// signal does not end it) "survived".
NEVRIK_CHILD_ROLE("signals.twice", args) {
  (void)args;
  rlimit no_core{0, 0};  // SIGQUIT leaves no core file behind
  setrlimit(RLIMIT_CORE, &no_core);
  Signals signals(Context::Background());
  if (!signals.err().ok()) return 3;
  testing::SignalReady("ready");
  Error e = signals.context().Sleep(20s);
  testing::SignalReady(e.ok() ? "no signal" : e.message());
  testing::SignalReady(Is(e, ErrInterrupted) && Is(signals.context().Err(), ErrCanceled) ? "kinds" : "other kinds");
  // A second signal now ends the process.
  for (int i = 0; i < 200; ++i) usleep(100000);
  testing::SignalReady("survived");
  return 0;
}

// SIGPIPE is ignored under Signals: a write to a closed pipe fails with
// EPIPE; after Stop the defaults are back, and SIGTERM ends the process.
NEVRIK_CHILD_ROLE("signals.stop", args) {
  (void)args;
  Signals signals(Context::Background());
  int q[2];
  if (pipe(q) != 0) return 3;
  close(q[0]);
  char c = 'x';
  bool epipe = write(q[1], &c, 1) < 0 && errno == EPIPE;
  signals.Stop();
  signals.Stop();
  testing::SignalReady(std::string(epipe ? "epipe" : "no epipe") + (signals.context().Done() ? " done" : " running"));
  raise(SIGTERM);
  return 0;
}

testing::ChildProcess StartRole(const char* role) {
  testing::SpawnOptions o;
  o.ready = true;
  return testing::StartRole(role, {}, o);
}

TEST(Signals, FirstEndsTheRunContextSecondEndsTheProcess) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signo);
    testing::ChildProcess child = StartRole("signals.twice");
    ASSERT_EQ(child.ReadLine("the child under Signals to be ready"), "ready");
    ASSERT_EQ(kill(child.pid(), signo), 0);
    std::string want = std::string("interrupted: ") + (signo == SIGINT    ? "SIGINT"
                                                        : signo == SIGTERM ? "SIGTERM"
                                                        : signo == SIGHUP  ? "SIGHUP"
                                                                           : "SIGQUIT");
    EXPECT_EQ(child.ReadLine("the cause of the end of its run context"), want);
    EXPECT_EQ(child.ReadLine("the kinds of that cause"), "kinds");
    ASSERT_EQ(kill(child.pid(), signo), 0);
    EXPECT_EQ(child.ReadRest("the child to end on the second signal"), "") << "nothing after the second signal";
    std::optional<testing::Exit> e = child.WaitExit("the child to end on the second signal");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->signal, signo);
  }
}

TEST(Signals, StopGivesTheDefaultsBackAndPipesFailPlainly) {
  testing::ChildProcess child = StartRole("signals.stop");
  EXPECT_EQ(child.ReadLine("the child's write to a closed pipe"), "epipe running");
  std::optional<testing::Exit> e = child.WaitExit("the child to end on its own SIGTERM");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->signal, SIGTERM);

  // The parent's end ends the run context and the capture.
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    Signals signals(parent);
    ASSERT_TRUE(signals.err().ok());
    Signals second(parent);
    EXPECT_FALSE(second.err().ok()) << "one at a time";
    cancel();
    EXPECT_TRUE(Is(signals.context().Err(), ErrCanceled));
  }
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace nevrik::cli
