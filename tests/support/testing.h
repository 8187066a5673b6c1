// What the tests of every module share: hex fixtures, the data files under
// tests/data, a private temporary directory, and running the real peers
// (ssh-keygen, node, the bbolt helper) through the shell with their output
// captured, or in the background (both started as support/child.h starts
// every child).
#ifndef NEVRIK_TESTS_SUPPORT_TESTING_H_
#define NEVRIK_TESTS_SUPPORT_TESTING_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "support/child.h"

namespace nevrik::testing {

// Hex digits, spaces allowed between them; a bad fixture aborts the test binary.
inline Buffer Hex(std::string_view hex) {
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  Buffer out;
  if (!HexDecode(digits, &out)) std::abort();
  return out;
}

#ifdef NEVRIK_TEST_DATA_DIR
// A file of tests/data, named by its path below that folder.
inline std::filesystem::path TestDataPath(std::string_view relative) {
  return std::filesystem::path(NEVRIK_TEST_DATA_DIR) / relative;
}

// The contents of a file of tests/data; nothing when it cannot be read, so
// that the caller fails naming the file instead of reading garbage.
inline std::optional<std::string> ReadTestData(std::string_view relative) {
  std::ifstream in(TestDataPath(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}
#endif

// Single-quotes a word for the shell.
inline std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Everything a file holds from its start, read by offset (the descriptor's
// own offset is left alone); empty for -1.
inline std::string ReadFd(int fd) {
  std::string out;
  if (fd < 0) return out;
  // Room for what the file holds now, so that a program's many megabytes
  // of output are not copied again at each doubling.
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// A stream that keeps what is written to it, for reading back after a run.
class Capture {
 public:
  Capture() : fd_(memfd_create("capture", MFD_CLOEXEC)) {}
  ~Capture() { close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string Text() const { return ReadFd(fd_); }

 private:
  int fd_;
};

struct RunResult {
  int status = -1;     // the exit status, -1 when it did not exit
  std::string output;  // standard output and standard error together
};

// Runs a shell command line with TZ=UTC and standard input empty; arguments
// must be quoted by the caller.  A command still running at the bound is
// killed, with the test failed naming it.
inline RunResult RunCommand(const std::string& command, std::chrono::milliseconds bound = Bound(std::chrono::minutes(5))) {
  RunResult result;
  Capture output;
  SpawnOptions o;
  o.setenv = {"TZ=UTC"};
  o.out = Stdio::Fd(output.fd());
  o.err = Stdio::AsStdout();
  ChildProcess c = ChildProcess::Start({"/bin/sh", "-c", command}, o);
  if (!c.started()) return result;
  std::optional<Exit> e = c.WaitExit(command, bound);
  if (e && e->signal == 0) result.status = e->code;
  result.output = output.Text();
  return result;
}

// Sets path's access and modification times to ago before now, as a file
// left that long ago has them; false when that fails.
inline bool SetAge(const std::string& path, std::chrono::seconds ago) {
  const time_t then = ::time(nullptr) - ago.count();
  struct timespec times[2] = {{then, 0}, {then, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The whole of a file ("" when it cannot be read).
inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A directory of its own under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nevrik-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  void Write(std::string_view name, std::string_view content) const {
    std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::string Read(std::string_view name) const { return Slurp(File(name)); }

  // Runs a shell command inside the directory: its exit status (-1 when it
  // did not exit), with standard output and error in *output.
  int Run(const std::string& command, std::string* output = nullptr) const {
    RunResult r = RunCommand("cd " + ShellQuote(path_) + " && " + command);
    if (output) *output = std::move(r.output);
    return r.status;
  }

 private:
  std::string path_;
};

// A peer program running beside the test (a TLS or HTTP/2 server), ended
// with SIGTERM (then SIGKILL, past a bound) and reaped when destroyed.  Its
// output goes to a file when one is named, else it is discarded.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    SpawnOptions o;
    o.out = Stdio::File(output);
    o.err = Stdio::AsStdout();
    process_ = ChildProcess::Start(argv, o);
    if (!argv.empty()) name_ = argv[0];
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return process_.started(); }
  void Stop() {
    if (!process_.started()) return;
    process_.Signal(SIGTERM);
    (void)process_.Wait("the peer " + name_ + " to end on SIGTERM", Bound(std::chrono::seconds(30)));
  }

 private:
  ChildProcess process_;
  std::string name_;
};

// Whether the process pid has ended: there is none, or it is a zombie
// that its parent has yet to reap.
inline bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0);
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  close(fd);
  return ntohs(addr.sin_port);
}

// Waits up to Bound(10 s) until something accepts connections on 127.0.0.1:port.
inline bool AwaitListening(int port) {
  const auto until = std::chrono::steady_clock::now() + Bound(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sets an environment variable for one test, or unsets it (null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace nevrik::testing

#endif  // NEVRIK_TESTS_SUPPORT_TESTING_H_
