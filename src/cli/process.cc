#include "cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/syserror.h"
#include "cli/wake.h"
#include "crypto/secure.h"

extern char** environ;

namespace nevrik::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Closes a descriptor once; -1 is none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe the context's end writes one byte to.  Shared with the OnDone
// callback, which may run on another thread after RunProcess has returned, so the
// descriptors live as long as either holds them.
Error MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  return {};
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a pipe without a SIGPIPE when its reader has gone, whatever the
// process does with SIGPIPE: the signal is blocked on this thread for the
// write and, when the write raised one, taken before it is unblocked.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = name_of(entry);
    bool drop = std::find(changes.unset.begin(), changes.unset.end(), name) != changes.unset.end();
    for (const std::string& s : changes.set) drop = drop || name_of(s) == name;
    if (!drop) env.emplace_back(entry);
  }
  for (const std::string& s : changes.set) {
    // A later entry of the same name replaces an earlier one of the list too.
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return name_of(e) == name_of(s); });
    if (same != env.end()) {
      *same = s;
    } else {
      env.push_back(s);
    }
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// One captured stream.
struct Capture {
  Fd fd;
  std::string* into = nullptr;
  bool* cut = nullptr;
  size_t limit = 0;

  // Reads what is there; false at the end (or a failure) of the stream.
  // What a child writes may be a secret (an askpass's passphrase): each
  // run of bytes is wiped from buf once it is kept.
  bool Drain() {
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      size_t got = static_cast<size_t>(n);
      size_t room = limit - std::min(limit, into->size());
      into->append(buf.data(), std::min(room, got));
      if (got > room) *cut = true;
      crypto::Wipe(buf.data(), got);
    }
  }
};

// What the child of StartChild needs, prepared by the parent: between the
// clone and the exec the child shares the parent's memory and may neither
// allocate nor take a lock, so everything is made before.
struct Spawn {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[3] = {-1, -1, -1};  // what becomes the child's 0, 1 and 2
  bool group = false;         // a process group of its own
  pid_t parent = 0;
  int err = 0;  // written by the child when it fails before its exec
};

// The child's side: system calls only, every one async-signal-safe.  It
// runs on a stack of its own while the parent thread is suspended
// (CLONE_VFORK), with every signal blocked since the parent blocked them.
// Not instrumented: the sanitizers' bookkeeping is the parent's memory.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  Spawn* s = static_cast<Spawn*>(arg);
  // Every handler is the parent's code over the parent's memory, and an
  // ignored signal would survive the exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  // The child dies with the thread that started it, and that thread waits
  // in RunProcess until the child is reaped: a killed nevrik leaves no
  // child behind.  A parent that died before the signal was set has left
  // the child to another parent already.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    s->err = errno;
    _exit(127);
  }
  if (getppid() != s->parent) _exit(127);
  // Made before the exec, so the parent, resumed only after it, signals a
  // group that is there.
  if (s->group && setpgid(0, 0) != 0) {
    s->err = errno;
    _exit(127);
  }
  // Above 2 first, so that placing one cannot overwrite another; the
  // copies dup2 makes carry no close-on-exec.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(s->fds[i], F_DUPFD, 3);
    if (moved[i] < 0) {
      s->err = errno;
      _exit(127);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) < 0) {
      s->err = errno;
      _exit(127);
    }
  }
  // Nothing else goes with it, whatever a library opened without
  // close-on-exec (libcurl's wake-up socket pair is one).
  if (close_range(3, ~0U, 0) != 0) {
    struct rlimit lim {};
    unsigned top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1u << 20) ? static_cast<unsigned>(lim.rlim_cur)
                                                                                     : (1u << 20);
    for (unsigned fd = 3; fd < top; ++fd) (void)close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(s->path, s->argv, s->envp);
  s->err = errno;
  _exit(127);
}

// Starts s.path in a child; 0 and its pid, or the errno of the failure.
// posix_spawn cannot set a parent-death signal, so this is its own
// vfork-like start: clone(CLONE_VM | CLONE_VFORK) returns once the child
// has called execve or exited, and the child's failure is read from the
// memory both share.
int StartChild(Spawn& s, pid_t* pid) {
  static constexpr size_t kStack = 256 * 1024;  // untouched pages cost nothing
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  s.parent = getpid();
  s.err = 0;
  // No handler of this process may run in the child before its reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t child = clone(ChildMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
  int err = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kStack);
  if (child < 0) return err;
  // The child has run: its word is in s.err (volatile: written behind the
  // compiler's back).
  err = *static_cast<volatile int*>(&s.err);
  if (err != 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

// A descriptor that polls readable once the child has exited; -1 when the
// kernel has none.  (The system call, since glibc's header declares it
// without C linkage.)
int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int MillisUntil(SteadyClock::time_point t, SteadyClock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

}  // namespace

Result<std::string> FindProgram(std::string_view name) {
  if (name.empty()) return WithWords(ErrProgramNotFound, "an empty name");
  int err = 0;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (!IsExecutableFile(path, &err)) return SysError("the program " + path, err, path);
    return path;
  }
  const char* path_var = getenv("PATH");
  std::string_view dirs = path_var == nullptr ? std::string_view() : std::string_view(path_var);
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate, &err)) return candidate;
  }
  return WithWords(ErrProgramNotFound, name);
}

std::string SignalWords(int signo) {
  // The system's signal table in lower case, as Linux numbers the signals.
  static constexpr std::array<const char*, 32> kWords = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signo > 0 && static_cast<size_t>(signo) < kWords.size()) return kWords[static_cast<size_t>(signo)];
  return "signal " + std::to_string(signo);
}

bool HasControllingTerminal() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string ExitError::Message() const {
  if (exited) return "exit status " + std::to_string(status);
  return "signal: " + SignalWords(status);
}

std::string Outcome::words() const {
  if (!startError.ok()) return startError.message();
  return ExitError(exited, exited ? exitStatus : signal).Message();
}

Error Outcome::error() const {
  if (!startError.ok()) return startError;
  if (ok()) return {};
  return MakeError<ExitError>(exited, exited ? exitStatus : signal);
}

Outcome RunProcess(const Context& ctx, const Process& p) {
  Outcome o;
  if (ctx.Done()) {
    o.startError = ctx.Cause();
    o.contextEnded = true;
    return o;
  }

  // The parent's ends of the pipes, and the child's, which are closed once
  // it has started.
  Fd in_w, in_r;
  Capture out_cap, err_cap;
  Fd out_w, err_w;
  if (p.in.kind == Input::Kind::kBytes) {
    int fds[2];
    if (Error e = MakePipe(fds); !e.ok()) {
      o.startError = e;
      return o;
    }
    in_r.Reset(fds[0]);
    in_w.Reset(fds[1]);
    SetNonBlocking(in_w.get());
  }
  struct Stream {
    const Output& how;
    Capture* cap;
    Fd* child;
    std::string* into;
    bool* cut;
  };
  for (const Stream& s : {Stream{p.out, &out_cap, &out_w, &o.out, &o.outCut},
                          Stream{p.err, &err_cap, &err_w, &o.err, &o.errCut}}) {
    if (s.how.kind != Output::Kind::kCapture) continue;
    int fds[2];
    if (Error e = MakePipe(fds); !e.ok()) {
      o.startError = e;
      return o;
    }
    s.cap->fd.Reset(fds[0]);
    s.child->Reset(fds[1]);
    SetNonBlocking(fds[0]);
    s.cap->into = s.into;
    s.cap->cut = s.cut;
    s.cap->limit = s.how.limit;
    // Room for a small bound at once, so a captured secret (an askpass
    // program's answer) is not left behind in a buffer outgrown.
    s.into->reserve(std::min<size_t>(s.how.limit, 1 << 16));
  }

  // The descriptors that become the child's 0, 1 and 2.
  Fd null_fd;
  if (p.in.kind == Input::Kind::kNull || p.out.kind == Output::Kind::kNull || p.err.kind == Output::Kind::kNull) {
    null_fd.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.open()) {
      o.startError = SysError("open /dev/null", errno, "/dev/null");
      return o;
    }
  }
  Spawn s;
  switch (p.in.kind) {
    case Input::Kind::kNull: s.fds[0] = null_fd.get(); break;
    case Input::Kind::kFd: s.fds[0] = p.in.fd; break;
    case Input::Kind::kBytes: s.fds[0] = in_r.get(); break;
  }
  const Fd* child_out[2] = {&out_w, &err_w};
  const Output* outs[2] = {&p.out, &p.err};
  for (int i = 0; i < 2; ++i) {
    switch (outs[i]->kind) {
      case Output::Kind::kNull: s.fds[i + 1] = null_fd.get(); break;
      case Output::Kind::kFd: s.fds[i + 1] = outs[i]->fd; break;
      case Output::Kind::kCapture: s.fds[i + 1] = child_out[i]->get(); break;
    }
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(p.args.size() + 1);
  argv_text.push_back(p.program);
  argv_text.insert(argv_text.end(), p.args.begin(), p.args.end());
  std::vector<std::string> env_text = ChildEnvironment(p.env);
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);
  s.path = p.program.c_str();
  s.argv = argv.data();
  s.envp = envp.data();
  s.group = p.group && !HasControllingTerminal();

  pid_t pid = -1;
  int rc = StartChild(s, &pid);
  in_r.Close();
  out_w.Close();
  err_w.Close();
  null_fd.Close();
  if (rc != 0) {
    o.startError = SysError("start " + p.program, rc, p.program);
    return o;
  }

  // The context's end, as a descriptor the loop polls.
  ContextWake wake(ctx);
  // Without a pidfd (an old kernel) the loop looks at the child every 20 ms.
  Fd pidfd(PidFd(pid));

  // The child, or its whole group: the group outlives its leader's exit,
  // and its id is not given to another process while any member is left.
  const pid_t target = p.group ? -pid : pid;
  std::string_view feed = p.in.bytes;
  bool reaped = false, ended = false, killed = false;
  int status = 0;
  SteadyClock::time_point drain_until{}, kill_at{};
  for (;;) {
    const auto now = SteadyClock::now();
    if (reaped && !in_w.open() && !out_cap.fd.open() && !err_cap.fd.open()) break;
    if (reaped && now >= drain_until) break;
    if (ended && !killed && !reaped && now >= kill_at) {
      kill(target, SIGKILL);
      killed = true;
    }

    enum { kPid, kWake, kIn, kOut, kErr, kCount };
    pollfd fds[kCount] = {};
    fds[kPid] = {reaped ? -1 : pidfd.get(), POLLIN, 0};
    fds[kWake] = {ended || reaped ? -1 : wake.fd(), POLLIN, 0};
    fds[kIn] = {in_w.get(), POLLOUT, 0};
    fds[kOut] = {out_cap.fd.get(), POLLIN, 0};
    fds[kErr] = {err_cap.fd.get(), POLLIN, 0};
    int timeout = -1;
    auto cap = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (reaped) cap(MillisUntil(drain_until, now));
    if (ended && !killed && !reaped) cap(MillisUntil(kill_at, now));
    if (!reaped && !pidfd.open()) cap(20);
    if (!ended && !reaped && wake.fd() < 0) cap(20);  // no wake pipe: look at the context
    int n = poll(fds, kCount, timeout);
    if (n < 0 && errno != EINTR) break;

    if (!ended && !reaped && ((fds[kWake].revents & POLLIN) != 0 || ctx.Done())) {
      ended = true;
      o.contextEnded = true;
      if (p.kill == Kill::kAtOnce) {
        kill(target, SIGKILL);
        killed = true;
      } else {
        kill(target, SIGTERM);
        kill_at = SteadyClock::now() + p.grace;
      }
    }
    if (!reaped && (!pidfd.open() || fds[kPid].revents != 0)) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno == ECHILD)) {
        reaped = true;
        drain_until = SteadyClock::now() + p.drain;
        // Ended with the run: what is left of its group goes too, rather
        // than hold the pipes through the drain.
        if (ended && p.group) kill(target, SIGKILL);
      }
    }
    if (fds[kIn].revents != 0) {
      // POLLERR or POLLHUP: the reader has gone; stop feeding.
      if ((fds[kIn].revents & POLLOUT) == 0) {
        in_w.Close();
      } else {
        while (!feed.empty()) {
          ssize_t w = WriteNoSigpipe(in_w.get(), feed.data(), std::min<size_t>(feed.size(), 65536));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && errno == EAGAIN) break;
          if (w <= 0) {
            feed = {};
            break;
          }
          feed.remove_prefix(static_cast<size_t>(w));
        }
        if (feed.empty()) in_w.Close();
      }
    }
    if (p.in.kind == Input::Kind::kBytes && feed.empty()) in_w.Close();
    if (fds[kOut].revents != 0 && !out_cap.Drain()) out_cap.fd.Close();
    if (fds[kErr].revents != 0 && !err_cap.Drain()) err_cap.fd.Close();
  }
  wake.Stop();
  if (!reaped) {
    // Only a failing poll gets here: the child must not be left a zombie.
    kill(target, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    o.exited = true;
    o.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
  return o;
}

}  // namespace nevrik::cli
