// The settings of a run: the global flags, and each setting resolved from
// the first of its sources that gives it (the command-line flag, the
// NEVRIK_ variable, the config file, the built-in default), checked, and
// recorded with where it came from for `nevrik config`.
//
//   Globals g;  g.add(root);                       // every command takes them
//   Result<Config> cfg = loadConfig(command, g, init, mayRunWithout);
//   if (!cfg.ok()) return cfg.error();             // a ConfigError, mostly
//   NEVRIK_TRY(cfg->apply(command));               // [recv] wait = ... as --wait
//
// A path from a flag or a variable is read from the current directory, one
// from the config file from the file's directory.  Resolution stops at the
// first failure, and nothing is written before every setting resolved.
#ifndef NEVRIK_CMD_NEVRIK_SETTINGS_H_
#define NEVRIK_CMD_NEVRIK_SETTINGS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/command.h"
#include "client/layout.h"
#include "client/mailbox.h"
#include "cmd/nevrik/config.h"
#include "json/record.h"

namespace nevrik::cmd {

// What the global flags write into.  An empty text is a flag not given;
// the three "set" bits say whether each boolean flag was given at all, so
// that --no-prompt=false beats the variable and the file.
struct Globals {
  std::string config, profile, baseDir, mailDir, identityFile, rotatingKeysDir, inbox, server, caFile,
      prekeyLifetime, certLifetime, agent, askpass, addKeysToAgent;
  bool noPrompt = false, unsafeInbox = false, unsafeState = false;
  bool noPromptSet = false, unsafeInboxSet = false, unsafeStateSet = false;

  // Registers the 17 flags on root as persistent flags, in their order.
  void add(cli::Command& root);
};

// One recorded setting: its value as resolved and its source, "flag",
// "environment", "file" or "default".
struct Setting {
  std::string Value;
  std::string From;

  friend bool operator==(const Setting&, const Setting&) = default;
  static constexpr auto JSONFields() {
    return json::Fields(json::Member("value", &Setting::Value), json::Member("from", &Setting::From));
  }
};

// Where a run's relative paths start, and what the environment holds.
// Resolution reads nothing else of the process.
struct Surroundings {
  std::string cwd;  // absolute; "" when the current directory is unknown
  // A variable's value; "" when unset.
  std::function<std::string(std::string_view name)> getenv;

  // The process's own: its current directory and environment.
  static Surroundings Process();
  std::string env(std::string_view name) const { return getenv ? getenv(name) : std::string(); }
};

// The resolved settings of a run.
struct Config {
  std::string file;     // the config file read, absolute; "" none
  std::string profile;  // "" when a file was named
  std::string dir;      // the base directory, absolute; "" when the command runs without one
  client::Layout layout;  // all four places absolute when dir is set
  std::string server;     // the server's base URL, as given
  std::optional<std::string> rootCAs;  // the CA file's certificates as PEM; none: the system's roots
  Duration lifetime{0};      // prekey lifetime; 0 leaves the library's 8 days
  Duration certLifetime{0};  // 0: the longest the server takes
  std::string agent;         // agent socket; "" none
  std::string askpass;       // program; "" none
  bool noPrompt = false, addKeys = false, unsafeInbox = false, unsafeState = false;
  Duration agentLife{0};  // how long an added key stays; 0 no limit
  client::Policy policy;
  std::optional<std::vector<std::string>> exec;  // [recv] exec
  // Per command path ("recv", "inbox list"): flag name -> the file's text.
  std::map<std::string, std::map<std::string, std::string>> flagged;
  std::map<std::string, Setting> values;

  // Every field, in the settings' order; `base` is where the file's
  // relative paths start (the current directory when no file was read).
  Error resolve(const Globals& g, const FileConfig& f, const std::string& base, bool mayRunWithout,
                const Surroundings& s);
  // agent, askpass, no-prompt and add-keys-to-agent (called by resolve).
  Error resolveIdentityKey(const Globals& g, const FileConfig& f, const std::string& base, const Surroundings& s);
  // Sets the command's own flags that the command line left unset from the
  // file's section for it, as if they had been given.
  Error apply(cli::Command& command) const;
};

// A path setting's text read as a path: "~" and "~/..." from $HOME,
// absolute texts cleaned, others joined to base and cleaned.
Result<std::string> expand(std::string_view text, std::string_view base, const Surroundings& s);

// An agent text read as ssh_config's IdentityAgent: "none", "SSH_AUTH_SOCK",
// "$VAR" (unset: none), else a path.  "" is no agent.
Result<std::string> agentSocket(std::string_view text, std::string_view base, const Surroundings& s);
// $XDG_RUNTIME_DIR/nevrik/agent.sock, else nevrik/agent.sock in the cache
// directory, each only when absolute; "" none.
std::string defaultAgent(const Surroundings& s);

// The whole configuration of a run: the config file found and read (or
// the template standing in for it, for init), every setting resolved, and
// for init the template written last.  Both --config and --profile is the
// command's usage error.
Result<Config> loadConfig(const cli::Command& command, const Globals& g, bool init, bool mayRunWithout,
                          const Surroundings& s);

// The "config" line of a resolved configuration, with its line feed.
std::string configLine(const Config& cfg);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_SETTINGS_H_
