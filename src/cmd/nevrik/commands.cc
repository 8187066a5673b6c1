/*
 * Builds the command tree, runs one command line through it, and holds the help, usage-error and
 * argument-count code its commands share. runWith makes a Cli, has it build the tree and executes
 * the arguments. Before a command that needs settings runs, a hook calls environment, which
 * resolves the configuration and fills cfg, dir and opt; mailbox and the commands then read these.
 * Requests for help are answered by search and helpText instead. Once the command has ended,
 * versions adds its notices and settles the final result.
 */
#include "cmd/nevrik/commands.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "cli/line.h"
#include "cli/signals.h"
#include "cmd/nevrik/build_info.h"
#include "cmd/nevrik/help_internal.h"
#include "cmd/nevrik/output.h"
#include "base/timefmt.h"
#include "client/identitykey.h"
#include "client/version.h"
#include "http/curl.h"

namespace nevrik::cmd {

namespace {

constexpr std::string_view kHelpUsage = "print this help, and run nothing";

// A listing: two blanks, the name padded to the longest in the listing,
// two blanks and the short help.
std::string listing(const std::vector<const Command*>& commands) {
  // The width is found first, then the lines are built. With "send" and "version" it is 7: "send"
  // is followed by 7 - 4 + 2 = 5 blanks and "version" by 2, so the short helps start in one
  // column.
  size_t width = 0;
  for (const Command* c : commands) width = std::max(width, c->Name().size());
  std::string out;
  for (const Command* c : commands) {
    out += "  ";
    out += c->Name();
    out.append(width - c->Name().size() + 2, ' ');
    out += c->short_help;
    out += '\n';
  }
  return out;
}

// The available sub-commands of c, those with commands of their own or
// those without.
std::vector<const Command*> listed(const Command& c, bool groups) {
  std::vector<const Command*> out;
  for (const auto& sub : c.commands()) {
    if (sub->Available() && sub->HasSubCommands() == groups) out.push_back(sub.get());
  }
  return out;
}

// Follows args from start while each names a sub-command; the command
// reached and the first word left, if any.
std::pair<const Command*, size_t> search(const Command& start, Args args) {
  // From the root, the words revocation, keep, x give the command keep and 2. An index equal to
  // args.size() means that every word was followed, which is how callers tell a full match from an
  // unknown word.
  const Command* c = &start;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const Command* next = c->Child(args[i]);
    if (next == nullptr) break;
    c = next;
  }
  return {c, i};
}

}  // namespace

std::unique_ptr<Command> command(std::string use, std::string short_help, std::string long_help,
                                 Command::Validator args, Command::RunFn run) {
  auto c = std::make_unique<Command>(std::move(use));
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  c->args = std::move(args);
  c->run = std::move(run);
  // The flag holds only a raw pointer to this bool, so the command takes a share of it in keep;
  // without that it would be gone when this function returns.
  auto help = std::make_shared<bool>(false);
  c->flags().Bool("help", help.get(), false, std::string(kHelpUsage)).Shorthand('h', "use --help");
  c->keep.push_back(std::move(help));
  return c;
}

Error unknown(const Command& command, Args args) {
  const std::string path = command.Path();
  const std::string word = args.empty() ? std::string() : args[0];
  std::string msg = command.HasSubCommands()
                        ? path + " has no command " + Quote(word)
                        : path + " has no commands under it, and " + Quote(word) + " is not one";
  // Two near names, keep and make, end the message with ": did you mean keep or make?"; with none
  // it stops after the quoted word.
  std::vector<std::string> near = command.Suggestions(word, 2);
  if (!near.empty()) {
    msg += ": did you mean ";
    for (size_t i = 0; i < near.size(); i++) {
      if (i > 0) msg += " or ";
      msg += near[i];
    }
    msg += "?";
  }
  return usageError(std::move(msg), "", path + " --help");
}

Error wrong(const Command& command, std::string msg) {
  return usageError(std::move(msg), command.UseLine(), command.Path() + " --help");
}

// The words are built once and captured by the validator; both bounds are inclusive. The order of
// the branches matters: 0 and 0 must give "no arguments" before min == max would make it "0
// arguments", and 1 and 1 must give the singular. 1 and 3 fall through to "from 1 to 3 arguments".
Command::Validator nargs(int min, int max) {
  std::string count;
  if (max == 0) {
    count = "no arguments";
  } else if (min == 1 && max == 1) {
    count = "1 argument";
  } else if (min == max) {
    count = std::to_string(min) + " arguments";
  } else if (min == 0 && max == 1) {
    count = "at most 1 argument";
  } else {
    count = "from " + std::to_string(min) + " to " + std::to_string(max) + " arguments";
  }
  return [min, max, count = std::move(count)](const Command& c, Args args) -> Error {
    const auto n = static_cast<int64_t>(args.size());
    if (n >= min && n <= max) return {};
    return wrong(c, c.Path() + " takes " + count + ", and was given " + std::to_string(n));
  };
}

// second is not run after an error of first, so it may rely on what first has established, such as
// the number of arguments.
Command::Validator checked(Command::Validator first, Command::Validator second) {
  return [first = std::move(first), second = std::move(second)](const Command& c, Args args) -> Error {
    if (Error e = first(c, args); !e.ok()) return e;
    return second(c, args);
  };
}

// The root, a group and a plain command each get a page of their own shape. The root is told by
// its missing parent, so a command must have joined the tree before its help is built, or it would
// get the root's page.
std::string helpText(const Command& command) {
  std::string out;
  if (command.parent() == nullptr) {
    out = "usage: " + command.Path() + " <command> [arguments]\n\nCommands:\n";
    out += listing(listed(command, false));
    if (auto groups = listed(command, true); !groups.empty()) {
      out += "\nGroups, each with commands of its own (" + command.Path() + " <group> --help lists them):\n";
      out += listing(groups);
    }
    std::vector<const cli::Flag*> globals;
    for (const cli::Flag& f : command.persistent_flags().all()) globals.push_back(&f);
    if (!globals.empty()) out += "\nFlags every command takes:\n" + cli::FlagTable(globals);
    out += '\n';
    out += kRootClosing;
    return out;
  }
  const std::string path = command.Path();
  if (command.HasSubCommands()) {
    out = "usage: " + path + " <command> [arguments]\n\n" + command.long_help + "\n\nCommands:\n";
    out += listing(listed(command, false));
    if (auto groups = listed(command, true); !groups.empty()) out += listing(groups);
    out += "\n" + path + " <command> --help describes one.\n";
    return out;
  }
  out = "usage: " + command.UseLine() + "\n\n" + command.long_help + "\n";
  std::vector<const cli::Flag*> own;
  for (const cli::Flag* f : command.LocalFlags()) {
    if (!f->hidden()) own.push_back(f);
  }
  if (!own.empty()) out += "\nFlags:\n" + cli::FlagTable(own);
  return out;
}

// A reader that stopped reading holds a line only until the run ends.
Error Cli::out(std::string_view bytes) const { return cli::WriteAll(ctx, stdout_fd, bytes, "standard output"); }
Error Cli::out(std::span<const std::string_view> pieces) const {
  return cli::WriteAll(ctx, stdout_fd, pieces, "standard output");
}

// A failed write to standard error has nowhere better to be told, so its result is dropped and the
// run's own result stands.
void Cli::say(std::string_view bytes) const { (void)cli::WriteAll(ctx, stderr_fd, bytes, "standard error"); }

std::unique_ptr<Command> Cli::group(std::string use, std::string short_help, std::string long_help,
                                    std::vector<std::unique_ptr<Command>> commands) {
  // The empty validator leaves the words to groupRun, which needs them to name an unknown command
  // or to serve help.
  auto g = command(std::move(use), std::move(short_help), std::move(long_help), {},
                   [this](Command& c, Args args) { return groupRun(c, args); });
  g->unknown_flags_ok = true;
  for (auto& c : commands) g->Add(std::move(c));
  return g;
}

std::unique_ptr<Command> Cli::group(std::string_view name, std::vector<std::unique_ptr<Command>> commands) {
  const GroupText* text = groupText(name);
  if (text == nullptr) return group(std::string(name), "", "", std::move(commands));
  return group(std::string(name), std::string(text->short_help), std::string(text->long_help), std::move(commands));
}

// Handles a group that was named without one of its commands. In revocation, the words help, keep
// leave rest with one word; search follows it and keep's help is printed. With help, nosuch no
// word is followed, and the error names the group and "nosuch". Words after a command that was
// reached fail the same way, against that command.
Error Cli::groupRun(Command& command, Args args) {
  const std::string path = command.Path();
  if (args.empty()) return usageError(path + " takes a command: " + path + " --help lists them", "", path + " --help");
  if (args[0] != "help") return unknown(command, args);
  Args rest = args.subspan(1);
  auto [reached, used] = search(command, rest);
  if (used < rest.size()) return unknown(*reached, rest.subspan(used));
  return out(helpText(*reached));
}

std::unique_ptr<Command> Cli::helpCmd() {
  return command("help [<command>]", "print this help, or a command's",
                 "nevrik help <command> and nevrik <command> --help print a command's\n"
                 "help, and nevrik <group> help a group's.",
                 {}, [this](Command& c, Args args) -> Error {
                   // The search starts at the parent, so this command must sit directly under the
                   // root, where root puts it; without a parent this would dereference null.
                   const Command& root = *c.parent();
                   auto [reached, used] = search(root, args);
                   if (used < args.size()) return unknown(*reached, args.subspan(used));
                   return out(helpText(*reached));
                 });
}

std::unique_ptr<Command> Cli::versionCmd() {
  return command("version",
                 "print this client's version, commit, toolchain and platform",
                 "Prints one line: the version this client was built at (a release's, or the\n"
                 "one its source was given when built between releases), the commit it was\n"
                 "built from when the build recorded one, the release of the toolchain that\n"
                 "built it, and the system and architecture it was built for. It reads no\n"
                 "mailbox and no config file.",
                 nargs(0, 0), [this](Command&, Args) { return version(); });
}

// Serves both the version command and the root's --version flag, which run without a resolved
// configuration, so it must not depend on cfg or dir.
Error Cli::version() {
  const std::string own = client::Version();
  return out(cli::line({{"type", "version"},
                        {"version", cli::omit(own)},
                        {"commit", cli::omit(build::kCommit)},
                        {"toolchain", build::kToolchain},
                        {"platform", build::kPlatform}}));
}

std::unique_ptr<Command> Cli::configCmd() {
  return command("config", "print every setting as resolved, and where each came from",
                 "Print a \"config\" line: the config file, the profile, and each setting's value and\n"
                 "where it came from, \"flag\", \"environment\", \"file\" or \"default\". Each comes from the\n"
                 "first of those that says it. The policy this client takes from a restore is the\n"
                 "state file's, and status says the policy in force. Nothing here touches the mailbox.",
                 nargs(0, 0), [this](Command&, Args) -> Error {
                   // cfg is filled by environment ahead of the command; the check keeps a run
                   // without it from reading an empty value.
                   if (!cfg) return Error::New("no configuration was resolved");
                   return out(configLine(*cfg));
                 });
}

std::unique_ptr<Command> Cli::tree() {
  // The top-level commands, then the groups; a group joins the tree with
  // its first command.
  std::vector<std::unique_ptr<Command>> top;
  auto add = [&top](std::vector<std::unique_ptr<Command>> commands) {
    for (auto& c : commands) top.push_back(std::move(c));
  };
  addInitCommands(*this, top);
  top.push_back(sendCmd());
  top.push_back(recvCmd());
  top.push_back(statusCmd());
  top.push_back(configCmd());
  top.push_back(versionCmd());
  top.push_back(inboxCmd());
  top.push_back(heldCmd());
  top.push_back(peerCmd());
  top.push_back(aliasCmd());
  add(sendGroups());
  top.push_back(refusedCmd());
  add(prekeyGroups());
  add(accountGroups());
  top.push_back(agentGroup());
  return root(std::move(top));
}

namespace {

// Commands that work with no config file: revocation publish --record
// (the record names its own server) and agent start.
bool mayRunWithout(const Command& c) {
  // The parent's name is matched too, so that a start or publish in another group does not
  // qualify. publish does so only when --record was on the line, which means the flags must be
  // parsed before this is asked.
  const Command* parent = c.parent();
  if (parent == nullptr) return false;
  if (c.Name() == "start" && parent->Name() == "agent") return true;
  if (c.Name() == "publish" && parent->Name() == "revocation") {
    const cli::Flag* record = c.flags().Find("record");
    return record != nullptr && record->given();
  }
  return false;
}

bool givenOnTheLine(Command& c, std::string_view name) {
  // Tells a flag that was given from one left at its default, which its value alone cannot do. A
  // flag the command does not know counts as not given.
  const cli::Flag* f = c.LookupFlag(name);
  return f != nullptr && f->given();
}

}  // namespace

Error Cli::environment(Command& command) {
  const bool without = mayRunWithout(command);
  // These three must be set before loadConfig, which receives flags and could not otherwise tell a
  // false given on the line from the default.
  flags.noPromptSet = givenOnTheLine(command, "no-prompt");
  flags.unsafeInboxSet = givenOnTheLine(command, "unsafe-inbox-permissions");
  flags.unsafeStateSet = givenOnTheLine(command, "unsafe-state-permissions");
  const bool init = command.Name() == "init" && command.parent() != nullptr && command.parent()->parent() == nullptr;
  Result<Config> loaded = loadConfig(command, flags, init, without, Surroundings::Process());
  if (!loaded.ok()) return loaded.error();
  // Works on loaded, so it must come before the move below. When it fails, cfg, dir and opt stay
  // as they were.
  NEVRIK_TRY(loaded->apply(command));
  cfg = std::move(*loaded);
  dir = cfg->dir;

  opt.Base = cfg->server;
  opt.Layout = cfg->layout;
  // Config::resolve has just checked it, whenever a mailbox directory is
  // set: the library need not walk every place a second time.
  opt.LayoutChecked = !dir.empty();
  opt.ConfigFile = cfg->file;
  opt.RootCAs = cfg->rootCAs;
  opt.Policy = cfg->policy;
  opt.PrekeyLifetime = cfg->lifetime;
  opt.CertificateLifetime = cfg->certLifetime;
  opt.Agent = cfg->agent;
  opt.Passphrase = [this](const std::string& key_file) { return passphrase(key_file); };
  opt.AddToAgent = cfg->addKeys;
  opt.AgentLifetime = cfg->agentLife;
  opt.UnsafeInboxPermissions = cfg->unsafeInbox;
  opt.UnsafeStatePermissions = cfg->unsafeState;
  opt.KeepIdentity = true;
  const std::string socket = cfg->agent.empty() ? "none" : cfg->agent;
  // socket is captured by value because the callback can run after this function has returned. A
  // failed write is dropped, so the notice cannot fail the command that caused it.
  opt.NotAdded = [this, socket](const Error& e) {
    (void)out(cli::line({{"type", "agent_not_added"}, {"socket", socket}, {"detail", e.message()}}));
  };
  return {};
}

bool Cli::makesRequests(const Command& command) const {
  // Compares addresses, not names. The commands are held by unique_ptr, so their addresses stay
  // the same while they are moved into the tree.
  return std::find(requesting.begin(), requesting.end(), &command) != requesting.end();
}

Result<std::unique_ptr<client::Mailbox>> Cli::mailbox() {
  // dir is also empty before environment has run, so a command that skips the hook gets this error
  // and not an open of an empty path.
  if (dir.empty()) return Error::New("no mailbox: no config file names one");
  return client::Open(dir, opt);
}

// Takes the command's result and returns the run's. The notices are printed even after a failure
// but never replace it: err comes first, then the first failed write of a notice, then needsALook,
// and success only when none of these applies.
Error Cli::versions(Error err) {
  if (!opt.Versions) return err;
  const client::Versions& v = *opt.Versions;
  std::string own = v.Own();
  if (own.empty()) own = client::Version();
  bool mark = false;
  Error wrote;
  auto say_line = [&](const std::string& line) {
    if (Error e = out(line); !e.ok() && wrote.ok()) wrote = e;
  };
  if (std::optional<client::Versions::DeprecationSeen> d = v.Deprecation()) {
    say_line(cli::line({{"type", "deprecated"},
                        {"version", own},
                        {"deprecated_at", FormatUTC(d->at)},
                        {"detail", client::DeprecationWords(own, d->at)}}));
    // A deprecation marks the run only when it is due, a sunset always and an upgrade never. A
    // successful command with nothing but an upgrade notice therefore still ends without an error.
    mark = mark || d->due;
  }
  if (std::optional<Time> t = v.Sunset()) {
    say_line(cli::line({{"type", "sunset"},
                        {"version", own},
                        {"sunset_at", FormatUTC(*t)},
                        {"detail", client::SunsetWords(own, *t)}}));
    mark = true;
  }
  if (std::optional<std::string> latest = v.Upgrade()) {
    say_line(cli::line({{"type", "upgrade_available"},
                        {"version", own},
                        {"latest", *latest},
                        {"detail", client::UpgradeWords(*latest, own)}}));
  }
  if (!err.ok()) return err;
  if (!wrote.ok()) return wrote;
  if (mark) return needsALook();
  return {};
}

std::unique_ptr<Command> Cli::root(std::vector<std::unique_ptr<Command>> commands) {
  commands.push_back(helpCmd());
  auto root = group("nevrik", "", "", std::move(commands));
  auto show_version = std::make_shared<bool>(false);
  root->flags().Bool("version", show_version.get(), false, "print this client's version, as nevrik version does");
  root->keep.push_back(show_version);
  // Replaces the run function that group set and falls back to the same groupRun. --version counts
  // only with no words left over; with one, the word is treated as a command of the root.
  root->run = [this, show_version](Command& c, Args args) -> Error {
    if (*show_version && args.empty()) return version();
    return groupRun(c, args);
  };
  // Every failure reaches report; the parser's own words become usage errors.
  root->flag_error = [](Command& c, const Error& e) { return wrong(c, e.message()); };
  root->help = [this](Command& c) { return out(helpText(c)); };
  return root;
}

Error runWith(const Context& ctx, std::vector<std::string> args, int in, int out, int err, client::Options opt,
              const Extend& extend) {
  const int err_fd = err;
  // Takes only the descriptor and writes without a context, since it is set before the Cli exists
  // and then moves into it with opt.
  opt.Waiting = [err_fd] {
    (void)cli::WriteAll(err_fd,
                        cli::line({{"type", "waiting"},
                                   {"reason", "lock"},
                                   {"detail",
                                    "waiting for this mailbox's lock: another command of this mailbox is running, "
                                    "and a mailbox's commands write its files one at a time"}}),
                        "standard error");
  };
  // Without this object versions would return at once and print no notices.
  if (!opt.Versions) opt.Versions = std::make_shared<client::Versions>();
  // Ends (waiting for its thread) when the run does, after the tree and
  // the run's state, which it never touches.
  std::optional<http::CurlWarmUp> warm;
  auto [child, cancel] = WithCancel(ctx);
  // Shared because two places can end the run: the interrupt callback given to the Cli, which
  // passes its cause, and the last step here, which passes none.
  auto stop = std::make_shared<Canceler>(std::move(cancel));
  // Ctrl-C typed at a prompt in raw mode is the SIGINT the terminal did
  // not send: the run ends with the same words as on the signal.
  Cli c(child, [stop] { (*stop)(WithWords(cli::ErrInterrupted, "SIGINT")); }, std::move(opt), in, out, err);
  // Declared after c because the tree's functions hold pointers to c: locals are destroyed in
  // reverse order, so the tree goes first.
  std::unique_ptr<Command> root = c.tree();
  c.flags.add(*root);
  if (extend) extend(c, *root);
  // Groups, help and version need no configuration.
  root->persistent_pre_run = [&c, &warm](Command& found, Args) -> Error {
    if (found.HasSubCommands() || found.Name() == "help") return {};
    if (found.Name() == "version" && found.parent() != nullptr && found.parent()->parent() == nullptr) return {};
    // Before the config file, so that all the command's local work
    // overlaps it; a run given its own HTTP client makes no libcurl request.
    if (!c.opt.HTTPClient && c.makesRequests(found)) warm.emplace();
    return c.environment(found);
  };
  Error e = cli::Execute(*root, args, [&c](std::string_view words) { c.say(words); });
  // Must come before the cancel below, since the notices are written under the run's context.
  e = c.versions(std::move(e));
  (*stop)();
  return e;
}

}  // namespace nevrik::cmd
