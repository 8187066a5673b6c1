// The config file of one profile: where it is, reading it strictly, and the
// commented template that `nevrik init` writes for a profile without one.
//
//   FileConfig file;
//   if (Error e = readConfig(path, &file); !e.ok()) return e;   // a ConfigError
//
// Reading is strict: every key known and matched exactly (case included),
// no empty text, each value of its type; the first fault is reported, in
// the program's words, naming the file and the key.  Every failure of this
// layer is a ConfigError (printed as the "config_error" line, exit status 2).
#ifndef NEVRIK_CMD_NEVRIK_CONFIG_H_
#define NEVRIK_CMD_NEVRIK_CONFIG_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nevrik::cmd {

// A configuration failure: the config file it concerns and the setting's
// key (each empty when none), and the whole message.  A cause, when given,
// stays reachable (a SystemError's errno, say) but adds no words.
class ConfigError final : public ErrorValue {
 public:
  ConfigError(std::string file_, std::string key_, std::string msg_, Error cause_ = {})
      : file(std::move(file_)), key(std::move(key_)), msg(std::move(msg_)), cause(std::move(cause_)) {}
  std::string Message() const override { return msg; }
  std::vector<Error> Causes() const override;

  const std::string file;
  const std::string key;
  const std::string msg;
  const Error cause;
};
Error configError(std::string file, std::string key, std::string msg, Error cause = {});

// The config file as decoded, in the order of its keys.  A text is empty
// when the file does not set it; a boolean is absent, true or false, so an
// absent key leaves the next source to decide.
struct FileConfig {
  std::string baseDir;
  std::string mailDir;
  std::string identityFile;
  std::string rotatingKeysDir;
  std::string inboxDir;
  std::string server;
  std::string caFile;
  std::string prekeyLifetime;
  std::string certificateLifetime;
  std::string agent;
  std::string askpass;
  std::optional<bool> noPrompt;
  std::string addKeysToAgent;
  std::optional<bool> unsafeInboxPermissions;
  std::optional<bool> unsafeStatePermissions;
  struct Policy {
    std::string unknown;
    std::string admit;
  } policy;
  struct Recv {
    std::string wait;
    std::string drainTime;
    std::optional<bool> headers;
    std::optional<std::vector<std::string>> exec;  // the program, then its arguments
    std::string execTimeout;
  } recv;
  struct Inbox {
    struct Headers {
      std::optional<bool> headers;
    } list, show;
  } inbox;
};

// One key of FileConfig, as the file writes it ("policy.unknown").
enum class FieldKind { kTable, kText, kBool, kTextList };
struct ConfigField {
  std::string_view key;
  FieldKind kind;
};
// Every key, in FileConfig's order: a table before the keys in it.
std::span<const ConfigField> configFields();

// The keys a file defines, joined by points, in the file's order (a table
// before the keys in it; below a table this client does not read, only
// the table), and those the decoder placed in a FileConfig.
struct ConfigKeys {
  std::vector<std::string> defined;
  std::vector<std::string> placed;

  bool Defines(std::string_view key) const;
};

// Decodes text, the content of the config file `path`, into *out: TOML,
// then each known key in FileConfig's order (a value of another type fails
// with its line and column), then the first key left unplaced in the file's
// order (unknownKey), then checkKeys.  A TOML error gets advice on single
// quotes when the text holds a backslash anywhere.
Error parseConfig(const std::string& path, std::string_view text, FileConfig* out);

// Opens path once, checks the open file (mode & 022, then its owner: the
// real user or root), and decodes what that same descriptor reads.  A file
// that cannot be opened is a ConfigError whose cause is the SystemError, so
// a caller tells a missing file by IsErrno(err, ENOENT).
Error readConfig(const std::string& path, FileConfig* out);

// An empty text that the file sets, the first in FileConfig's order; then
// the first key the file defines, in its order, that is not one of
// configFields().
Error checkKeys(const std::string& path, const FileConfig& file, const ConfigKeys& keys);

// The error for a key this client does not read, naming the new key when
// it is a former one.
Error unknownKey(const std::string& path, const std::string& key);

// Letters, digits, "-" and "_", at least one.
bool isProfileName(std::string_view name);
// ConfigError with key "profile" for a name that is none.
Error checkProfile(std::string_view name);
inline constexpr std::string_view kDefaultProfile = "default";

// $HOME, which must be an absolute path.
Result<std::string> homeDir();
// $XDG_CONFIG_HOME/nevrik when that is absolute, else <home>/.config/nevrik.
Result<std::string> configDir();
// <config directory>/<profile>.toml
Result<std::string> profileFile(std::string_view profile);

// A TOML string of text that reads back as text: a literal string between
// apostrophes for a text with a backslash and nothing a literal string
// cannot hold (an apostrophe, U+0000..U+001F, U+007F, bytes that are not
// UTF-8); otherwise a basic string with JSON's escapes, "<", ">" and "&" as
// \u003c, \u003e and \u0026, and DEL as \u007f.
std::string tomlString(std::string_view text);

// What the template is made from: the values of the global flags ("" when
// not given), the places it is written from, and the file it is for.
struct TemplateInput {
  std::string file;  // the profile's file, named by a refusal
  std::string profile;
  // Flags.
  std::string baseDir, mailDir, identityFile, rotatingKeysDir, inbox, server, caFile, prekeyLifetime,
      certLifetime;
  // Where a relative flag value is made absolute from.
  std::string cwd;
  // $XDG_DATA_HOME and $XDG_STATE_HOME; used only when absolute.
  std::string xdgDataHome, xdgStateHome;
  // The server URL the commented line shows.
  std::string defaultServer;
};

// The commented template of a profile.  A value that is not UTF-8 is
// refused (a ConfigError with the file and the setting's key), since the
// file could not hold it as it is.
Result<std::string> templateFor(const TemplateInput& in);

// What chooses the config file of a run.
struct ConfigChoice {
  std::string configFlag{};   // --config; "" when not given
  std::string profileFlag{};  // --profile; "" when not given
  std::string envConfig{};    // $NEVRIK_CONFIG
  std::string envProfile{};   // $NEVRIK_PROFILE
  std::string cwd{};          // a named file is made absolute from here
  bool init = false;                    // the command is the top-level init
  bool mayRunWithout = false;           // the command may run without a config file
  bool baseAndMailGiven = false;        // --base-dir and --mail-dir were both given
};

struct FoundConfig {
  std::string file;     // absolute; "" when the run goes on without a file
  std::string profile;  // "" when a file was named
  FileConfig values;
  // For init on a profile without a file: the template that stands in for
  // the file, to be written by writeConfigFile once every setting resolved.
  std::optional<std::string> pending;
};

// Finds and reads the run's config file: the file --config names, else
// (without --profile) the one $NEVRIK_CONFIG names, else the profile's file
// (--profile, $NEVRIK_PROFILE or "default") in configDir().  Both flags
// given is the caller's usage error, checked before.  `tmpl` gives the
// template's flags and places; its file and profile are filled here.
Result<FoundConfig> findConfig(const ConfigChoice& choice, TemplateInput tmpl);

// Writes text as path's whole content, or not at all: the directory (and
// its parents) made 0700, a temporary ".tmp-" file 0600 beside path,
// written and flushed to disk, renamed onto path, and the directory
// flushed.  On failure the temporary is removed.
Error writeConfigFile(const std::string& path, std::string_view text);

// Go's filepath.Clean and Join, which the file's places are written with.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_CONFIG_H_
