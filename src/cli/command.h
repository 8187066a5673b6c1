// The command tree and the parser that runs a command line on it.
//
// Execute(root, args) does, in this order:
//   1. follows the leading words from the root as long as each names a
//      sub-command of the command reached; flags among them are skipped,
//      with the next word too for a known flag that takes a value written
//      without "=" (an unknown flag is skipped alone), and "--" ends the
//      search.  The command reached is the one found; every other word is
//      left for it;
//   2. parses that command's flags (its own, its persistent ones and those
//      of its ancestors) anywhere among the words: "--name", "--name=v",
//      "--name v" (the next word, whatever it is), "-x" shorthands, "--"
//      ending the flags (its place kept as dash()).  An error goes through
//      the nearest flag_error function;
//   3. when the "help" flag is true, calls the nearest help function and
//      ends without error;
//   4. runs the command's argument validator;
//   5. runs the nearest persistent_pre_run;
//   6. runs the command's run function.
// The first failure ends the run and is its result.  The parser prints
// nothing but its warning for a deprecated shorthand, through `warn`.
#ifndef NEVRIK_CLI_COMMAND_H_
#define NEVRIK_CLI_COMMAND_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace nevrik::cli {

// Every flag error of the parser tests as ErrBadFlag; a bad value also
// keeps the value's own error (ErrFlagValue, ErrBadDuration) in the chain.
inline constexpr Sentinel ErrBadFlag{"bad flag"};

class Command {
 public:
  using Args = std::span<const std::string>;
  using Validator = std::function<Error(const Command&, Args)>;
  using RunFn = std::function<Error(Command&, Args)>;
  using FlagErrorFn = std::function<Error(Command&, const Error&)>;
  using HelpFn = std::function<Error(Command&)>;
  using WarnFn = std::function<void(std::string_view)>;

  explicit Command(std::string use_line) : use(std::move(use_line)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The use line: the name, then what the command takes ("send <to>").
  std::string use;
  std::string short_help;  // one line, shown in listings
  std::string long_help;   // shown by the command's own help
  Validator args;          // none: any arguments
  RunFn run;               // none: the command only shows its help
  // Run before the run function of this command or any below it; the
  // nearest one from the command found upward runs.
  RunFn persistent_pre_run;
  // Turns a flag error of the command found (or of any below it).
  FlagErrorFn flag_error;
  // Shows help for the command found (or any below it).
  HelpFn help;
  bool hidden = false;
  // Words for a command kept only for old scripts; it is not listed.
  std::string deprecated;
  // A flag this command does not know is passed over when it is the one found.
  bool unknown_flags_ok = false;
  // Values that this command's flags are bound to, when nothing else holds
  // them: they live as long as the command.
  std::vector<std::shared_ptr<void>> keep;

  // Adds a sub-command, after those already added, and returns it.
  Command& Add(std::unique_ptr<Command> child);
  // Takes out the sub-command of that name (a test's stand-in replaces a
  // real one); null when there is none.
  std::unique_ptr<Command> Remove(std::string_view name);

  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }
  // Flags that this command and every command below it take.
  FlagSet& persistent_flags() { return persistent_; }
  const FlagSet& persistent_flags() const { return persistent_; }

  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  Command* Child(std::string_view name) const;

  // The first word of the use line.
  std::string_view Name() const;
  // The names from the root down, joined by blanks: "nevrik inbox list".
  std::string Path() const;
  // The parent's path, a blank and the use line; the use line alone at the root.
  std::string UseLine() const;

  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !commands_.empty(); }
  // Listed in help: neither hidden nor deprecated, and runnable or with a
  // sub-command that is available.
  bool Available() const;

  // The available sub-commands whose name is within `distance` edits of
  // word, or begins with it, both without regard to case; in their order.
  std::vector<std::string> Suggestions(std::string_view word, size_t distance) const;

  // The flag of that name this command takes: its own, then its persistent
  // ones, then those of each ancestor's persistent set.
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(char letter);
  // Its own flags and own persistent flags, for its help.
  std::vector<const Flag*> LocalFlags() const;

  // After Execute: the number of arguments before "--", or -1 without one.
  int dash() const { return dash_; }

 private:
  friend Error Execute(Command& root, std::span<const std::string> args, const WarnFn& warn);
  friend Error ParseFlags(Command& command, std::span<const std::string> args, const WarnFn& warn,
                          std::vector<std::string>* rest);

  FlagSet flags_;
  FlagSet persistent_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  int dash_ = -1;
};

// Step 1 alone: the command that the leading words name, and the words left
// for it.
struct Found {
  Command* command;
  std::vector<std::string> args;
};
Found Find(Command& root, std::span<const std::string> args);

// Step 2 alone: parses the flags of command among args and leaves the other
// words in *rest, in order; sets command's dash().
Error ParseFlags(Command& command, std::span<const std::string> args, const Command::WarnFn& warn,
                 std::vector<std::string>* rest);

// The six steps.
Error Execute(Command& root, std::span<const std::string> args, const Command::WarnFn& warn);

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_COMMAND_H_
