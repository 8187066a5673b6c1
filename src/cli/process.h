// Child processes: the one way nevrik runs another program (callbacks,
// ssh-agent, ssh-add, the askpass program).
//
//   Process p{.program = path, .args = {"-t", "3600", key}};
//   p.err = Output::Capture(64 * 1024);
//   p.env.set = {"SSH_AUTH_SOCK=" + socket};
//   Outcome o = RunProcess(ctx, p);
//   if (Error e = o.error(); !e.ok()) return Wrap("ssh-add did not load the key", e);
//
// The program is started directly (no shell), with every signal at its
// default action and nothing blocked (nevrik's ignored SIGPIPE would
// otherwise survive exec), with exactly the descriptors 0, 1 and 2 whatever
// this process holds open, and with a parent-death signal: SIGKILL when the
// thread that started it ends, so a killed nevrik leaves no child running
// (a set-user-ID or set-group-ID program drops that signal at its exec, and
// a child's own children are not covered, but see Process::group).  RunProcess waits for the child on the
// calling thread, feeding its standard input and reading its output in one
// poll loop, so no thread is left behind when a child never reads or a
// grandchild keeps a pipe open.  When the context ends, the child is ended
// by its Kill policy; after it has exited or been killed, its input and
// output are waited for at most `drain` more.
#ifndef NEVRIK_CLI_PROCESS_H_
#define NEVRIK_CLI_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::cli {

inline constexpr Sentinel ErrProgramNotFound{"no such program on the search path"};

// Finds the program a command names: a name with a slash is taken as given
// (it must be an executable file); any other name is looked for in the
// directories of PATH, skipping empty and relative entries, so that a
// program is never found in the working directory.  The path found is the
// one to run.
Result<std::string> FindProgram(std::string_view name);

// The lowercase words for a signal ("killed", "terminated"); "signal N" for
// one the table does not know.
std::string SignalWords(int signo);

// Whether this process has a controlling terminal: /dev/tty opens only
// then.  A child's process group of its own is made only without one.
bool HasControllingTerminal();

// What the child's standard input is.
struct Input {
  enum class Kind { kNull, kFd, kBytes };
  static Input Null() { return {}; }
  static Input Fd(int fd) { return {Kind::kFd, fd, {}}; }
  // The bytes must outlive RunProcess; a child that stops reading, or exits, ends
  // the feeding without an error.
  static Input Bytes(std::string_view bytes) { return {Kind::kBytes, -1, bytes}; }

  Kind kind = Kind::kNull;
  int fd = -1;
  std::string_view bytes;
};

// Where the child's standard output or standard error goes.
struct Output {
  enum class Kind { kNull, kFd, kCapture };
  static Output Null() { return {}; }
  static Output Fd(int fd) { return {Kind::kFd, fd, 0}; }
  // Keeps the first `limit` bytes; the rest is read and dropped, so the
  // child never blocks on a full pipe.
  static Output Capture(size_t limit) { return {Kind::kCapture, -1, limit}; }

  Kind kind = Kind::kNull;
  int fd = -1;
  size_t limit = 0;
};

// How a child is ended when its context ends.
enum class Kill {
  kAtOnce,     // SIGKILL
  kTerminate,  // SIGTERM, then SIGKILL once `grace` has passed
};

// Changes to this process's environment for the child: `unset` names are
// removed, then each `set` entry ("NAME=value") replaces an entry of its
// name or is added after the inherited ones, in its order.
struct EnvChanges {
  std::vector<std::string> set;
  std::vector<std::string> unset;
};

struct Process {
  std::string program;            // a path, as FindProgram gives it
  std::vector<std::string> args;  // after the program's own name
  EnvChanges env;
  Input in;
  Output out, err;
  Kill kill = Kill::kAtOnce;
  // A process group of its own, which the context's end signals whole:
  // what the program started ends with it (an askpass program's dialog,
  // ssh-add's askpass).  Made only when this process has no controlling
  // terminal (a service, a script under setsid): a group not in the
  // foreground is stopped when it reads the terminal, and an askpass may
  // ask there; at a terminal, a Ctrl-C reaches the foreground group whole.
  bool group = false;
  std::chrono::milliseconds grace{5000};  // SIGTERM to SIGKILL
  std::chrono::milliseconds drain{5000};  // input and output, after exit or kill
};

// How a run ended.
struct Outcome {
  Error startError;       // it did not start (the context had ended, or the spawn failed)
  bool exited = false;    // exitStatus holds its status; else signal ended it
  int exitStatus = 0;
  int signal = 0;
  bool contextEnded = false;  // the context ended while it ran: it was ended by its Kill policy
  std::string out, err;       // what was captured
  bool outCut = false, errCut = false;  // more was written than the bound keeps

  bool ok() const { return startError.ok() && exited && exitStatus == 0; }
  // "exit status 3", "signal: killed", or the start error's text.
  std::string words() const;
  // No error on ok(); the start error; else an ExitError.
  Error error() const;
};

// A child that ran and did not exit with 0.
class ExitError final : public ErrorValue {
 public:
  ExitError(bool exited_, int status_) : exited(exited_), status(status_) {}
  std::string Message() const override;

  const bool exited;  // status is an exit status; else a signal number
  const int status;
};

// Runs the program to its end (or to its kill, when ctx ends).
Outcome RunProcess(const Context& ctx, const Process& p);

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_PROCESS_H_
