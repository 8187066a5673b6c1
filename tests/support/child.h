// Starting a child process from a test: the one way the tests do it.
//
// A child is always a fresh program image started with posix_spawn, never a
// bare fork: the test process runs threads (the test server's, curl's), and
// after fork() in a threaded process only async-signal-safe calls are safe
// in the child, so a forked child that allocates can block for good on a
// lock some other thread held at the fork.  The child starts with default
// signal dispositions, an empty signal mask, a process group of its own (so
// that a kill reaches whatever it started too), and no descriptor but 0, 1
// and 2, and 3 when it has a readiness pipe.
//
// Code of the test's own runs in a child as a role:
//
//   NEVRIK_CHILD_ROLE("lock.increment", args) {  // args: the strings given
//     auto m = MustMailbox(args[0]);
//     ...
//     return 0;  // the child's exit status
//   }
//   ChildProcess c = StartRole("lock.increment", {dir.path(), "15"});
//   EXPECT_EQ(c.Wait("the incrementing child"), 0);
//
// The test binary re-executes itself with the role named in
// NEVRIK_TEST_CHILD_ROLE and its arguments on the command line; the test
// main (test_main.cc) then runs that role instead of the tests and exits
// with its result.  A role starts single-threaded in a new image, so it may
// do anything, and it rebuilds what it needs from its arguments alone:
// nothing of the parent's memory (a fixture, a hook, a test setting) is
// there.
//
// Every wait is bounded.  Wait(what, bound) returns the exit status, or 128
// plus the signal that ended the child; at the bound it kills the child's
// process group, reaps it, and fails the test naming what it waited for.
// The destructor kills and reaps whatever still runs.  Bounds come from
// Bound(), which NEVRIK_TEST_TIME_SCALE (a factor, default 1) stretches for
// slow machines.
#ifndef NEVRIK_TESTS_SUPPORT_CHILD_H_
#define NEVRIK_TESTS_SUPPORT_CHILD_H_

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace nevrik::testing {

// The environment variable that names a re-executed test binary's role.
inline constexpr char kRoleVariable[] = "NEVRIK_TEST_CHILD_ROLE";
// The descriptor a child with a readiness pipe writes its lines to.
inline constexpr int kReadyFd = 3;

// The factor NEVRIK_TEST_TIME_SCALE gives every bound (a positive number;
// 1 when unset or not a number).
inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("NEVRIK_TEST_TIME_SCALE");
    if (v == nullptr) return 1.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return end != v && *end == '\0' && d > 0 && d < 1e6 ? d : 1.0;
  }();
  return scale;
}

// How long a test waits for something that normally takes a moment: the
// normal bound, generous, stretched by NEVRIK_TEST_TIME_SCALE.
inline std::chrono::milliseconds Bound(std::chrono::milliseconds normal = std::chrono::seconds(60)) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(normal.count()) * TimeScale()));
}

// Polls cond every millisecond until it holds, for what a test cannot be
// told of directly (a wait reaching the manual timers, a file a child
// writes).  Fails naming what it waited for once bound has passed:
//   ASSERT_TRUE(WaitUntil("a wait on the timers", [&] { return timers.pending() > 0; }));
inline ::testing::AssertionResult WaitUntil(std::string_view what, const std::function<bool()>& cond,
                                            std::chrono::milliseconds bound = Bound(std::chrono::seconds(10))) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) {
      return ::testing::AssertionFailure() << "gave up after " << bound.count() << " ms waiting for " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Where one of the child's standard descriptors comes from.
struct Stdio {
  enum class Kind { kNull, kInherit, kFd, kFile, kStdout, kReady, kTerminal, kClosed };
  Kind kind = Kind::kNull;
  int fd = -1;
  std::string path;

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {Kind::kInherit, -1, {}}; }
  // A descriptor of this process (above 2), duplicated into the child.
  static Stdio Fd(int fd) { return {Kind::kFd, fd, {}}; }
  // A file: read for standard input; else created (0600) or truncated.
  static Stdio File(std::string path) { return {Kind::kFile, -1, std::move(path)}; }
  // For standard error: the same as the child's standard output.
  static Stdio AsStdout() { return {Kind::kStdout, -1, {}}; }
  // For standard output: the readiness pipe (SpawnOptions::ready), read
  // line by line with ReadLine.
  static Stdio Ready() { return {Kind::kReady, -1, {}}; }
  // A terminal (a pty's other end), opened for reading and writing; the
  // first one a child with a session of its own opens becomes its
  // controlling terminal.
  static Stdio Terminal(std::string path) { return {Kind::kTerminal, -1, std::move(path)}; }
  // No descriptor at all: the child starts with this number closed.
  static Stdio Closed() { return {Kind::kClosed, -1, {}}; }
};

struct SpawnOptions {
  // The whole environment; unset, this process's.
  std::optional<std::vector<std::string>> env;
  // Changes over that: "NAME=value" sets NAME, a bare "NAME" removes it.
  std::vector<std::string> setenv;
  std::string cwd;  // empty: this process's
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Inherit();
  Stdio err = Stdio::Inherit();
  // A pipe from the child's descriptor 3 (kReadyFd) to ReadLine.
  bool ready = false;
  // A session of its own (setsid) rather than only a process group, for a
  // child on a terminal of its own (Stdio::Terminal).
  bool session = false;
  // Whether every other descriptor is closed in the child.  Only a test of
  // what a child inherits through exec (close-on-exec flags) turns it off.
  bool closeOthers = true;
  // Resource limits the child starts under, as prlimit(1) takes them
  // ("fsize=65536", "as=200000000": soft and hard alike).  posix_spawn sets
  // none, so prlimit starts first and execs the program in its place,
  // under the same pid and with the same descriptors.
  std::vector<std::string> limits;
};

// How a child ended.
struct Exit {
  int code = -1;   // its exit status, -1 when a signal ended it
  int signal = 0;  // the signal that ended it, else 0
  // The exit status, or 128 plus the signal.
  int status() const { return signal != 0 ? 128 + signal : code; }
};

// The environment's entries with changes applied as SpawnOptions::setenv.
inline std::vector<std::string> ChangedEnvironment(std::vector<std::string> env,
                                                   const std::vector<std::string>& changes) {
  for (const std::string& c : changes) {
    const std::string name = c.substr(0, c.find('='));
    std::erase_if(env, [&](const std::string& have) {
      return have.size() > name.size() && have.compare(0, name.size(), name) == 0 && have[name.size()] == '=';
    });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

inline std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  return env;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      Kill();
      pid_ = std::exchange(o.pid_, -1);
      ready_ = std::exchange(o.ready_, -1);
      pending_ = std::move(o.pending_);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (looked up on PATH when it has no slash) with argv; a
  // child that cannot start fails the test and is not started().
  static ChildProcess Start(const std::vector<std::string>& argv, const SpawnOptions& o = {}) {
    ChildProcess c;
    if (argv.empty()) {
      ADD_FAILURE() << "a child with no program";
      return c;
    }
    if ((o.in.kind == Stdio::Kind::kReady || o.out.kind == Stdio::Kind::kReady ||
         o.err.kind == Stdio::Kind::kReady) && !o.ready) {
      ADD_FAILURE() << "Stdio::Ready without SpawnOptions::ready";
      return c;
    }
    std::vector<std::string> env = ChangedEnvironment(o.env ? *o.env : CurrentEnvironment(), o.setenv);
    std::vector<std::string> limited;
    if (!o.limits.empty()) {
      limited.push_back("/usr/bin/prlimit");
      for (const std::string& l : o.limits) limited.push_back("--" + l);
      limited.push_back("--");
    }
    limited.insert(limited.end(), argv.begin(), argv.end());
    std::vector<char*> cargv, cenv;
    for (const std::string& a : limited) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int ready[2] = {-1, -1};
    if (o.ready && pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return c;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Place(&actions, o.in, 0, ready[1]);
    Place(&actions, o.out, 1, ready[1]);
    Place(&actions, o.err, 2, ready[1]);
    // After the standard three, so that none of their sources is replaced
    // first; a descriptor duplicated onto itself loses close-on-exec.
    if (o.ready) posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
    if (o.closeOthers) posix_spawn_file_actions_addclosefrom_np(&actions, o.ready ? kReadyFd + 1 : 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session leader is its group's leader too (and may not set a group).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       (o.session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP)));
    pid_t pid = -1;
    const int rc = argv[0].find('/') == std::string::npos
                       ? posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data())
                       : posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (o.ready) close(ready[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      if (o.ready) close(ready[0]);
      return c;
    }
    c.pid_ = pid;
    c.ready_ = ready[0];
    return c;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends sig to the child alone (not its group).
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // How the child ended, once it has; nothing when it still runs at the
  // bound (it is left running).
  std::optional<Exit> TryWait(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return Exit{};
    const auto until = std::chrono::steady_clock::now() + bound;
    // The exit is waited for on a descriptor of the process, which turns
    // readable when it ends, so that a wait ends with it: naps that grow
    // to 10 ms ended a child's timing up to 10 ms late, which a
    // benchmark's ratio took as the program's.  Without one (a kernel
    // before 5.3), the naps.
    struct Pidfd {
      int fd;
      ~Pidfd() {
        if (fd >= 0) ::close(fd);
      }
    } const exited{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
    auto nap = std::chrono::microseconds(200);
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        CloseReady();
        Exit e;
        if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
        return e;
      }
      if (got < 0 && errno != EINTR) {
        ADD_FAILURE() << "waitpid " << pid_ << ": " << std::strerror(errno);
        pid_ = -1;
        CloseReady();
        return Exit{};
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      if (exited.fd >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{exited.fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        continue;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, until - now));
      nap = std::min(nap * 2, std::chrono::microseconds(10000));
    }
  }

  // Waits for the child to end: its exit status, or 128 plus the signal
  // that ended it.  At the bound the child's group is killed and reaped, the
  // test fails naming what it waited for, and the result is -1.
  int Wait(std::string_view what, std::chrono::milliseconds bound = Bound()) {
    std::optional<Exit> e = WaitExit(what, bound);
    return e ? e->status() : -1;
  }
  std::optional<Exit> WaitExit(std::string_view what, std::chrono::milliseconds bound = Bound()) {
    if (std::optional<Exit> e = TryWait(bound)) return e;
    Kill();
    ADD_FAILURE() << "waited " << bound.count() << " ms for " << what << "; killed it";
    return std::nullopt;
  }

  // The next line (without its newline) the child wrote to its readiness
  // pipe.  At the bound the child's group is killed and the test fails
  // naming what it waited for; a child that ends first fails it too.
  std::optional<std::string> ReadLine(std::string_view what, std::chrono::milliseconds bound = Bound()) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (ready_ < 0) {
        ADD_FAILURE() << "no readiness pipe to wait on for " << what;
        return std::nullopt;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Kill();
        ADD_FAILURE() << "waited " << bound.count() << " ms for " << what << "; killed it";
        return std::nullopt;
      }
      pollfd p{ready_, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      char buf[512];
      const ssize_t got = read(ready_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        CloseReady();
        ADD_FAILURE() << "the child ended its readiness pipe before " << what;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<size_t>(got));
    }
  }
  // Everything the child writes to its readiness pipe from here until it
  // closes it or ends (with what ReadLine had read ahead).  At the bound the
  // child's group is killed and the test fails naming what it waited for.
  std::optional<std::string> ReadRest(std::string_view what, std::chrono::milliseconds bound = Bound()) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string rest = std::exchange(pending_, {});
    while (ready_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Kill();
        ADD_FAILURE() << "waited " << bound.count() << " ms for " << what << "; killed it";
        return std::nullopt;
      }
      pollfd p{ready_, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX)));
      if (n <= 0) continue;
      char buf[4096];
      const ssize_t got = read(ready_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        CloseReady();
        break;
      }
      rest.append(buf, static_cast<size_t>(got));
    }
    return rest;
  }
  // Waits for any line on the readiness pipe (SignalReady's).
  bool AwaitReady(std::string_view what, std::chrono::milliseconds bound = Bound()) {
    return ReadLine(what, bound).has_value();
  }

  // Kills the child's process group and reaps the child.
  void Kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);  // in case it has left its group
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    CloseReady();
  }

 private:
  static void Place(posix_spawn_file_actions_t* actions, const Stdio& s, int target, int ready) {
    switch (s.kind) {
      case Stdio::Kind::kNull:
        posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::kInherit:
        break;
      case Stdio::Kind::kFd:
        posix_spawn_file_actions_adddup2(actions, s.fd, target);
        break;
      case Stdio::Kind::kFile:
        posix_spawn_file_actions_addopen(actions, target, s.path.c_str(),
                                         target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case Stdio::Kind::kStdout:
        posix_spawn_file_actions_adddup2(actions, 1, target);
        break;
      case Stdio::Kind::kReady:
        posix_spawn_file_actions_adddup2(actions, ready, target);
        break;
      case Stdio::Kind::kTerminal:
        posix_spawn_file_actions_addopen(actions, target, s.path.c_str(), O_RDWR, 0);
        break;
      case Stdio::Kind::kClosed:
        posix_spawn_file_actions_addclose(actions, target);
        break;
    }
  }
  void CloseReady() {
    if (ready_ >= 0) close(ready_);
    ready_ = -1;
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  std::string pending_;
};

// ---- Roles: the test binary itself as the child's program.

using Role = int (*)(const std::vector<std::string>& args);

inline std::map<std::string, Role, std::less<>>& Roles() {
  static std::map<std::string, Role, std::less<>> roles;
  return roles;
}

// Registers a role under its name; two roles of one name abort the binary.
inline bool RegisterRole(const char* name, Role role) {
  if (!Roles().emplace(name, role).second) {
    std::fprintf(stderr, "two child roles named %s\n", name);
    std::abort();
  }
  return true;
}

// Plays the named role in this process (the test main's part): its result,
// or 127 when no role has that name.
inline int PlayRole(std::string_view name, const std::vector<std::string>& args) {
  auto it = Roles().find(name);
  if (it == Roles().end()) {
    std::fprintf(stderr, "no child role named %.*s\n", static_cast<int>(name.size()), name.data());
    return 127;
  }
  return it->second(args);
}

// This test binary: the image this process runs, even when its file has
// since been replaced by a new build or removed.
inline const std::string& SelfExe() {
  static const std::string self = "/proc/self/exe";
  return self;
}

// Starts this test binary as the named role with args.
inline ChildProcess StartRole(std::string_view role, const std::vector<std::string>& args, SpawnOptions o = {}) {
  std::vector<std::string> argv{SelfExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  o.setenv.push_back(std::string(kRoleVariable) + "=" + std::string(role));
  return ChildProcess::Start(argv, o);
}

// Starts the role and waits for its end (see ChildProcess::Wait).
inline int RunRole(std::string_view role, const std::vector<std::string>& args, std::string_view what,
                   std::chrono::milliseconds bound = Bound()) {
  return StartRole(role, args).Wait(what, bound);
}

// In a child started with a readiness pipe: one line to the parent's
// ReadLine (false when the pipe is gone).
inline bool SignalReady(std::string_view line = "ready") {
  std::string l(line);
  l += '\n';
  std::string_view rest = l;
  while (!rest.empty()) {
    const ssize_t n = write(kReadyFd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace nevrik::testing

#define NEVRIK_CHILD_ROLE_CAT2_(a, b) a##b
#define NEVRIK_CHILD_ROLE_CAT_(a, b) NEVRIK_CHILD_ROLE_CAT2_(a, b)
// Defines a role of this test binary: a function of its string arguments
// (named by the second parameter) whose result is the child's exit status.
#define NEVRIK_CHILD_ROLE(name, args)                                                                      \
  static int NEVRIK_CHILD_ROLE_CAT_(nevrikRole_, __LINE__)(const std::vector<std::string>& args);          \
  [[maybe_unused]] static const bool NEVRIK_CHILD_ROLE_CAT_(nevrikRoleRegistered_, __LINE__) =             \
      ::nevrik::testing::RegisterRole(name, &NEVRIK_CHILD_ROLE_CAT_(nevrikRole_, __LINE__));               \
  static int NEVRIK_CHILD_ROLE_CAT_(nevrikRole_, __LINE__)(const std::vector<std::string>& args)

#endif  // NEVRIK_TESTS_SUPPORT_CHILD_H_
