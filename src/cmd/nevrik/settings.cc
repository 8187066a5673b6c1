/*
 * Binds the program's global flags and turns them, the environment and the config file's values
 * into one checked Config. loadConfig drives it: it finds the file, sets cfg.file, which the error
 * messages use, then calls resolve, which writes straight into the Config's members and hands the
 * identity key's settings to resolveIdentityKey. Text settings with several sources go through
 * pick, which keeps the source and the starting directory with the text, so a relative path is
 * expanded against the right place. Values meant for a command's own flags are parked in flagged
 * until apply, which must run after the command line is parsed, because it skips flags already
 * given.
 */
#include "cmd/nevrik/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "base/timefmt.h"
#include "cli/duration.h"
#include "cli/flags.h"
#include "cli/line.h"
#include "client/cafile.h"
#include "client/transport.h"
#include "cmd/nevrik/commands.h"
#include "json/writer.h"

namespace nevrik::cmd {

// Every text flag defaults to the empty string, which pick takes as "not given". The flags hold
// pointers into this object, so it must stay where it is until the command line has been parsed.
void Globals::add(cli::Command& root) {
  cli::FlagSet& f = root.persistent_flags();
  f.Text("config", &config, "", "read this config `file`: $NEVRIK_CONFIG, or --profile's");
  f.Text("profile", &profile, "",
         "read this `profile`'s config file, in the config directory: $NEVRIK_PROFILE, or default");
  f.Text("base-dir", &baseDir, "", "the `directory` of the mailbox's state, and the default of each path below");
  f.Text("mail-dir", &mailDir, "", "the `directory` of inbox/, held/, refused/ and sent/");
  f.Text("identity-file", &identityFile, "", "the identity key `file`: <base-dir>/identity");
  f.Text("rotating-keys-dir", &rotatingKeysDir, "",
         "the `directory` of prekeys/, work/ and tls-ticket, never to be backed up: <base-dir>/keys");
  f.Text("inbox-dir", &inbox, "", "the `directory` of inbox/, apart from the rest of the mail: <mail-dir>/inbox");
  // The help takes its URL from the same constant that resolve falls back to, so the two cannot
  // drift apart.
  f.Text("server", &server, "", "the server's `URL`: $NEVRIK_SERVER_URL, or " + std::string(client::kDefaultBase));
  f.Text("ca-file", &caFile, "",
         "trust only the certificates in this PEM `file` for the server's TLS certificate, in place of the "
         "system's CAs: $NEVRIK_CA_FILE");
  f.Text("prekey-lifetime", &prekeyLifetime, "",
         "how long each new prekey is valid for: a `time`, as nevrik prekey lifetime --help says");
  // The limits in this text are those that resolve checks in seconds; change both together.
  f.Text("certificate-lifetime", &certLifetime, "",
         "how long each certificate this mailbox makes runs, valid before less valid after: a `time` above 7d1h "
         "and at most 45d1h, as in 30d: $NEVRIK_CERTIFICATE_LIFETIME, or the longest its server takes");
  f.Text("agent", &agent, "",
         "the `socket` of the ssh-agent that holds the identity's key, read as ssh_config's IdentityAgent (a "
         "path, $VAR, SSH_AUTH_SOCK or none): $NEVRIK_AGENT, or $XDG_RUNTIME_DIR/nevrik/agent.sock, or "
         "nevrik/agent.sock in the user's cache directory, and none on Windows");
  f.Text("askpass", &askpass, "",
         "a `program` that prints the identity key's passphrase, as ssh's SSH_ASKPASS: $NEVRIK_ASKPASS");
  f.Bool("no-prompt", &noPrompt, false,
         "never ask for the identity key's passphrase at a terminal: $NEVRIK_NO_PROMPT");
  f.Bool("unsafe-inbox-permissions", &unsafeInbox, false,
         "read inbox-dir and held/ where others can write them, and the messages they keep where others can "
         "reach them, though whoever can write there can put in a message that reads as delivered: "
         "$NEVRIK_UNSAFE_INBOX_PERMISSIONS");
  f.Bool("unsafe-state-permissions", &unsafeState, false,
         "open state, gate, partial and the lists where others can reach them or another user owns them; never "
         "a private key: $NEVRIK_UNSAFE_STATE_PERMISSIONS");
  f.Text("add-keys-to-agent", &addKeysToAgent, "",
         "once a passphrase unlocks the identity's key, add it to the agent: no, yes, or the `time` it stays, as "
         "ssh_config's AddKeysToAgent: $NEVRIK_ADD_KEYS_TO_AGENT");
}

Surroundings Surroundings::Process() {
  Surroundings s;
  // getcwd's own buffer has no length limit; a directory that was removed
  // or cannot be reached leaves cwd empty, and only a relative path fails.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    // Linux can return a path that starts with "(unreachable)" for a directory outside the
    // process's root. Such a text would be no base for a relative path, so anything without a
    // leading slash is dropped.
    if (cwd[0] == '/') s.cwd = cwd;
    // With a null buffer getcwd allocates the result itself, and the caller owns it whether or not
    // the text was used.
    std::free(cwd);
  }
  // The name is copied into a std::string because a string_view need not end in the null byte that
  // getenv needs. An unset variable and an empty one both come back as "", so callers cannot tell
  // them apart.
  s.getenv = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
  return s;
}

namespace {

// These words are recorded as a setting's source, and given() compares against kDefault. They view
// string literals, so a Picked can keep one without owning it.
constexpr std::string_view kFlag = "flag", kEnvironment = "environment", kFile = "file", kDefault = "default";

// The text a setting takes and where it came from: the flag when given,
// the variable when set and not empty, the file's value; none otherwise.
struct Picked {
  std::string text;
  std::string_view from = kDefault;
  std::string base;  // where a relative path in text starts
  // True exactly when pick found a text that is not empty, so callers test this before they use
  // text or base.
  bool given() const { return from != kDefault; }
};

// Takes the first source with a non-empty text. An empty var means the setting has no variable,
// and an empty flag such as --server "" falls through to the next source. With the file in
// /etc/nevrik and the current directory /tmp, "keys" from the file starts at /etc/nevrik, but
// "keys" from a flag or variable starts at /tmp.
Picked pick(std::string_view flag, std::string_view var, std::string_view file, const std::string& fileBase,
            const Surroundings& s) {
  if (!flag.empty()) return {std::string(flag), kFlag, s.cwd};
  if (!var.empty()) {
    if (std::string v = s.env(var); !v.empty()) return {std::move(v), kEnvironment, s.cwd};
  }
  if (!file.empty()) return {std::string(file), kFile, fileBase};
  return {};
}

// "%s, and %.40q is not": the rule, then the text as written.
std::string isNot(std::string_view rule, std::string_view text) {
  // For the rule "$X is true or false" and the text maybe, this gives: $X is true or false, and
  // "maybe" is not. The limit of 40 keeps a long value from swamping the message.
  return std::string(rule) + ", and " + QuotePrefix(text, 40) + " is not";
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Tries the home directory first, then absolute texts, then relative ones, so an unknown current
// directory matters only for the last kind. With HOME=/home/u and base /srv, "~/mail" becomes
// /home/u/mail and "mail" becomes /srv/mail.
Result<std::string> expand(std::string_view text, std::string_view base, const Surroundings& s) {
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    std::string home = s.env("HOME");
    if (home.empty()) {
      return Error::New(std::string(text) + " names the home directory, and there is none: $HOME is not set");
    }
    if (home.front() != '/') return Error::New("the home directory is not an absolute path: " + home);
    // The size test covers a bare "~": it has one character, and substr(2) on it would throw.
    return joinPath(home, text.size() > 2 ? text.substr(2) : std::string_view());
  }
  // "~" alone and "~/" were handled above, so what arrives here is a form such as "~bob/mail". It
  // is refused rather than taken as a relative name.
  if (text.starts_with("~")) return Error::New(std::string(text) + ": only ~/ is read, for this user's home directory");
  if (text.starts_with("/")) return cleanPath(text);
  // Surroundings leaves cwd empty when the current directory is unknown, and that empty base ends
  // up here.
  if (!base.starts_with("/")) {
    return Error::New(std::string(text) + " is a relative path, and the current directory is unknown");
  }
  return joinPath(base, text);
}

// A relative XDG value is passed over as if it were unset. With only HOME=/home/u set, the result
// is /home/u/.cache/nevrik/agent.sock. Nothing here looks at whether a socket exists at that path.
std::string defaultAgent(const Surroundings& s) {
  if (std::string run = s.env("XDG_RUNTIME_DIR"); run.starts_with("/")) return joinPath(run, "nevrik/agent.sock");
  std::string cache = s.env("XDG_CACHE_HOME");
  if (!cache.starts_with("/")) {
    std::string home = s.env("HOME");
    if (!home.starts_with("/")) return "";
    cache = joinPath(home, ".cache");
  }
  return joinPath(cache, "nevrik/agent.sock");
}

// The keywords are matched before the text is read as a path, so a socket file really called none
// has to be written as "./none".
Result<std::string> agentSocket(std::string_view text, std::string_view base, const Surroundings& s) {
  if (text.empty() || text == "none") return std::string();
  if (text == "SSH_AUTH_SOCK") return s.env("SSH_AUTH_SOCK");
  // All that follows the dollar sign is the variable's name: "$HOME/a.sock" asks for a variable
  // called "HOME/a.sock". The value found is returned as it stands, without going through expand.
  if (text.starts_with("$")) return s.env(text.substr(1));
  return expand(text, base, s);
}

// Needs file to be set already, since each failure made here names it. A failure returns at once
// and leaves the members half filled, so the object must not be used after an error; loadConfig
// drops it.
Error Config::resolve(const Globals& g, const FileConfig& f, const std::string& base, bool mayRunWithout,
                      const Surroundings& s) {
  auto fail = [&](std::string key, std::string msg, Error cause = {}) {
    return configError(file, std::move(key), std::move(msg), std::move(cause));
  };
  // The map is ordered by key, so the recorded settings come out sorted by name and not in the
  // order resolved here.
  auto record = [&](std::string key, std::string value, std::string_view from) {
    values[std::move(key)] = Setting{std::move(value), std::string(from)};
  };

  // The five places, only for a command that has a mailbox.
  Picked baseDir = pick(g.baseDir, "", f.baseDir, base, s);
  // A command that may run without a mailbox skips this block unless base-dir is given. dir and
  // layout then stay empty, even if mail-dir or another place was set.
  if (baseDir.given() || !mayRunWithout) {
    struct Place {
      std::string_view key;
      std::string_view flag;
      std::string_view file;
      std::string* to;
      std::string_view below;  // the default: this under `parent`; "" required
      const std::string* parent;
    };
    // The table below points into these strings and dir. Each is filled by its own row and then
    // read as the parent of later rows.
    std::string mail, identity, keys, inboxDir;
    // The order matters: a parent's row must come before the rows that default to a place under
    // it. With base-dir /srv/n and mail-dir /srv/m, the defaults are /srv/n/identity, /srv/n/keys
    // and /srv/m/inbox.
    const Place places[] = {
        {"base-dir", g.baseDir, f.baseDir, &dir, "", nullptr},
        {"mail-dir", g.mailDir, f.mailDir, &mail, "", nullptr},
        {"identity-file", g.identityFile, f.identityFile, &identity, "identity", &dir},
        {"rotating-keys-dir", g.rotatingKeysDir, f.rotatingKeysDir, &keys, "keys", &dir},
        {"inbox-dir", g.inbox, f.inboxDir, &inboxDir, "inbox", &mail},
    };
    for (const Place& p : places) {
      std::string key(p.key);
      Picked got = pick(p.flag, "", p.file, base, s);
      if (!got.given()) {
        // This return also protects the join below, because the rows without a default are the
        // ones whose parent is null.
        if (p.below.empty()) {
          return fail(key, key + " is required, by --" + key +
                               " or in the config file: where a mailbox's files go is never left to be guessed");
        }
        // Built from resolved places, so not expanded again.
        *p.to = joinPath(*p.parent, p.below);
      } else {
        Result<std::string> path = expand(got.text, got.base, s);
        if (!path.ok()) return fail(key, key + ": " + path.error().message(), path.error());
        *p.to = std::move(*path);
      }
      record(key, *p.to, got.from);
    }
    layout = client::Layout{mail, identity, keys, inboxDir};
    // The places are checked as a set, once all of them are known.
    if (Error e = client::CheckLayout(dir, layout); !e.ok()) {
      // A LayoutFault goes back unwrapped, so the caller still gets that type. Other errors are
      // wrapped with an empty key, since no single setting is to blame.
      if (As<client::LayoutFault>(e) != nullptr) return e;
      return fail("", e.message(), e);
    }
  }

  Picked url = pick(g.server, "NEVRIK_SERVER_URL", f.server, base, s);
  // The built-in address goes through the same check as a given one.
  server = url.given() ? url.text : std::string(client::kDefaultBase);
  if (Error e = client::CheckServerURL(server); !e.ok()) return fail("server", e.message(), e);
  record("server", server, url.from);

  // Without a CA file nothing is recorded and rootCAs stays unset, which means the system's roots.
  // A given file is read here, so one that cannot be read stops the run during resolution.
  if (Picked ca = pick(g.caFile, "NEVRIK_CA_FILE", f.caFile, base, s); ca.given()) {
    Result<std::string> path = expand(ca.text, ca.base, s);
    if (!path.ok()) return fail("ca-file", "ca-file: " + path.error().message(), path.error());
    Result<client::CAFile> roots = client::ReadCAFile(*path);
    if (!roots.ok()) return fail("ca-file", "ca-file: " + roots.error().message(), roots.error());
    // The contents are kept, not the path, so a later change to the file does not affect this run.
    rootCAs = std::move(roots->pem);
    record("ca-file", *path, ca.from);
  }

  // When nothing is given, lifetime stays 0, which leaves the library's own 8 days in force; "8d"
  // is recorded only to report that. The two must agree.
  if (Picked life = pick(g.prekeyLifetime, "", f.prekeyLifetime, base, s); !life.given()) {
    record("prekey-lifetime", "8d", kDefault);
  } else {
    Result<Duration> d = cli::parseTime(life.text);
    if (!d.ok()) return fail("prekey-lifetime", "prekey-lifetime: " + d.error().message(), d.error());
    // Both ends are allowed: exactly 6h and exactly 8d (192 hours) pass.
    if (*d < std::chrono::hours(6) || *d > std::chrono::hours(8 * 24)) {
      return fail("prekey-lifetime", "a prekey lifetime is from 6h to 8d, and " + life.text + " is not");
    }
    lifetime = *d;
    record("prekey-lifetime", cli::formatTime(*d), life.from);
  }

  if (Picked life = pick(g.certLifetime, "NEVRIK_CERTIFICATE_LIFETIME", f.certificateLifetime, base, s);
      life.given()) {
    Result<Duration> d = cli::parseTime(life.text);
    if (!d.ok()) return fail("certificate-lifetime", "certificate-lifetime: " + d.error().message(), d.error());
    // 608400 is 7 * 86400 + 3600 and is itself refused; 3891600 is 45 * 86400 + 3600 and is
    // accepted. So 7d (604800 seconds) fails and 30d (2592000 seconds) passes. When the setting is
    // not given, certLifetime stays 0 and nothing is recorded.
    if (*d <= std::chrono::seconds(608400) || *d > std::chrono::seconds(3891600)) {
      return fail("certificate-lifetime",
                  isNot("a certificate lifetime is more than 7 days and an hour (the 7 days a message may wait, "
                        "and the hour a certificate begins early) and at most 45 days and an hour, in whole "
                        "seconds",
                        life.text));
    }
    certLifetime = *d;
    record("certificate-lifetime", cli::formatTime(*d), life.from);
  }

  // A boolean: the flag when given at all, a variable that reads as one,
  // the file's, else false.
  auto boolean = [&](std::string key, bool flagSet, bool flagValue, std::string_view var,
                     const std::optional<bool>& fileValue, bool* to) -> Error {
    std::string_view from = kDefault;
    *to = false;
    // The test is whether the flag was given, not its value, so an explicit false still beats a
    // variable that says true.
    if (flagSet) {
      *to = flagValue;
      from = kFlag;
    } else if (std::string v = s.env(var); !v.empty()) {
      // A variable that does not read as a boolean is an error; it does not fall through to the
      // file's value.
      if (!cli::ParseBool(v, to)) return fail(key, isNot("$" + std::string(var) + " is true or false", v));
      from = kEnvironment;
    } else if (fileValue) {
      *to = *fileValue;
      from = kFile;
    }
    record(std::move(key), boolText(*to), from);
    return {};
  };
  NEVRIK_TRY(boolean("unsafe-inbox-permissions", g.unsafeInboxSet, g.unsafeInbox, "NEVRIK_UNSAFE_INBOX_PERMISSIONS",
                     f.unsafeInboxPermissions, &unsafeInbox));
  NEVRIK_TRY(boolean("unsafe-state-permissions", g.unsafeStateSet, g.unsafeState, "NEVRIK_UNSAFE_STATE_PERMISSIONS",
                     f.unsafeStatePermissions, &unsafeState));

  // Its failures already carry the file and key, so they are passed on as they are, and it records
  // into the same values map.
  NEVRIK_TRY(resolveIdentityKey(g, f, base, s));

  // [policy]: values as written, matched exactly.
  auto policyValue = [&](std::string key, const std::string& value, std::string_view a, std::string_view b,
                         std::string* to) -> Error {
    // An empty value leaves the policy's own default in place and records nothing.
    if (value.empty()) return {};
    if (value != a && value != b) {
      return fail(key, key + " is " + Quote(a) + " or " + Quote(b) + ", and " + QuotePrefix(value, 40) + " is not");
    }
    *to = value;
    record(std::move(key), value, kFile);
    return {};
  };
  NEVRIK_TRY(policyValue("policy.unknown", f.policy.unknown, "held", "inbox", &policy.Unknown));
  // The file's "admit" is stored in the policy member called Server; the two names differ.
  NEVRIK_TRY(policyValue("policy.admit", f.policy.admit, "all", "allowed", &policy.Server));

  // The values the file gives recv, inbox list and inbox show, kept for
  // apply under the command's path and the flag's name.
  auto keep = [&](std::string command, std::string flag, std::string text) {
    // Two spellings are needed. For "inbox list" and "headers" the recorded key is
    // "inbox.list.headers", while flagged keeps "inbox list" with its blank, because apply looks
    // it up by the command's path.
    std::string key = command + "." + flag;
    for (char& ch : key) {
      if (ch == ' ') ch = '.';
    }
    // text is copied here because the next statement moves it.
    record(std::move(key), text, kFile);
    flagged[std::move(command)][std::move(flag)] = std::move(text);
  };
  // Only checks the text; the flag parses it again when apply sets it. An unreadable duration and
  // one of zero or less get the same message.
  auto aboveZero = [&](std::string key, const std::string& text, std::string_view example) -> Error {
    Result<Duration> d = ParseDuration(text);
    if (d.ok() && *d > Duration::zero()) return {};
    return fail(key, isNot(key + " takes a duration above zero, such as " + std::string(example), text));
  };
  // Unlike the two durations below, wait may be zero: anything ParseDuration reads is kept.
  if (!f.recv.wait.empty()) {
    if (Result<Duration> d = ParseDuration(f.recv.wait); !d.ok()) {
      return fail("recv.wait", "recv.wait: " + d.error().message(), d.error());
    }
    keep("recv", "wait", f.recv.wait);
  }
  if (!f.recv.drainTime.empty()) {
    NEVRIK_TRY(aboveZero("recv.drain-time", f.recv.drainTime, "15m"));
    keep("recv", "drain-time", f.recv.drainTime);
  }
  if (f.recv.exec) {
    // An absent exec is skipped by the test above, but an empty list is an error. The emptiness
    // test must come first, since front() on an empty vector is undefined.
    if (f.recv.exec->empty() || f.recv.exec->front().empty()) {
      return fail("recv.exec",
                  "recv.exec names a program, then its arguments, such as [\"/usr/local/bin/notify\", \"--quiet\"]");
    }
    // exec is kept as a list in its own member rather than in flagged, so apply never sees it.
    exec = f.recv.exec;
    // Recorded as JSON text so that the boundaries between arguments stay visible, even where an
    // argument contains blanks.
    json::Writer w(json::Style::kRecord);
    w.Write(*f.recv.exec);
    record("recv.exec", w.Take(), kFile);
  }
  if (!f.recv.execTimeout.empty()) {
    NEVRIK_TRY(aboveZero("recv.exec-timeout", f.recv.execTimeout, "5m"));
    // Checked after the value itself, so a malformed timeout is reported before a missing exec.
    if (!f.recv.exec) return fail("recv.exec-timeout", "recv.exec-timeout goes with recv.exec");
    keep("recv", "exec-timeout", f.recv.execTimeout);
  }
  // These are optional booleans, so an explicit false is kept too and reaches the flag as "false".
  if (f.recv.headers) keep("recv", "headers", boolText(*f.recv.headers));
  if (f.inbox.list.headers) keep("inbox list", "headers", boolText(*f.inbox.list.headers));
  if (f.inbox.show.headers) keep("inbox show", "headers", boolText(*f.inbox.show.headers));
  return {};
}

Error Config::resolveIdentityKey(const Globals& g, const FileConfig& f, const std::string& base,
                                 const Surroundings& s) {
  auto fail = [&](std::string key, std::string msg, Error cause = {}) {
    return configError(file, std::move(key), std::move(msg), std::move(cause));
  };
  auto record = [&](std::string key, std::string value, std::string_view from) {
    values[std::move(key)] = Setting{std::move(value), std::string(from)};
  };

  Picked socket = pick(g.agent, "NEVRIK_AGENT", f.agent, base, s);
  // Being given and being empty are different here: "none" is given and turns the agent off, while
  // no setting at all leads to the default socket.
  if (socket.given()) {
    Result<std::string> path = agentSocket(socket.text, socket.base, s);
    if (!path.ok()) return fail("agent", "agent: " + path.error().message(), path.error());
    agent = std::move(*path);
  } else {
    agent = defaultAgent(s);
  }
  // An empty agent is recorded as "none". NEVRIK_AGENT=none thus shows the value "none" from
  // "environment".
  record("agent", agent.empty() ? "none" : agent, socket.from);

  if (Picked program = pick(g.askpass, "NEVRIK_ASKPASS", f.askpass, base, s); program.given()) {
    // A bare name is looked up on the search path when it runs.
    if (program.text.find_first_of("/\\") != std::string::npos || program.text.starts_with("~")) {
      // A text with a slash is a path from its source's directory: "./ask" in the config file
      // starts at that file's directory, not at the current one.
      Result<std::string> path = expand(program.text, program.base, s);
      if (!path.ok()) return fail("askpass", "askpass: " + path.error().message(), path.error());
      askpass = std::move(*path);
    } else {
      askpass = program.text;
    }
    record("askpass", askpass, program.from);
  }

  {
    std::string_view from = kDefault;
    noPrompt = false;
    // Follows the same order as the boolean settings in resolve: a flag that was given, a variable
    // that is not empty, the file, then false.
    if (g.noPromptSet) {
      noPrompt = g.noPrompt;
      from = kFlag;
    } else if (std::string v = s.env("NEVRIK_NO_PROMPT"); !v.empty()) {
      if (!cli::ParseBool(v, &noPrompt)) return fail("no-prompt", isNot("$NEVRIK_NO_PROMPT is true or false", v));
      from = kEnvironment;
    } else if (f.noPrompt) {
      noPrompt = *f.noPrompt;
      from = kFile;
    }
    record("no-prompt", boolText(noPrompt), from);
  }

  Picked add = pick(g.addKeysToAgent, "NEVRIK_ADD_KEYS_TO_AGENT", f.addKeysToAgent, base, s);
  std::string text = add.given() ? add.text : "no";
  addKeys = false;
  // Zero means the key stays without a limit, which is what "yes" gives. A time such as 10m sets
  // both addKeys and a limit of ten minutes.
  agentLife = Duration::zero();
  if (text == "yes") {
    addKeys = true;
  } else if (text != "no") {
    Result<Duration> d = cli::parseTime(text);
    // A time under a second is refused, because zero would otherwise turn into "no limit". The
    // parse error is not passed on; both cases get the one message that lists the accepted forms.
    if (!d.ok() || *d < std::chrono::seconds(1)) {
      return fail("add-keys-to-agent", isNot("add-keys-to-agent is no, yes or a time of a second or more", text));
    }
    addKeys = true;
    agentLife = *d;
  }
  record("add-keys-to-agent", text, add.from);
  return {};
}

// Call this after the command line is parsed: given() is what lets a flag typed there win over the
// file.
Error Config::apply(cli::Command& command) const {
  std::string path = command.Path();
  // Drops the root's name, so "nevrik inbox list" becomes "inbox list", the form in which keep
  // stored the section.
  if (size_t blank = path.find(' '); blank != std::string::npos) {
    path.erase(0, blank + 1);
  } else {
    return {};  // the root
  }
  auto section = flagged.find(path);
  if (section == flagged.end()) return {};
  for (const auto& [name, text] : section->second) {
    cli::Flag* flag = command.flags().Find(name);
    // A name the command has no flag for is passed over without an error.
    if (flag == nullptr || flag->given()) continue;
    if (Error e = flag->Set(text, cli::FlagSource::kFile); !e.ok()) {
      std::string key = path + "." + name;
      // Turns "inbox list.headers" into "inbox.list.headers", the same key under which the value
      // was recorded.
      for (char& ch : key) {
        if (ch == ' ') ch = '.';
      }
      return configError(file, key, key + ": " + e.message(), e);
    }
  }
  return {};
}

// The steps depend on each other: find the file, set cfg.file, work out the base directory,
// resolve, and only then write a pending template.
Result<Config> loadConfig(const cli::Command& command, const Globals& g, bool init, bool mayRunWithout,
                          const Surroundings& s) {
  if (!g.config.empty() && !g.profile.empty()) {
    return wrong(command, "--config and --profile each name a config file: give one");
  }
  // The fields are filled by position. The last one is true only when both base-dir and mail-dir
  // came as flags.
  ConfigChoice choice{g.config, g.profile, s.env("NEVRIK_CONFIG"), s.env("NEVRIK_PROFILE"), s.cwd, init,
                      mayRunWithout, !g.baseDir.empty() && !g.mailDir.empty()};
  // The template receives the flags' texts as typed, before any path is expanded or value checked;
  // resolve does that afterwards.
  TemplateInput tmpl;
  tmpl.baseDir = g.baseDir;
  tmpl.mailDir = g.mailDir;
  tmpl.identityFile = g.identityFile;
  tmpl.rotatingKeysDir = g.rotatingKeysDir;
  tmpl.inbox = g.inbox;
  tmpl.server = g.server;
  tmpl.caFile = g.caFile;
  tmpl.prekeyLifetime = g.prekeyLifetime;
  tmpl.certLifetime = g.certLifetime;
  tmpl.cwd = s.cwd;
  tmpl.xdgDataHome = s.env("XDG_DATA_HOME");
  tmpl.xdgStateHome = s.env("XDG_STATE_HOME");
  tmpl.defaultServer = std::string(client::kDefaultBase);
  Result<FoundConfig> found = findConfig(choice, std::move(tmpl));
  if (!found.ok()) return found.error();

  Config cfg;
  cfg.file = found->file;
  cfg.profile = found->profile;
  std::string base = s.cwd;
  if (!cfg.file.empty()) {
    // The file's directory is what comes before the last slash: /etc/nevrik/a.toml gives
    // /etc/nevrik. For /a.toml nothing is left, so the root directory is put back.
    base = cfg.file.substr(0, cfg.file.rfind('/'));
    if (base.empty()) base = "/";
  }
  NEVRIK_TRY(cfg.resolve(g, found->values, base, mayRunWithout, s));
  // Written only now, once every setting resolved: a refused setting
  // leaves no file behind.
  if (found->pending) {
    if (Error e = writeConfigFile(cfg.file, *found->pending); !e.ok()) {
      return configError(cfg.file, "", e.message(), e);
    }
  }
  return cfg;
}

// Shows the recorded settings only, so one that records nothing when it is not given, such as
// ca-file or askpass, has no entry in values.
std::string configLine(const Config& cfg) {
  return cli::line({{"type", "config"},
                    {"file", cli::omit(cfg.file)},
                    {"profile", cli::omit(cfg.profile)},
                    {"values", cfg.values}});
}

}  // namespace nevrik::cmd
