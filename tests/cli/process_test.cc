#include "cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/syserror.h"
#include "support/child.h"
#include "support/testing.h"

namespace nevrik::cli {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

Process Shell(std::string script) {
  Process p;
  p.program = "/bin/sh";
  p.args = {"-c", std::move(script)};
  p.drain = 300ms;
  p.grace = 300ms;
  return p;
}

// Reads `fd` until a line that is `line`, up to `bound`; false at the bound.
bool AwaitLine(int fd, std::string_view line, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0ms || poll(&pfd, 1, static_cast<int>(left.count())) != 1) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c != '\n') {
      got += c;
    } else if (got == line) {
      return true;
    } else {
      got.clear();
    }
  }
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

TEST(FindProgram, SlashAsGivenElseAbsolutePathEntriesOnly) {
  TempDir dir;
  for (const char* d : {"abs", "rel", "cwd"}) ASSERT_EQ(mkdir(dir.File(d).c_str(), 0755), 0);
  auto program = [&](const std::string& path, mode_t mode) {
    dir.Write(path, "#!/bin/sh\n");
    ASSERT_EQ(chmod(dir.File(path).c_str(), mode), 0);
  };
  program("abs/tool", 0755);
  program("rel/only-rel", 0755);
  program("cwd/only-cwd", 0755);
  program("abs/plain", 0644);
  program("cwd/plain", 0755);  // a later entry's executable is found past a plain file

  const std::filesystem::path was = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.File("cwd").c_str()), 0);
  ScopedEnv path("PATH", (":.:rel:" + dir.File("abs") + ":" + dir.File("cwd") + "/").c_str());

  struct Case {
    std::string name;
    std::string found;  // "" when not found
  } cases[] = {
      {"tool", dir.File("abs") + "/tool"},
      {"only-rel", ""},                     // a relative entry is skipped
      {"only-cwd", dir.File("cwd") + "/only-cwd"},  // found by its absolute entry, not by "." or ""
      {"plain", dir.File("cwd") + "/plain"},
      {"missing", ""},
      {"", ""},
      {dir.File("abs/tool"), dir.File("abs/tool")},
      {"./only-cwd", "./only-cwd"},  // a slash: as given, relative or not
      {dir.File("abs/plain"), ""},
      {dir.File("abs"), ""},
      {dir.File("abs/none"), ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = FindProgram(c.name);
    if (c.found.empty()) {
      EXPECT_FALSE(r.ok()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.found);
    }
  }
  EXPECT_TRUE(Is(FindProgram("missing").error(), ErrProgramNotFound));
  EXPECT_TRUE(IsErrno(FindProgram(dir.File("abs/none")).error(), ENOENT));

  // Without ".", "" and "rel" in the list, only-cwd is not found at all.
  ScopedEnv narrow("PATH", (":.:rel:" + dir.File("abs")).c_str());
  EXPECT_FALSE(FindProgram("only-cwd").ok());
  ScopedEnv none("PATH", nullptr);
  EXPECT_FALSE(FindProgram("sh").ok());
  std::filesystem::current_path(was);
}

TEST(Process, HowItEnded) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    const char* words;
  } cases[] = {
      {"exit 0", true, 0, "exit status 0"},
      {"exit 3", true, 3, "exit status 3"},
      {"exit 100", true, 100, "exit status 100"},
      {"kill -TERM $$", false, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", false, SIGKILL, "signal: killed"},
      {"kill -SEGV $$", false, SIGSEGV, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProcess(Context::Background(), Shell(c.script));
    ASSERT_TRUE(o.startError.ok()) << c.script;
    EXPECT_EQ(o.exited, c.exited) << c.script;
    EXPECT_EQ(c.exited ? o.exitStatus : o.signal, c.code) << c.script;
    EXPECT_EQ(o.words(), c.words);
    EXPECT_EQ(o.ok(), c.exited && c.code == 0);
    EXPECT_EQ(o.error().ok(), o.ok());
    if (!o.ok()) {
      EXPECT_NE(As<ExitError>(o.error()), nullptr);
    }
    EXPECT_FALSE(o.contextEnded);
  }
  EXPECT_EQ(SignalWords(SIGHUP), "hangup");
  EXPECT_EQ(SignalWords(64), "signal 64");
}

TEST(Process, StartErrors) {
  TempDir dir;
  dir.Write("plain", "not a program");
  for (std::string program : {dir.File("none"), dir.File("plain"), dir.path()}) {
    Process p;
    p.program = program;
    Outcome o = RunProcess(Context::Background(), p);
    EXPECT_FALSE(o.startError.ok()) << program;
    EXPECT_NE(As<SystemError>(o.error()), nullptr) << program;
    EXPECT_NE(o.words().find(program), std::string::npos) << o.words();
  }
  // An ended context starts nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel(Error::New("stopped here"));
  Outcome o = RunProcess(ctx, Shell("touch " + dir.File("marker")));
  EXPECT_EQ(o.startError.message(), "stopped here");
  EXPECT_TRUE(o.contextEnded);
  EXPECT_FALSE(std::filesystem::exists(dir.File("marker")));
}

TEST(Process, InputFedWhileOutputIsRead) {
  // More than a pipe holds each way: feeding and reading must interleave.
  std::string input(3 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 4096);
  Process p;
  p.program = "/bin/cat";
  p.in = Input::Bytes(input);
  p.out = Output::Capture(input.size());
  Outcome o = RunProcess(Context::Background(), p);
  ASSERT_TRUE(o.ok()) << o.words();
  EXPECT_TRUE(o.out == input);
  EXPECT_FALSE(o.outCut);

  // The bound keeps the start, and the child still runs to its end.
  p.out = Output::Capture(1000);
  p.err = Output::Capture(10);
  p.args = {"-", "/nonexistent-file"};
  o = RunProcess(Context::Background(), p);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.out, input.substr(0, 1000));
  EXPECT_TRUE(o.outCut);
  EXPECT_EQ(o.err.size(), 10u);
  EXPECT_TRUE(o.errCut);
}

TEST(Process, ChildThatNeverReadsItsInput) {
  // SIGPIPE at its default action here: a write to the gone reader must not
  // end the test binary.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  std::string input(1 << 20, 'x');
  for (const char* script : {"exit 0", "sleep 0.2; exit 4", "exec 0<&-; sleep 0.2"}) {
    Process p = Shell(script);
    p.in = Input::Bytes(input);
    auto start = std::chrono::steady_clock::now();
    Outcome o = RunProcess(Context::Background(), p);
    EXPECT_TRUE(o.exited) << script << ": " << o.words();
    EXPECT_LT(Since(start), 10s) << script;
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, DrainIsBoundedWhenAGrandchildKeepsThePipes) {
  Process p = Shell("sleep 20 & exit 5");
  const std::string input(1 << 20, 'y');
  p.in = Input::Bytes(input);
  p.out = Output::Capture(100);
  p.drain = 200ms;
  auto start = std::chrono::steady_clock::now();
  Outcome o = RunProcess(Context::Background(), p);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitStatus, 5);
  EXPECT_LT(Since(start), 10s);  // not the grandchild's 20 s
}

TEST(Process, DescriptorsPassedThrough) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(write(in[1], "through", 7), 7);
  close(in[1]);
  Process p;
  p.program = "/bin/cat";
  p.in = Input::Fd(in[0]);
  p.out = Output::Fd(out[1]);
  Outcome o = RunProcess(Context::Background(), p);
  close(in[0]);
  close(out[1]);
  ASSERT_TRUE(o.ok()) << o.words();
  char buf[16] = {};
  EXPECT_EQ(read(out[0], buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "through");
  close(out[0]);
}

// The child holds 0, 1 and 2 and nothing else, whatever this process has
// open, close-on-exec or not; and 0, 1 and 2 are what the caller passed,
// also when a descriptor given is one of them.
TEST(Process, ChildGetsOnlyItsThreeDescriptors) {
  int leaked[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, leaked), 0);  // no close-on-exec, as libcurl's
  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  // The shell lists its own table ($$, not the ls it forks).
  Process p = Shell("ls /proc/$$/fd; true");
  p.out = Output::Capture(4096);
  Outcome o = RunProcess(Context::Background(), p);
  ASSERT_TRUE(o.ok()) << o.words();
  EXPECT_EQ(o.out, "0\n1\n2\n");

  // Standard output given as the caller's fd 0 and the input as its fd 1:
  // each lands where it was asked, neither overwriting the other.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(write(in[1], "swapped", 7), 7);
  close(in[1]);
  const int saved0 = dup(0), saved1 = dup(1);
  ASSERT_EQ(dup2(out[1], 0), 0);
  ASSERT_EQ(dup2(in[0], 1), 1);
  p = Shell("cat; ls /proc/$$/fd; true");
  p.in = Input::Fd(1);
  p.out = Output::Fd(0);
  o = RunProcess(Context::Background(), p);
  dup2(saved0, 0);
  dup2(saved1, 1);
  for (int fd : {saved0, saved1, in[0], out[1], leaked[0], leaked[1], kept}) close(fd);
  ASSERT_TRUE(o.ok()) << o.words();
  char buf[32] = {};
  EXPECT_GT(read(out[0], buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "swapped0\n1\n2\n");
  close(out[0]);
}

// The starter of ChildDiesWithItsParent: runs a child that writes its pid
// to args[0] and sleeps.
NEVRIK_CHILD_ROLE("process.starter", args) {
  const std::string& pid_file = args.at(0);
  Process p = Shell("echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file + " && exec sleep 30");
  (void)RunProcess(Context::Background(), p);
  return 0;
}

// A child never outlives the process that started it: killed with SIGKILL,
// that process takes its running child with it.
TEST(Process, ChildDiesWithItsParent) {
  TempDir dir;
  const std::string pid_file = dir.File("pid");
  testing::ChildProcess starter = testing::StartRole("process.starter", {pid_file});
  ASSERT_TRUE(starter.started());
  ASSERT_TRUE(testing::WaitUntil("the starter's child's pid", [&] { return std::filesystem::exists(pid_file); }));
  std::ifstream f(pid_file);
  pid_t child = 0;
  f >> child;
  ASSERT_GT(child, 0);
  starter.Signal(SIGKILL);  // the starter alone, not its group
  std::optional<testing::Exit> ended = starter.WaitExit("the starter");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(testing::WaitUntil("the child to die with its parent", [&] { return testing::ProcessGone(child); }, 1s));
  if (!testing::ProcessGone(child)) kill(child, SIGKILL);
}

TEST(Process, Environment) {
  ScopedEnv kept("NEVRIK_TEST_KEPT", "kept");
  ScopedEnv replaced("NEVRIK_TEST_REPLACED", "old");
  ScopedEnv removed("NEVRIK_TEST_REMOVED", "gone");
  ScopedEnv prefix("NEVRIK_TEST_REMOVED_NOT", "prefix only");
  Process p;
  p.program = "/usr/bin/env";
  p.out = Output::Capture(1 << 20);
  p.env.set = {"NEVRIK_TEST_REPLACED=new=er", "NEVRIK_TEST_ADDED=", "NEVRIK_TEST_ADDED=twice"};
  p.env.unset = {"NEVRIK_TEST_REMOVED"};
  Outcome o = RunProcess(Context::Background(), p);
  ASSERT_TRUE(o.ok()) << o.words();
  auto has = [&](const std::string& line) { return o.out.find("\n" + line + "\n") != std::string::npos; };
  o.out.insert(0, "\n");
  EXPECT_TRUE(has("NEVRIK_TEST_KEPT=kept"));
  EXPECT_TRUE(has("NEVRIK_TEST_REPLACED=new=er"));
  EXPECT_FALSE(has("NEVRIK_TEST_REPLACED=old"));
  EXPECT_TRUE(has("NEVRIK_TEST_ADDED=twice"));
  EXPECT_FALSE(has("NEVRIK_TEST_ADDED="));
  EXPECT_EQ(o.out.find("NEVRIK_TEST_REMOVED="), std::string::npos);
  EXPECT_TRUE(has("NEVRIK_TEST_REMOVED_NOT=prefix only"));
}

TEST(Process, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  sigset_t usr, old_mask;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr, &old_mask);
  Process p;
  p.program = "/bin/grep";
  p.args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  p.out = Output::Capture(4096);
  Outcome o = RunProcess(Context::Background(), p);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(o.ok()) << o.words();
  // Masks in hex, bit n-1 for signal n.  The C library's posix_spawn leaves
  // its own two reserved signals (32 and 33) ignored; no program may use them.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(sscanf(o.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << o.out;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & ~(3ull << 31), 0u) << o.out;
}

TEST(Process, ContextEndsTheChildByItsPolicy) {
  // The context ends only once the child has said it is ready (its trap is
  // set), so a slow start cannot end it before the policy applies; the lower
  // bound is the grace, the upper one only catches a child never ended.
  struct Case {
    const char* script;
    Kill kill;
    int signal;
    std::chrono::milliseconds least;  // how long after the end it must have lived
  } cases[] = {
      {"echo ready; exec sleep 30", Kill::kAtOnce, SIGKILL, 0ms},
      {"trap '' TERM; echo ready; exec sleep 30", Kill::kAtOnce, SIGKILL, 0ms},
      {"echo ready; exec sleep 30", Kill::kTerminate, SIGTERM, 0ms},
      {"trap '' TERM; echo ready; exec sleep 30", Kill::kTerminate, SIGKILL, 300ms},  // the grace, then SIGKILL
  };
  for (const Case& c : cases) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Process p = Shell(c.script);
    p.kill = c.kill;
    p.out = Output::Fd(ready[1]);
    std::chrono::steady_clock::time_point ended;
    bool said_ready = false;
    std::thread canceller([&, &cancel = cancel] {
      said_ready = AwaitLine(ready[0], "ready", testing::Bound(10s));
      ended = std::chrono::steady_clock::now();
      cancel();
    });
    Outcome o = RunProcess(ctx, p);
    canceller.join();
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(said_ready) << c.script << ": no \"ready\" line";
    EXPECT_TRUE(o.startError.ok());
    EXPECT_TRUE(o.contextEnded) << c.script;
    EXPECT_FALSE(o.exited) << c.script;
    EXPECT_EQ(o.signal, c.signal) << c.script;
    EXPECT_GE(Since(ended), c.least) << c.script;
    EXPECT_LT(Since(ended), 10s) << c.script;
  }
}

// A program in a group of its own takes what it started with it when the
// context ends (an askpass program's dialog, ssh-add's askpass), where the
// child alone would be killed and its own children left running.
TEST(Process, AGroupEndsWholeWithTheContext) {
  if (cli::HasControllingTerminal()) GTEST_SKIP() << "run at a terminal, where no group of its own is made";
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "its own group" : "this process's group");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The grandchild's pid comes first on the line, then "ready".
    Process p = Shell("sleep 30 & echo $! ready; wait");
    p.kill = Kill::kTerminate;
    p.group = group;
    p.out = Output::Fd(ready[1]);
    std::string line;
    std::thread canceller([&, &cancel = cancel] {
      char c;
      while (read(ready[0], &c, 1) == 1 && c != '\n') line += c;
      cancel();
    });
    Outcome o = RunProcess(ctx, p);
    canceller.join();
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(o.contextEnded);
    ASSERT_TRUE(line.ends_with(" ready")) << line;
    const pid_t grandchild = std::stoi(line);
    // Gone, or a zombie left for its new parent to reap.
    auto gone = [&] {
      const std::string text = testing::Slurp("/proc/" + std::to_string(grandchild) + "/stat");
      return text.empty() || text.find(") Z ") != std::string::npos;
    };
    if (group) {
      EXPECT_TRUE(testing::WaitUntil("the grandchild's end", gone));
    } else {
      EXPECT_FALSE(gone());
      kill(grandchild, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace nevrik::cli
