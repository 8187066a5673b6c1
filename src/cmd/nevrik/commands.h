// The frame every command runs in: the state of one run, the command tree
// with its groups and their help, the usage errors for unknown commands and
// wrong arguments, and the argument validators every command uses.
//
//   int main(int argc, char** argv) {
//     cli::Signals signals(Context::Background());
//     Error e = runWith(signals.context(), {argv + 1, argv + argc}, 0, 1, 2, {});
//     signals.Stop();
//     return report(e, 2);
//   }
//
// Nothing is read and nothing is built before the parser has found the
// command: a usage error comes before any configuration, and `help` and
// `version` read no config file at all.
#ifndef NEVRIK_CMD_NEVRIK_COMMANDS_H_
#define NEVRIK_CMD_NEVRIK_COMMANDS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/command.h"
#include "client/mailbox.h"
#include "client/revocation.h"
#include "client/recv.h"
#include "cmd/nevrik/settings.h"
#include "crypto/secure.h"

namespace nevrik::client {
struct Remedy;
struct keptMessage;
class KeptList;
}

namespace nevrik::cmd {

using cli::Command;
using Args = Command::Args;

// The pause between two tries of recv's callback program.
inline constexpr std::chrono::seconds kCallbackPause{30};

// The state of one run, the receiver of every command.
class Cli {
 public:
  Cli(Context ctx_, std::function<void()> interrupt_, client::Options opt_, int in, int out_fd, int err_fd)
      : ctx(std::move(ctx_)), interrupt(std::move(interrupt_)), opt(std::move(opt_)),
        stdin_fd(in), stdout_fd(out_fd), stderr_fd(err_fd) {}
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  Context ctx;
  std::function<void()> interrupt;  // cancels ctx
  std::string dir;                  // the mailbox's base directory; "" none
  client::Options opt;
  Globals flags;                    // what the global flags write into
  std::optional<Config> cfg;        // set by the pre-run hook
  int stdin_fd, stdout_fd, stderr_fd;
  // What recv pauses between a callback's tries.  The program never
  // changes it; only a test build of the program does, through runWith's
  // Extend, so that its tests need not wait the whole pause.
  Duration callbackPause{kCallbackPause};
  std::vector<const Command*> requesting;  // what requests() marked

  // The root with every command and group attached.
  std::unique_ptr<Command> tree();
  // The root over the top-level commands and groups given, with the help
  // command last, --version, and the program's help and flag errors.
  std::unique_ptr<Command> root(std::vector<std::unique_ptr<Command>> commands);
  // A group: any arguments, groupRun as its run, unknown flags passed
  // over while it is the command found, its commands in the order given.
  std::unique_ptr<Command> group(std::string use, std::string short_help, std::string long_help,
                                 std::vector<std::unique_ptr<Command>> commands);
  // The group of that name with its own help texts.
  std::unique_ptr<Command> group(std::string_view name, std::vector<std::unique_ptr<Command>> commands);
  // The run of the root and of every group: a usage error without a
  // command or for an unknown one; "help" and what follows prints help.
  Error groupRun(Command& command, Args args);

  // Bytes to standard output: the write's error.  To standard error:
  // a failed write is ignored.
  Error out(std::string_view bytes) const;
  Error out(std::span<const std::string_view> pieces) const;  // gathered, one text
  void say(std::string_view bytes) const;

  // The configuration step run before every command but the groups, help
  // and version: the config file and every setting, the command's own
  // flags from the file, and the options the library is given.
  Error environment(Command& command);
  // The mailbox of this run, opened with the resolved options; commands
  // call it once, at the start of their run.
  Result<std::unique_ptr<client::Mailbox>> mailbox();
  // Marks a command whose run makes requests of the server (on its way,
  // not only on some paths of it): runWith begins libcurl's set-up ahead
  // for it (http::CurlWarmUp) before any of its local work.  A command not
  // marked never starts it, and one marked that ends before a request
  // waits at its end for what was begun.
  void requests(const Command& command) { requesting.push_back(&command); }
  bool makesRequests(const Command& command) const;
  // The version notices the run's server answers gave, on standard output,
  // folded into the run's error: a passed deprecation or a sunset makes a
  // run that did its work one that needs a look.
  Error versions(Error err);
  // identitykey.cc: unlocking the identity key, and the agent group.
  // Asks for the identity key's passphrase: the library's callback.
  Result<crypto::SecretBuffer> passphrase(const std::string& key_file);
  // No-prompt is not set and standard input is a terminal.
  bool mayPrompt() const;
  // The resolved agent socket; an error when none is set.
  Result<std::string> agentSocket() const;
  std::unique_ptr<Command> agentGroup();
  std::unique_ptr<Command> agentStartCmd();
  std::unique_ptr<Command> agentAddCmd();

  // lists.cc: what the mailbox keeps and whom it hears from.
  std::unique_ptr<Command> inboxCmd();
  std::unique_ptr<Command> refusedCmd();
  std::unique_ptr<Command> heldCmd();
  std::unique_ptr<Command> peerCmd();
  std::unique_ptr<Command> aliasCmd();
  // The "message" line of each delivery or kept message in order, or its
  // "message_headers" line; the aliases read once.  The first failed
  // write ends it.
  Error messageLines(client::Mailbox& m, const std::vector<client::Delivery>& deliveries, bool headers);
  Error messageLines(client::Mailbox& m, const client::KeptList& kept, bool headers);

  std::unique_ptr<Command> helpCmd();
  std::unique_ptr<Command> versionCmd();
  std::unique_ptr<Command> configCmd();
  Error version();

  // send.cc: send and status, the outbox group, and the notice of a send
  // whose access-list sync failed.
  std::vector<std::unique_ptr<Command>> sendGroups();
  std::unique_ptr<Command> sendCmd();
  std::unique_ptr<Command> statusCmd();
  std::unique_ptr<Command> flushCmd();
  Error aclNotSent(const Error& acl);

  // recv.cc: the recv command.
  std::unique_ptr<Command> recvCmd();

  // prekey.cc: the prekey and cert groups, and the report of one revocation
  // of earlier certificates: what each half did, then the failure, which
  // says what to run next.
  std::vector<std::unique_ptr<Command>> prekeyGroups();
  Error remedied(const protocol::Address& address, const client::Remedy* remedy, const Error& err);
  // account.cc: the account and revocation groups, and the one line that
  // says what this mailbox keeps of an address's revocations.
  std::vector<std::unique_ptr<Command>> accountGroups();
  Error sayHeld(const client::Held& held, const protocol::Address& address);
};

// The command line (without the program's name) run on a new tree; the
// caller turns the error into the exit status with report.  `extend`, when
// given, may add commands to the root before the run (test programs do).
using Extend = std::function<void(Cli&, Command& root)>;
Error runWith(const Context& ctx, std::vector<std::string> args, int in, int out, int err, client::Options opt,
              const Extend& extend = {});

// A leaf command, with its own --help (and -h, kept for old scripts).
std::unique_ptr<Command> command(std::string use, std::string short_help, std::string long_help,
                                 Command::Validator args, Command::RunFn run);

// The usage error for a word that names no command under command.
Error unknown(const Command& command, Args args);
// A usage error with the command's use line and help.
Error wrong(const Command& command, std::string msg);
// Passes when min <= the number of arguments <= max.
Command::Validator nargs(int min, int max);
// Runs second only when first passed.
Command::Validator checked(Command::Validator first, Command::Validator second);

// init.cc: the init and addr commands, appended to the top-level ones.
void addInitCommands(Cli& cli, std::vector<std::unique_ptr<Command>>& top);

// The help of a command, a group or the root, as one text.
std::string helpText(const Command& command);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_COMMANDS_H_
