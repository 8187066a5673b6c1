// The recv runner: the checks of recv's options, the choice of its
// callback program, and the run that drives the mailbox's follow loop,
// turning each of its events into a line and running the program for each
// message landed in inbox/.
//
//   recvOptions o;                       // the flags' targets
//   NEVRIK_TRY(o.check(command, program, args, drainTime));   // before the config file
//   Result<std::vector<std::string>> exec = o.fromConfig(command, cfg, program, args);
//   o.exec = *exec;
//   return recv(cli, command, *mailbox, o);
#ifndef NEVRIK_CMD_NEVRIK_RECV_H_
#define NEVRIK_CMD_NEVRIK_RECV_H_

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/command.h"
#include "client/follow.h"
#include "client/known.h"
#include "client/mailbox.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "cmd/nevrik/settings.h"

namespace nevrik::cmd {

// How often a callback is tried, and the status that gives up at once
// (the pause between tries is commands.h's kCallbackPause, which the run's
// Cli::callbackPause carries).
inline constexpr int kCallbackTries = 3;
inline constexpr int kGiveUpStatus = 100;

// The recv command's flag targets.
struct recvOptions {
  Duration wait{0};
  bool follow = false;
  bool endless = false;  // --follow with no wait set, by the flag or the file
  bool headers = false;
  std::vector<std::string> exec;  // the program, then its arguments; empty: none
  Duration execTimeout{std::chrono::minutes(5)};

  // The checks of the command line alone, before the config file is read:
  // arguments only after "--" (takesArguments), then the drain time, the
  // program and what goes with it (check).  program is --exec's text, args
  // the words after "--".
  Error takesArguments(const cli::Command& command, cli::Command::Args args) const;
  Error check(const cli::Command& command, const std::string& program, cli::Command::Args args,
              Duration drainTime) const;
  // The program to run and its arguments, after the config file is read:
  // --exec's, or recv.exec's when --exec is not given and a wait or
  // --follow is set.  Empty: none runs.
  Result<std::vector<std::string>> fromConfig(const cli::Command& command, const Config& cfg,
                                              const std::string& program, cli::Command::Args args) const;
};

// What one try of the callback gave.
struct Attempt {
  bool ok = false;
  bool forGood = false;                 // exit status 100
  std::optional<bool> timedOut;         // the try's own time-out ended it
  std::optional<std::string> signal;    // the signal that ended it, in words
  std::optional<int> exitStatus;
  std::optional<std::string> startError;
};

// The runner of one recv.
class recvRun {
 public:
  recvRun(Cli& cli, client::Mailbox& m, const recvOptions& o) : cli_(cli), m_(m), o_(o) {}

  // One line (with its line feed) to standard output; the first failure is
  // kept, and later lines are still tried.
  void print(std::string_view line);
  void print(std::initializer_list<std::string_view> pieces);  // one line, gathered
  // The follow loop's handler.
  Error handle(const Context& ctx, const client::FollowEvent& ev);
  // The program for one message, up to three tries 30 s apart.
  Error callback(const Context& ctx, const std::string& id, const std::string& line);
  // One run of the program with input on its standard input.
  Attempt runOnce(const Context& ctx, const std::string& input);

  // What the run's end depends on.
  bool delivered = false;
  Error writeErr;
  Error renewErr;
  Error aclErr;
  std::optional<client::NotMade> notMade;
  bool aclReplaced = false;
  bool gaveUp = false;

  // Shortened by tests; recv sets pause from Cli::callbackPause.
  Duration pause{kCallbackPause};
  std::chrono::milliseconds drain{5000};

 private:
  Cli& cli_;
  client::Mailbox& m_;
  const recvOptions& o_;
  Names names_;
  bool reloadNames_ = true;
};

// The run of recv on an open mailbox: the follow loop to its end, and the
// exit status its end gives (fatalEnd for a fatal failure, needsALook when
// something of the run wants the owner's eye).  With --follow the run
// context's own end is a success.
Error recv(Cli& cli, client::Mailbox& m, const recvOptions& o);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_RECV_H_
