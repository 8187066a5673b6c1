// End to end: the real nevrik program run as a child process against the
// in-tree test server, in an environment of its own.
//
//   e2e::World w;                                  // one server per test
//   e2e::Box a = e2e::MakeMailbox(w, "a");          // registered, with a profile
//   e2e::Box b = e2e::MakeMailbox(w, "b");
//   e2e::Ran r = w.Run(a, {"send", b.address}, e2e::RunOptions().Input("hi"));
//   EXPECT_EQ(r.status, 0) << r.err;
//   std::vector<std::string> lines = r.Lines();    // every line read by jq
//   EXPECT_EQ(e2e::Field(lines[0], ".type"), "sent");
//   EXPECT_EQ(w.server().Log().size(), ...);       // the request log
//
// What each piece holds:
// - World: the test server (in this process: w.server() gives its log,
//   faults, holds and clock, as testserver::Server has them) and a
//   temporary root removed with everything in it.  Run waits for the
//   program (killing its process group after RunOptions::timeout, and then
//   Ran::timed_out is set); Start runs it in the background, for tests that
//   signal it or read its lines while it runs.  Both start it as
//   support/child.h starts every child of a test.
// - The program run is this build's nevrik, which has no test hooks.
//   RunOptions::TestBuild() runs the test build in its place
//   (nevrik-testbuild, tests/cmd/nevrik/testbuild_main.cc: the same program
//   with a "wait" command and NEVRIK_TEST_CALLBACK_PAUSE, recv's pause
//   between a callback's tries in milliseconds); CallbackPause(ms) is the
//   test build with that variable set:
//     w.Run(b, {"recv", "--wait", "30s", "--exec", ...}, e2e::RunOptions().CallbackPause(50ms))
// - Home: a HOME of its own with XDG_CONFIG_HOME, XDG_DATA_HOME and
//   XDG_STATE_HOME below it.  The program sees only PATH, TZ=UTC, HOME and
//   those three, plus RunOptions::env: no NEVRIK_* variable, no
//   SSH_AUTH_SOCK, no other XDG_* of the test's own environment.  Its
//   working directory is the home unless RunOptions::cwd says otherwise.
// - MakeMailbox: a Home whose mailbox `nevrik init --server <url>` made
//   and registered at the world's server, writing the default profile's
//   config file (base-dir <XDG_DATA_HOME>/nevrik/default, mail-dir
//   <base>/mail, rotating-keys-dir <XDG_STATE_HOME>/nevrik/default/keys).  Box has its address, link and places, and Open() opens
//   it in this process to arrange or inspect state.  It is the one maker
//   every end-to-end test calls.
// - Ran: exit status (-1 when the program did not exit; then `signal`),
//   standard output and standard error.  Lines() and ErrLines() split
//   them and fail the test unless jq reads every line as an object.
// - Field(line, filter) and Fields(text, filter): jq over one line, or
//   over every line at once (one entry per output line).
#ifndef NEVRIK_TESTS_SUPPORT_E2E_H_
#define NEVRIK_TESTS_SUPPORT_E2E_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/identitykey.h"
#include "client/mailbox.h"
#include "client/rekey.h"
#include "client/send.h"
#include "server/server.h"
#include "support/jq.h"
#include "support/testing.h"

namespace nevrik::testing::e2e {

#ifdef NEVRIK_BINARY_DIR
// The nevrik program of this build.
inline std::string Program() { return std::string(NEVRIK_BINARY_DIR) + "/src/cmd/nevrik/nevrik"; }
// Its test build (tests/cmd/nevrik/testbuild_main.cc), which cmd_nevrik_test
// depends on: the same program with the test hooks.
inline std::string TestBuildProgram() {
  return std::string(NEVRIK_BINARY_DIR) + "/tests/cmd/nevrik/nevrik-testbuild";
}
#endif

// jq's output for one line (-cj: strings raw); nothing when jq refuses it.
inline std::optional<std::string> Field(std::string_view line, std::string_view filter) { return Jq(line, filter); }
// jq over a stream of lines at once, one entry per output line.
inline std::optional<std::vector<std::string>> Fields(std::string_view text, std::string_view filter) {
  return JqEach(text, filter);
}

// The lines of text without their line feeds; the test fails unless each
// ends with a line feed and jq reads each as one object.
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "no line feed after: " << text.substr(start);
      end = text.size();
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) return lines;
  std::optional<std::vector<std::string>> types = JqEach(text, "type");
  if (!types) {
    ADD_FAILURE() << "jq refuses: " << text;
  } else if (*types != std::vector<std::string>(lines.size(), "object")) {
    ADD_FAILURE() << "not one object a line: " << text;
  }
  return lines;
}

// The filter over each line of text, every line first checked as
// SplitLines checks it; nothing for an empty text, and one entry
// "(jq refused)" when jq refuses the filter.
inline std::vector<std::string> Each(std::string_view text, std::string_view filter) {
  if (text.empty()) return {};
  SplitLines(text);
  return Fields(text, filter).value_or(std::vector<std::string>{"(jq refused)"});
}

// What a run of the program gave.
struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit
  int signal = 0;   // the signal that ended it, 0 for none
  bool timed_out = false;
  std::string out;
  std::string err;

  std::vector<std::string> Lines() const { return SplitLines(out); }
  std::vector<std::string> ErrLines() const { return SplitLines(err); }
};

// A HOME and XDG directories of their own.
struct Home {
  std::string name;
  std::string dir;  // HOME

  std::string configHome() const { return dir + "/.config"; }
  std::string dataHome() const { return dir + "/.local/share"; }
  std::string stateHome() const { return dir + "/.local/state"; }
  // The default profile's config file, as the program finds it.
  std::string configFile() const { return configHome() + "/nevrik/default.toml"; }

  // The whole environment of a run, before RunOptions::env.
  std::vector<std::string> Environment() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
            "TZ=UTC",
            "HOME=" + dir,
            "XDG_CONFIG_HOME=" + configHome(),
            "XDG_DATA_HOME=" + dataHome(),
            "XDG_STATE_HOME=" + stateHome()};
  }
};

// A Home with a registered mailbox and its default profile.
struct Box : Home {
  std::string server;   // the server URL the profile names
  std::string base;     // base-dir
  std::string mail;     // mail-dir
  std::string keys;     // rotating-keys-dir
  std::string address;  // the address text
  std::string link;     // server, "/to/", address

  std::string inbox() const { return mail + "/inbox"; }
  std::string held() const { return mail + "/held"; }
  std::string refused() const { return mail + "/refused"; }
  std::string sent() const { return mail + "/sent"; }
  std::string outbox() const { return base + "/outbox"; }  // beside the state, not in mail-dir

  // The options the program opens this mailbox with.
  client::Options Options() const {
    client::Options o;
    o.Base = server;
    o.Layout.Mail = mail;
    o.Layout.IdentityFile = base + "/identity";
    o.Layout.RotatingKeys = keys;
    return o;
  }
  // The mailbox opened in this process; the test fails and gets null when
  // it does not open.
  std::unique_ptr<client::Mailbox> Open() const {
    Result<std::unique_ptr<client::Mailbox>> m = client::Open(base, Options());
    if (!m.ok()) {
      ADD_FAILURE() << "opening " << name << ": " << m.error().message();
      return nullptr;
    }
    return std::move(*m);
  }
};

// How a run is made; built by chaining, since g++ warns of designated
// initializers that leave members out:
//   w.Run(a, {"send", b.address}, e2e::RunOptions().Input("hi").Env("NEVRIK_X=1"))
struct RunOptions {
  std::optional<std::string> input;  // standard input's bytes; none: /dev/null
  bool pipe = false;                 // give input through a pipe, not a file
  std::vector<std::string> env;      // "NAME=value" set (replacing), or "NAME" removed
  std::string cwd;                   // "": the home
  std::chrono::milliseconds timeout{60000};
  std::string program;               // "": the nevrik program of this build
  std::vector<int> closed;           // standard descriptors the program starts without
  int output = -1;                   // standard output: this descriptor of the test's; -1: captured
  int input_fd = -1;                 // standard input: this descriptor of the test's; -1: as input says
  std::vector<std::string> limits;   // resource limits, as SpawnOptions::limits

  RunOptions& Input(std::string bytes) {
    input = std::move(bytes);
    return *this;
  }
  // Input through a pipe the program may leave unread.
  RunOptions& Piped(std::string bytes) {
    input = std::move(bytes);
    pipe = true;
    return *this;
  }
  RunOptions& Env(std::string entry) {
    env.push_back(std::move(entry));
    return *this;
  }
  RunOptions& Cwd(std::string dir) {
    cwd = std::move(dir);
    return *this;
  }
  RunOptions& Timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
  }
  // Standard output is fd, the test's own (a pipe it leaves unread, say),
  // in place of the captured one that Out() reads.
  RunOptions& Output(int fd) {
    output = fd;
    return *this;
  }
  // Standard input is fd, the test's own (a pipe it holds open, say), in
  // place of input's bytes.
  RunOptions& InputFrom(int fd) {
    input_fd = fd;
    return *this;
  }
  // The program starts with standard descriptor fd (0, 1 or 2) closed.
  RunOptions& Closed(int fd) {
    closed.push_back(fd);
    return *this;
  }
  // The program starts under a resource limit, as SpawnOptions::limits.
  RunOptions& Limit(std::string limit) {
    limits.push_back(std::move(limit));
    return *this;
  }
#ifdef NEVRIK_BINARY_DIR
  // The test build in place of the program.
  RunOptions& TestBuild() {
    program = TestBuildProgram();
    return *this;
  }
  // The test build, with recv's pause between a callback's tries this long.
  RunOptions& CallbackPause(std::chrono::milliseconds pause) {
    return TestBuild().Env("NEVRIK_TEST_CALLBACK_PAUSE=" + std::to_string(pause.count()));
  }
#endif
};

// The program running in the background, in a process group of its own;
// killed (the whole group) and reaped when destroyed.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      Kill();
      child_ = std::move(o.child_);
      out_ = std::exchange(o.out_, -1);
      err_ = std::exchange(o.err_, -1);
      writer_ = std::move(o.writer_);
      ran_ = std::move(o.ran_);
    }
    return *this;
  }
  ~Process() {
    Kill();
    if (writer_.joinable()) writer_.join();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  pid_t pid() const { return child_.pid(); }
  bool started() const { return child_.started() || ran_.status >= 0 || ran_.signal != 0; }

  // What the program has written so far.
  std::string Out() const { return ReadFd(out_); }
  std::string Err() const { return ReadFd(err_); }

  // Waits until standard output holds at least n lines, up to timeout.
  bool AwaitLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string text = Out();
      size_t lines = 0;
      for (char c : text) lines += c == '\n';
      if (lines >= n) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Signal(int sig) const { child_.Signal(sig); }

  // Waits for the exit, up to timeout; then the group is killed and the
  // result says timed_out.
  Ran Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (child_.started()) {
      if (std::optional<Exit> e = child_.TryWait(timeout)) {
        ran_.status = e->code;
        ran_.signal = e->signal;
      } else {
        ran_.timed_out = true;
        child_.Kill();
        ran_.signal = SIGKILL;
      }
    }
    if (writer_.joinable()) writer_.join();
    ran_.out = Out();
    ran_.err = Err();
    return ran_;
  }

  static Process Spawn(const Home& home, const std::vector<std::string>& args, const RunOptions& o,
                       const std::string& program) {
    IgnorePipeSignal();
    Process p;
    p.out_ = memfd_create("stdout", MFD_CLOEXEC);
    p.err_ = memfd_create("stderr", MFD_CLOEXEC);
    int in = -1;
    int feed = -1;
    if (o.input_fd >= 0) {
      in = fcntl(o.input_fd, F_DUPFD_CLOEXEC, 0);
    } else if (!o.input) {
      in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (o.pipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
      in = fds[0];
      feed = fds[1];
    } else {
      in = memfd_create("stdin", MFD_CLOEXEC);
      WriteAll(in, *o.input);
      lseek(in, 0, SEEK_SET);
    }

    SpawnOptions so;
    so.env = home.Environment();
    so.setenv = o.env;
    so.cwd = o.cwd.empty() ? home.dir : o.cwd;
    so.in = Stdio::Fd(in);
    so.out = Stdio::Fd(o.output >= 0 ? o.output : p.out_);
    so.err = Stdio::Fd(p.err_);
    for (int fd : o.closed) (fd == 0 ? so.in : fd == 1 ? so.out : so.err) = Stdio::Closed();
    so.limits = o.limits;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    p.child_ = ChildProcess::Start(argv, so);
    close(in);
    if (!p.child_.started()) {
      if (feed >= 0) close(feed);
      return p;
    }
    if (feed >= 0) {
      // A program that stops reading makes the write fail with EPIPE,
      // which ends the feed and nothing else.
      p.writer_ = std::thread([feed, bytes = *o.input] {
        WriteAll(feed, bytes);
        close(feed);
      });
    }
    return p;
  }

 private:
  static void IgnorePipeSignal() {
    static const bool once = [] {
      signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)once;
  }
  static void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Kill() { child_.Kill(); }

  ChildProcess child_;
  int out_ = -1;
  int err_ = -1;
  std::thread writer_;
  Ran ran_;
};

struct WorldOptions {
  testserver::Options server;
};

// The test server and a temporary root for the homes of one test.
class World {
 public:
  explicit World(WorldOptions o = {}) : server_(std::move(o.server)) {
    if (Error e = server_.Start(); !e.ok()) ADD_FAILURE() << "test server: " << e.message();
  }

  testserver::Server& server() { return server_; }
  // The server's plain HTTP URL, which the mailboxes MakeMailbox makes use.
  std::string url() const { return server_.http_url(); }
  const std::string& root() const { return root_.path(); }

  // A new, empty home under the root.
  Home NewHome(const std::string& name) const {
    Home h{name, root_.File(name)};
    for (const std::string& d : {h.dir, h.configHome(), h.dataHome(), h.stateHome()}) {
      std::error_code ec;
      std::filesystem::create_directories(d, ec);
      if (ec) ADD_FAILURE() << "making " << d << ": " << ec.message();
    }
    return h;
  }

#ifdef NEVRIK_BINARY_DIR
  Process Start(const Home& home, const std::vector<std::string>& args, const RunOptions& o = {}) const {
    return Process::Spawn(home, args, o, o.program.empty() ? Program() : o.program);
  }
  Ran Run(const Home& home, const std::vector<std::string>& args, const RunOptions& o = {}) const {
    return Start(home, args, o).Wait(o.timeout);
  }
#endif

 private:
  TempDir root_;
  testserver::Server server_;
};

struct MakeOptions {
  std::string identityType;  // "": ssh-ed25519
  bool offline = false;      // init --offline: registered under a certificate
};

#ifdef NEVRIK_BINARY_DIR
// A home with a mailbox made and registered at w's server by `nevrik init
// --server <url>`, which writes the default profile's config file with every
// place in full and the server.
inline Box MakeMailbox(World& w, const std::string& name, const MakeOptions& o = {}) {
  Box b;
  static_cast<Home&>(b) = w.NewHome(name);
  b.server = w.url();
  b.base = b.dataHome() + "/nevrik/default";
  b.mail = b.base + "/mail";
  b.keys = b.stateHome() + "/nevrik/default/keys";
  std::vector<std::string> args{"init", "--server", b.server};
  if (!o.identityType.empty()) args.insert(args.end(), {"--identity-type", o.identityType});
  if (o.offline) args.push_back("--offline");
  Ran r = w.Run(b, args);
  if (r.status != 0) {
    ADD_FAILURE() << "nevrik init for " << name << ": status " << r.status << "\n" << r.out << r.err;
    return b;
  }
  std::vector<std::string> lines = r.Lines();
  if (lines.empty() || Field(lines.back(), ".type") != "mailbox") {
    ADD_FAILURE() << "nevrik init for " << name << " printed no mailbox line: " << r.out;
    return b;
  }
  b.address = Field(lines.back(), ".address").value_or("");
  b.link = Field(lines.back(), ".link").value_or("");
  return b;
}
#endif

}  // namespace nevrik::testing::e2e

#endif  // NEVRIK_TESTS_SUPPORT_E2E_H_
