#include "cli/signals.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace nevrik::cli {
namespace {

using namespace std::chrono_literals;

// Reads from fd up to a line feed or the end.
std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    out += c;
  }
  return out;
}

void Say(int fd, const std::string& text) {
  std::string line = text + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
}

// A child that runs under Signals and reports over a pipe: "ready", then
// the cause its run context ended with, then (when a second signal does
// not end it) "survived".
pid_t StartChild(int* report) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    rlimit no_core{0, 0};  // SIGQUIT leaves no core file behind
    setrlimit(RLIMIT_CORE, &no_core);
    {
      Signals signals(Context::Background());
      if (!signals.err().ok()) _exit(3);
      Say(p[1], "ready");
      Error e = signals.context().Sleep(20s);
      Say(p[1], e.ok() ? "no signal" : e.message());
      Say(p[1], Is(e, ErrInterrupted) && Is(signals.context().Err(), ErrCanceled) ? "kinds" : "other kinds");
      // A second signal now ends the process.
      for (int i = 0; i < 200; ++i) usleep(100000);
      Say(p[1], "survived");
    }
    _exit(0);
  }
  close(p[1]);
  *report = p[0];
  return pid;
}

TEST(Signals, FirstEndsTheRunContextSecondEndsTheProcess) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    int report = -1;
    pid_t pid = StartChild(&report);
    ASSERT_EQ(ReadLine(report), "ready");
    ASSERT_EQ(kill(pid, signo), 0);
    std::string want = std::string("interrupted: ") + (signo == SIGINT    ? "SIGINT"
                                                        : signo == SIGTERM ? "SIGTERM"
                                                        : signo == SIGHUP  ? "SIGHUP"
                                                                           : "SIGQUIT");
    EXPECT_EQ(ReadLine(report), want);
    EXPECT_EQ(ReadLine(report), "kinds");
    ASSERT_EQ(kill(pid, signo), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << signo;
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, signo);
    EXPECT_EQ(ReadLine(report), "") << "nothing after the second signal";
    close(report);
  }
}

TEST(Signals, StopGivesTheDefaultsBackAndPipesFailPlainly) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    Signals signals(Context::Background());
    // SIGPIPE is ignored: a write to a closed pipe fails with EPIPE.
    int q[2];
    if (pipe(q) != 0) _exit(3);
    close(q[0]);
    char c = 'x';
    bool epipe = write(q[1], &c, 1) < 0 && errno == EPIPE;
    signals.Stop();
    signals.Stop();
    Say(p[1], std::string(epipe ? "epipe" : "no epipe") + (signals.context().Done() ? " done" : " running"));
    // After Stop the defaults are back: SIGTERM ends the process.
    raise(SIGTERM);
    _exit(0);
  }
  close(p[1]);
  EXPECT_EQ(ReadLine(p[0]), "epipe running");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  close(p[0]);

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
