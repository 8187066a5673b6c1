// The one way a test starts a child: a role of the test binary or another
// program, what the child gets (arguments, environment, descriptors), how it
// ended, and the bound on every wait.
#include "support/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/testing.h"

namespace nevrik::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

NEVRIK_CHILD_ROLE("support.exit", args) { return std::atoi(args.at(0).c_str()); }

NEVRIK_CHILD_ROLE("support.raise", args) {
  raise(std::atoi(args.at(0).c_str()));
  return 0;
}

NEVRIK_CHILD_ROLE("support.hang", args) {
  (void)args;
  SignalReady();
  for (;;) pause();
}

// Its arguments, one a line, then whether the role's variable reached it,
// then a variable of the test's.
NEVRIK_CHILD_ROLE("support.echo", args) {
  for (const std::string& a : args) SignalReady(a);
  SignalReady(std::getenv(kRoleVariable) == nullptr ? "no role" : "role");
  const char* v = std::getenv("NEVRIK_SUPPORT_TEST");
  SignalReady(v == nullptr ? "unset" : v);
  return 0;
}

// The descriptors open in the child, as one line.
NEVRIK_CHILD_ROLE("support.fds", args) {
  (void)args;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 2;
  std::vector<int> fds;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  std::string line;
  for (int fd : fds) {
    if (fd == dirfd(d)) continue;
    line += (line.empty() ? "" : " ") + std::to_string(fd);
  }
  closedir(d);
  SignalReady(line);
  return 0;
}

TEST(Child, AHungChildIsKilledAtItsBoundAndTheWaitNamesIt) {
  SpawnOptions o;
  o.ready = true;
  ChildProcess c = StartRole("support.hang", {}, o);
  ASSERT_TRUE(c.AwaitReady("the hanging child to start"));
  const pid_t pid = c.pid();
  const auto start = Steady::now();
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = c.Wait("the child that never ends", 300ms), "the child that never ends");
  const auto took = Steady::now() - start;
  EXPECT_EQ(status, -1);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 5s);
  EXPECT_FALSE(c.started());
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process, not even a zombie

  // Waiting for a line it never writes ends the same way.
  c = StartRole("support.hang", {}, o);
  ASSERT_TRUE(c.AwaitReady("the hanging child to start"));
  EXPECT_NONFATAL_FAILURE(c.ReadLine("a second line", 200ms), "a second line");
  EXPECT_FALSE(c.started());
  // And a child that ends without its line fails the wait at once.
  c = StartRole("support.exit", {"0"}, o);
  EXPECT_NONFATAL_FAILURE(c.ReadLine("a line from a child that exits"), "a line from a child that exits");
  EXPECT_EQ(c.Wait("the exiting child"), 0);
}

TEST(Child, ItsExitStatusOrSignalComesBack) {
  struct {
    const char* role;
    const char* arg;
    int status;
  } cases[] = {
      {"support.exit", "0", 0},
      {"support.exit", "7", 7},
      {"support.raise", "15", 128 + SIGTERM},
      {"support.raise", "9", 128 + SIGKILL},
      {"support.no-such-role", "", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.arg);
    EXPECT_EQ(RunRole(c.role, {c.arg}, c.role), c.status);
  }
  ChildProcess p = StartRole("support.raise", {"15"});
  std::optional<Exit> e = p.WaitExit("the signalled child");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -1);
  EXPECT_EQ(e->signal, SIGTERM);
  // A program that is not there does not start, and says so.
  ChildProcess missing;
  EXPECT_NONFATAL_FAILURE(missing = ChildProcess::Start({"/nonexistent/program"}), "/nonexistent/program");
  EXPECT_FALSE(missing.started());
}

TEST(Child, ItGetsItsArgumentsAndEnvironmentAsGiven) {
  const std::vector<std::string> args{"two words", "", "'quoted' \"too\"", "$HOME;|*"};
  SpawnOptions o;
  o.ready = true;
  o.setenv = {"NEVRIK_SUPPORT_TEST=given"};
  ChildProcess c = StartRole("support.echo", args, o);
  for (const std::string& a : args) EXPECT_EQ(c.ReadLine("an argument"), a);
  EXPECT_EQ(c.ReadLine("the role variable"), "no role");  // not passed on to its own children
  EXPECT_EQ(c.ReadLine("the test's variable"), "given");
  EXPECT_EQ(c.Wait("the echoing child"), 0);

  // A given environment is the whole of it; a bare name removes one.
  o.env = std::vector<std::string>{"NEVRIK_SUPPORT_TEST=whole", "PATH=/bin"};
  o.setenv = {};
  c = StartRole("support.echo", {}, o);
  (void)c.ReadLine("the role variable");
  EXPECT_EQ(c.ReadLine("the test's variable"), "whole");
  o.setenv = {"NEVRIK_SUPPORT_TEST"};
  c = StartRole("support.echo", {}, o);
  (void)c.ReadLine("the role variable");
  EXPECT_EQ(c.ReadLine("the test's variable"), "unset");
}

TEST(Child, ItHasOnlyTheStandardDescriptors) {
  // Left open across exec on purpose: only the closing keeps it out.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  SpawnOptions o;
  o.ready = true;
  ChildProcess c = StartRole("support.fds", {}, o);
  EXPECT_EQ(c.ReadLine("the child's descriptors"), "0 1 2 3");
  EXPECT_EQ(c.Wait("the child listing its descriptors"), 0);

  // Without it, what is not close-on-exec reaches the child.
  o.closeOthers = false;
  c = StartRole("support.fds", {}, o);
  std::optional<std::string> fds = c.ReadLine("the child's descriptors");
  ASSERT_TRUE(fds);
  EXPECT_NE((" " + *fds + " ").find(" " + std::to_string(leaked) + " "), std::string::npos) << *fds;
  close(leaked);
}

TEST(Child, ACommandsOutputAndStatus) {
  RunResult r = RunCommand("echo out; echo err >&2; echo $TZ; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\nerr\nUTC\n");
  // Standard input is empty, not the test's.
  EXPECT_EQ(RunCommand("wc -c").output, "0\n");
  // Output to a file, standard error with it.
  TempDir t;
  SpawnOptions o;
  o.out = Stdio::File(t.File("log"));
  o.err = Stdio::AsStdout();
  EXPECT_EQ(ChildProcess::Start({"sh", "-c", "echo a; echo b >&2"}, o).Wait("the logging shell"), 0);
  EXPECT_EQ(t.Read("log"), "a\nb\n");
}

// Standard output as the readiness pipe, read by the line and then to its
// end; a session of its own when asked (its session and group are its pid).
TEST(Child, OutputOnTheReadinessPipeAndASessionOfItsOwn) {
  SpawnOptions o;
  o.ready = true;
  o.out = Stdio::Ready();
  ChildProcess c = ChildProcess::Start({"sh", "-c", "echo one; echo two; printf three"}, o);
  EXPECT_EQ(c.ReadLine("the first line"), "one");
  EXPECT_EQ(c.ReadRest("the end of the output"), "two\nthree");
  EXPECT_EQ(c.Wait("the shell"), 0);

  // Fields 5 and 6 of /proc/self/stat: the group and the session.
  const char* ids = "read -r stat < /proc/self/stat; set -- ${stat##*) }; echo $$ $3 $4";
  for (bool session : {false, true}) {
    o.session = session;
    c = ChildProcess::Start({"sh", "-c", ids}, o);
    std::optional<std::string> got = c.ReadLine("the shell's ids");
    ASSERT_TRUE(got);
    long pid = 0, group = 0, sid = 0;
    ASSERT_EQ(std::sscanf(got->c_str(), "%ld %ld %ld", &pid, &group, &sid), 3) << *got;
    EXPECT_EQ(group, pid) << "a group of its own";
    EXPECT_EQ(sid == pid, session) << *got;
    EXPECT_EQ(c.Wait("the shell"), 0);
  }
}

}  // namespace
}  // namespace nevrik::testing
