/*
 * Checks how the settings of `nevrik config` are resolved from flags, environment, config file and
 * defaults, and how bad ones are refused. Two table tests start the built program once per row, in
 * a scratch directory of its own, and compare the JSON it prints, read through jq, with the row.
 * The remaining tests call loadConfig, apply, expand, cleanPath and joinPath in this process,
 * where errors and flag state can be looked at directly. A last test, compiled only with
 * NEVRIK_CLI_GOPEER, holds the path functions against a Go program's answers. The table rows run
 * on several threads, so what they share is only read.
 */
#include "cmd/nevrik/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "cmd/nevrik/config.h"
#include "jq.h"
#include "base/bytes.h"
#include "json/writer.h"
#include "support/testing.h"

namespace nevrik::cmd {

// gtest looks this up through the namespace of Setting, so it stands outside the unnamed namespace
// below. It is what makes a failed comparison of two values maps readable.
void PrintTo(const Setting& s, std::ostream* os);
void PrintTo(const Setting& s, std::ostream* os) { *os << s.Value << " from " << s.From; }

namespace {

using testing::Jq;
using testing::ScopedEnv;
using testing::ShellQuote;
using testing::TempDir;

// The path is built on the first call. A function-local static is initialized once even when
// several threads arrive together, which matters because the workers of Each get here through
// Place::Run.
const std::string& Program() {
  static const std::string path = std::string(NEVRIK_BINARY_DIR) + "/src/cmd/nevrik/nevrik";
  return path;
}

// A place to run `nevrik config` in: HOME and XDG_CONFIG_HOME of its own,
// the default profile's file (when given) at xdg/nevrik/default.toml, and
// the run's current directory work/.
struct Place {
  // Declared first because the initializers of home, conf and work call dir.File, and members are
  // initialized in the order of their declaration.
  TempDir dir;
  std::string home = dir.File("home");
  std::string conf = dir.File("xdg/nevrik");  // the config file's directory
  std::string work = dir.File("work");

  // mkdir makes one level at a time, so xdg has to come before xdg/nevrik. The config directory
  // exists from the start even when a row gives no file, so such a row tests a missing file and
  // not a missing directory.
  Place() {
    mkdir(home.c_str(), 0700);
    mkdir(dir.File("xdg").c_str(), 0700);
    mkdir(conf.c_str(), 0700);
    mkdir(work.c_str(), 0700);
  }

  // Has to be called before Run for the program to find the file. The chmod leaves it readable and
  // writable by its owner alone, whatever mode it was written with.
  void File(std::string_view text) const {
    dir.Write("xdg/nevrik/default.toml", text);
    chmod((conf + "/default.toml").c_str(), 0600);
  }

  // The status is compared with the program's exit codes: 0 for a printed config, 1 or 2 for a
  // refusal. The two texts are the whole of standard output and standard error.
  struct Ran {
    int status;
    std::string out, err;
  };
  // nevrik with nothing of this process's environment but what is given.
  Ran Run(const std::string& env, const std::string& args) const {
    // env and args go into the shell unquoted, so that one string can carry several words; a row
    // quotes for itself where the shell would otherwise act, as in '~/b'. env stands after HOME
    // and XDG_CONFIG_HOME, so a row can override them: HOME=rel wins over the place's own home.
    // Output goes to ../out and ../err, outside the program's current directory. The braced
    // initializer below evaluates left to right, so the command has ended before its output is
    // read.
    std::string cmd = "cd work && { env -i HOME=" + ShellQuote(home) + " XDG_CONFIG_HOME=" +
                      ShellQuote(dir.File("xdg")) + " " + env + " " + ShellQuote(Program()) + " " + args +
                      " >../out 2>../err; }";
    // The caller reads every line through jq once.
    return Ran{dir.Run(cmd), dir.Read("out"), dir.Read("err")};
  }

  // %W: the current directory, %C: the config file's, %H: home.
  std::string Fill(std::string_view text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // Only these three letters are replaced. A % at the very end, or before another letter, is
      // copied as it is, which is how %F gets through for the refusal test to fill in later. With
      // conf at /t/xdg/nevrik, "%C/b" becomes "/t/xdg/nevrik/b".
      if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'W' || text[i + 1] == 'C' || text[i + 1] == 'H')) {
        out += text[i + 1] == 'W' ? work : text[i + 1] == 'C' ? conf : home;
        // Steps over the letter; the loop's own increment steps over the %.
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }
};

// The result carries its quotes, so it serves both as an expected JSON value and as a key inside a
// jq expression. Quoting keeps a key with dots whole: .values["policy.unknown"] asks for one
// member, not for unknown inside policy.
std::string JsonText(std::string_view text) {
  std::string out;
  json::AppendString(&out, text, json::Style::kPlain);
  return out;
}

// f for each case, four at a time: every case runs programs of its own in
// a place of its own.
template <class C, class F>
void Each(std::span<const C> cases, const F& f) {
  // Shared by the four workers. The atomic increment hands each index to one worker only, so no
  // case runs twice, and a slow case does not hold up the others.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Everything is captured by reference, which holds because the joins below come before these
    // locals go away. A failing ASSERT inside f returns from f alone, so the worker goes on with
    // its next case.
    workers.emplace_back([&] {
      // next++ gives the value before the increment. Each worker overshoots once before it stops:
      // with 3 cases the counter ends at 7, and the indexes 3 to 6 are compared but not used.
      for (size_t i; (i = next++) < cases.size();) f(cases[i]);
    });
  }
  // Needed before workers is destroyed, since destroying a thread that can still be joined ends
  // the process.
  for (std::thread& t : workers) t.join();
}

// Both required places, once as file text and once as flags. The paths are relative on purpose:
// the result shows which directory they were read from, %C/b for the file and %W/b for the flags.
constexpr std::string_view kPlaces = "base-dir = 'b'\nmail-dir = 'm'\n";
constexpr std::string_view kGiven = "--base-dir b --mail-dir m";

// One run and the one setting looked at in its output. An empty value means that the setting must
// be missing altogether, so its source is expected to be null too.
struct Resolved {
  std::string_view name;
  std::string_view env;   // words before the program
  std::string_view args;  // after "config"
  std::string_view file;  // the profile's file; "" none
  std::string_view key;
  std::string_view value;  // "" absent from "values"
  std::string_view from;
};

// Each setting from each of its sources, and the first source winning.
TEST(Config, EachSettingFromEachSource) {
  // Every row supplies base-dir and mail-dir somehow, since the program refuses to go on without
  // them, whatever the row is about. Times are expected in the form the program prints and not as
  // given: 48h comes back as 2d, 192h as 8d. The value of recv.exec is a string that itself holds
  // a JSON array, with <, & and > escaped. Where a file and a flag or variable both name the
  // setting, the row shows which of them wins.
  const Resolved cases[] = {
      // The places: a flag's path from the current directory, the file's
      // from the file's directory; defaults below the resolved places.
      {"base-dir flag", "", kGiven, "", "base-dir", "%W/b", "flag"},
      {"base-dir file", "", "", kPlaces, "base-dir", "%C/b", "file"},
      {"base-dir flag over file", "", "--base-dir x", kPlaces, "base-dir", "%W/x", "flag"},
      {"base-dir home", "", "--base-dir '~/b' --mail-dir m", "", "base-dir", "%H/b", "flag"},
      {"base-dir cleaned", "", "--base-dir /a/./b//../c/ --mail-dir m", "", "base-dir", "/a/c", "flag"},
      {"mail-dir file", "", "--base-dir b", kPlaces, "mail-dir", "%C/m", "file"},
      {"identity-file default", "", kGiven, "", "identity-file", "%W/b/identity", "default"},
      {"identity-file file", "", kGiven, "identity-file = 'k/id'\n", "identity-file", "%C/k/id", "file"},
      {"identity-file flag", "", "--identity-file id --base-dir b --mail-dir m", "", "identity-file", "%W/id",
       "flag"},
      {"rotating-keys-dir default", "", kGiven, "", "rotating-keys-dir", "%W/b/keys", "default"},
      {"rotating-keys-dir file", "", "", "base-dir = '/x/b'\nmail-dir = 'm'\nrotating-keys-dir = '/r'\n",
       "rotating-keys-dir", "/r", "file"},
      {"inbox-dir default below mail", "", "", kPlaces, "inbox-dir", "%C/m/inbox", "default"},
      {"inbox-dir flag", "", "--inbox-dir in", kPlaces, "inbox-dir", "%W/in", "flag"},
      // server: flag, variable, file, default; an empty variable is unset.
      {"server default", "", kGiven, "", "server", "https://nevrik.dev", "default"},
      {"server file", "", "", "base-dir = 'b'\nmail-dir = 'm'\nserver = 'https://f.example'\n", "server",
       "https://f.example", "file"},
      {"server variable over file", "NEVRIK_SERVER_URL=https://e.example", "",
       "base-dir = 'b'\nmail-dir = 'm'\nserver = 'https://f.example'\n", "server", "https://e.example",
       "environment"},
      {"server empty variable", "NEVRIK_SERVER_URL=", "",
       "base-dir = 'b'\nmail-dir = 'm'\nserver = 'https://f.example'\n", "server", "https://f.example", "file"},
      {"server flag over variable", "NEVRIK_SERVER_URL=https://e.example", "--server http://127.0.0.1:8080",
       kPlaces, "server", "http://127.0.0.1:8080", "flag"},
      // ca-file only when given.
      {"ca-file not given", "", kGiven, "", "ca-file", "", ""},
      {"ca-file file", "", "", "base-dir = 'b'\nmail-dir = 'm'\nca-file = '../../ca.pem'\n", "ca-file",
       "%C/../../ca.pem", "file"},
      {"ca-file variable", "NEVRIK_CA_FILE=../ca.pem", kGiven, "", "ca-file", "%W/../ca.pem", "environment"},
      // The lifetimes in the program's own form.
      {"prekey-lifetime default", "", kGiven, "", "prekey-lifetime", "8d", "default"},
      {"prekey-lifetime 48h", "", "--prekey-lifetime 48h --base-dir b --mail-dir m", "", "prekey-lifetime", "2d",
       "flag"},
      {"prekey-lifetime 6h", "", "--prekey-lifetime 6h", kPlaces, "prekey-lifetime", "6h", "flag"},
      {"prekey-lifetime 8d file", "", "", "base-dir = 'b'\nmail-dir = 'm'\nprekey-lifetime = '192h'\n",
       "prekey-lifetime", "8d", "file"},
      {"certificate-lifetime not given", "", kGiven, "", "certificate-lifetime", "", ""},
      {"certificate-lifetime 7d1h1s", "", "--certificate-lifetime 7d1h1s", kPlaces, "certificate-lifetime",
       "7d1h1s", "flag"},
      {"certificate-lifetime 45d1h variable", "NEVRIK_CERTIFICATE_LIFETIME=45d1h", kGiven, "",
       "certificate-lifetime", "45d1h", "environment"},
      // Booleans: a flag given at all beats the variable.
      {"no-prompt default", "", kGiven, "", "no-prompt", "false", "default"},
      {"no-prompt variable 1", "NEVRIK_NO_PROMPT=1", kGiven, "", "no-prompt", "true", "environment"},
      {"no-prompt=false over variable", "NEVRIK_NO_PROMPT=true", "--no-prompt=false", kPlaces, "no-prompt", "false",
       "flag"},
      {"no-prompt file", "", "", "base-dir = 'b'\nmail-dir = 'm'\nno-prompt = true\n", "no-prompt", "true",
       "file"},
      {"no-prompt variable over file", "NEVRIK_NO_PROMPT=F", "", "base-dir = 'b'\nmail-dir = 'm'\nno-prompt = true\n",
       "no-prompt", "false", "environment"},
      {"unsafe-inbox variable", "NEVRIK_UNSAFE_INBOX_PERMISSIONS=TRUE", kGiven, "", "unsafe-inbox-permissions",
       "true", "environment"},
      {"unsafe-inbox flag", "", "--unsafe-inbox-permissions", kPlaces, "unsafe-inbox-permissions", "true", "flag"},
      {"unsafe-state file", "", "", "base-dir = 'b'\nmail-dir = 'm'\nunsafe-state-permissions = true\n",
       "unsafe-state-permissions", "true", "file"},
      {"unsafe-state=false over file", "", "--unsafe-state-permissions=false",
       "base-dir = 'b'\nmail-dir = 'm'\nunsafe-state-permissions = true\n", "unsafe-state-permissions", "false",
       "flag"},
      // The agent: ssh_config's forms, "none" when there is none.
      {"agent runtime dir", "XDG_RUNTIME_DIR=/run/u", kGiven, "", "agent", "/run/u/nevrik/agent.sock", "default"},
      {"agent cache dir", "XDG_RUNTIME_DIR=rel XDG_CACHE_HOME=/c", kGiven, "", "agent", "/c/nevrik/agent.sock",
       "default"},
      {"agent home cache", "XDG_CACHE_HOME=rel", kGiven, "", "agent", "%H/.cache/nevrik/agent.sock", "default"},
      {"agent none", "", "", "base-dir = 'b'\nmail-dir = 'm'\nagent = 'none'\n", "agent", "none", "file"},
      {"agent unset variable", "", "", "base-dir = 'b'\nmail-dir = 'm'\nagent = '$MY_SOCK'\n", "agent", "none",
       "file"},
      {"agent variable", "MY_SOCK=/s/a.sock", "", "base-dir = 'b'\nmail-dir = 'm'\nagent = '$MY_SOCK'\n", "agent",
       "/s/a.sock", "file"},
      {"agent SSH_AUTH_SOCK", "SSH_AUTH_SOCK=/tmp/ssh-x/agent.1 NEVRIK_AGENT=SSH_AUTH_SOCK", kGiven, "", "agent",
       "/tmp/ssh-x/agent.1", "environment"},
      {"agent file path", "", "", "base-dir = 'b'\nmail-dir = 'm'\nagent = 'run/agent.sock'\n", "agent",
       "%C/run/agent.sock", "file"},
      {"agent flag path", "", "--agent run/agent.sock", "base-dir = 'b'\nmail-dir = 'm'\nagent = 'x'\n", "agent",
       "%W/run/agent.sock", "flag"},
      {"agent home", "NEVRIK_AGENT=~/a.sock", kGiven, "", "agent", "%H/a.sock", "environment"},
      // askpass: only when given; a bare name as it is.
      {"askpass not given", "", kGiven, "", "askpass", "", ""},
      {"askpass bare name", "", "--askpass my-askpass", kPlaces, "askpass", "my-askpass", "flag"},
      {"askpass file path", "", "", "base-dir = 'b'\nmail-dir = 'm'\naskpass = 'bin/ask'\n", "askpass",
       "%C/bin/ask", "file"},
      {"askpass variable path", "NEVRIK_ASKPASS=./ask", kGiven, "", "askpass", "%W/ask", "environment"},
      {"add-keys-to-agent default", "", kGiven, "", "add-keys-to-agent", "no", "default"},
      {"add-keys-to-agent 5m", "", "", "base-dir = 'b'\nmail-dir = 'm'\nadd-keys-to-agent = '5m'\n",
       "add-keys-to-agent", "5m", "file"},
      {"add-keys-to-agent yes", "NEVRIK_ADD_KEYS_TO_AGENT=yes", kGiven, "", "add-keys-to-agent", "yes",
       "environment"},
      // The file's sections, only when given.
      {"policy not given", "", kGiven, "", "policy.unknown", "", ""},
      {"policy unknown", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[policy]\nunknown = 'inbox'\n", "policy.unknown",
       "inbox", "file"},
      {"policy admit", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[policy]\nadmit = 'allowed'\n", "policy.admit",
       "allowed", "file"},
      {"recv wait", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nwait = '1h'\n", "recv.wait", "1h", "file"},
      {"recv exec", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nexec = ['/bin/notify', '--quiet', '<&>']\n",
       "recv.exec", "[\"/bin/notify\",\"--quiet\",\"\\u003c\\u0026\\u003e\"]", "file"},
      {"recv exec-timeout", "", "",
       "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nexec = ['n']\nexec-timeout = '5m'\ndrain-time = '90s'\n",
       "recv.exec-timeout", "5m", "file"},
      {"recv headers", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nheaders = false\n", "recv.headers",
       "false", "file"},
      {"inbox list headers", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[inbox.list]\nheaders = true\n",
       "inbox.list.headers", "true", "file"},
  };
  // One certificate serves all rows: making it needs openssl on the PATH, and doing it per row
  // would be slow. The ASSERT stops the test here if that fails, before the ca-file rows could
  // fail for a less obvious reason.
  TempDir ca;
  ASSERT_EQ(ca.Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca "
                   "-keyout ca.key -out ca.pem -days 2 2>/dev/null"),
            0);
  const std::string pem = ca.Read("ca.pem");
  Each(std::span<const Resolved>(cases), [&](const Resolved& c) {
    SCOPED_TRACE(c.name);
    Place place;
    // Written at the place's root, where both ca-file rows lead: two levels up from xdg/nevrik for
    // the file's path, one level up from work for the variable's.
    place.dir.Write("ca.pem", pem);
    // An empty text means no file at all, not an empty one, and the output must then name no file.
    if (!c.file.empty()) place.File(c.file);
    Place::Ran r = place.Run(std::string(c.env), "config " + std::string(c.args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without jq a row still checks the exit status and that nothing went to standard error; the
    // value and its source go unchecked.
    if (!testing::HaveJq()) return;
    // One reading by jq per line: the setting, the file and the profile.
    const std::string member = ".values[" + JsonText(c.key) + "]";
    // The row's text may still hold ".." after filling, as in %C/../../ca.pem, while the program
    // prints cleaned paths. cleanPath brings it to the same form; that function has checks of its
    // own further down.
    std::string want = place.Fill(c.value);
    if (want.find("/../") != std::string::npos) want = cleanPath(want);
    // jq gives null for a member of a missing object, so a setting that is absent from values
    // reads as null for both its value and its source.
    const std::string value = c.value.empty() ? "null" : JsonText(want);
    const std::string from = c.value.empty() ? "null" : JsonText(c.from);
    const std::string file = c.file.empty() ? "null" : JsonText(place.conf + "/default.toml");
    // Value, source, file and profile come back as one array and are compared as one string, so jq
    // is started once per row.
    EXPECT_EQ(Jq(r.out, "[" + member + ".value, " + member + ".from, .file, .profile]"),
              "[" + value + "," + from + "," + file + ",\"default\"]");
  });
}

// A line holds every setting resolved, in sorted order, and nothing about
// a setting that was not given and has no default.
TEST(Config, TheWholeLine) {
  // Absolute places and a fixed XDG_RUNTIME_DIR keep the scratch directory's name out of the
  // output, so the line can be compared byte for byte. A new setting with a default, or a changed
  // default, has to be entered here as well.
  Place place;
  Place::Ran r = place.Run("XDG_RUNTIME_DIR=/run/u", "config --base-dir /b --mail-dir /m");
  ASSERT_EQ(r.status, 0) << r.err;
  testing::ExpectLines(r.out);
  EXPECT_EQ(r.out,
            "{\"type\":\"config\",\"profile\":\"default\",\"values\":{"
            "\"add-keys-to-agent\":{\"value\":\"no\",\"from\":\"default\"},"
            "\"agent\":{\"value\":\"/run/u/nevrik/agent.sock\",\"from\":\"default\"},"
            "\"base-dir\":{\"value\":\"/b\",\"from\":\"flag\"},"
            "\"identity-file\":{\"value\":\"/b/identity\",\"from\":\"default\"},"
            "\"inbox-dir\":{\"value\":\"/m/inbox\",\"from\":\"default\"},"
            "\"mail-dir\":{\"value\":\"/m\",\"from\":\"flag\"},"
            "\"no-prompt\":{\"value\":\"false\",\"from\":\"default\"},"
            "\"prekey-lifetime\":{\"value\":\"8d\",\"from\":\"default\"},"
            "\"rotating-keys-dir\":{\"value\":\"/b/keys\",\"from\":\"default\"},"
            "\"server\":{\"value\":\"https://nevrik.dev\",\"from\":\"default\"},"
            "\"unsafe-inbox-permissions\":{\"value\":\"false\",\"from\":\"default\"},"
            "\"unsafe-state-permissions\":{\"value\":\"false\",\"from\":\"default\"}}}\n");

  // A file named by --config is read made absolute, hides the profile, and
  // its relative paths start at its own directory.
  place.dir.Write("work/a.toml", kPlaces);
  chmod(place.dir.File("work/a.toml").c_str(), 0600);
  // The variable names a profile and the flag a file. The flag wins without complaint, whereas two
  // flags or two variables together are refused, as the rows for choosing the file show.
  r = place.Run("NEVRIK_PROFILE=work", "config --config ./a.toml");
  ASSERT_EQ(r.status, 0) << r.err;
  if (testing::HaveJq()) {
    EXPECT_EQ(Jq(r.out, "[.file, .profile, .values[\"base-dir\"].value]"),
              "[" + JsonText(place.work + "/a.toml") + ",null," + JsonText(place.work + "/b") + "]");
  }
}

// One run that must fail, with the error expected on standard error. An empty detail leaves the
// message unchecked and compares only type, key and file.
struct Refused {
  std::string_view name;
  std::string_view env;
  std::string_view args;
  std::string_view file;  // the profile's file; "" none
  std::string_view type;  // "config_error", "usage_error" or "error"
  std::string_view key;   // "" absent
  std::string_view detail;  // %C, %W, %H as above; %F the profile's file
};

// Every check's message, with the file and the key it names.
TEST(Config, EveryCheckRefusesInItsWords) {
  // The limits are tried one second off: 5h59m59s and 8d1s fall just outside the prekey range of
  // 6h to 8d. The certificate's lower limit is exclusive, so 7d1h is refused here while 7d1h1s
  // passes in the table above; its upper limit is inclusive, so 45d1h passes and 45d1h1s does not.
  // Messages quote the setting as the user gave it, and for a variable such as $NEVRIK_NO_PROMPT
  // they name the variable.
  const Refused cases[] = {
      {"no base-dir", "", "", "mail-dir = 'm'\n", "config_error", "base-dir",
       "base-dir is required, by --base-dir or in the config file: where a mailbox's files go is never left to be "
       "guessed"},
      {"no mail-dir", "", "--base-dir b", "", "config_error", "",
       "no config file at %F: nevrik init makes one"},
      {"no mail-dir in the file", "", "", "base-dir = 'b'\n", "config_error", "mail-dir",
       "mail-dir is required, by --mail-dir or in the config file: where a mailbox's files go is never left to be "
       "guessed"},
      {"home of another user", "", "--base-dir '~bob/x' --mail-dir m", "", "config_error", "base-dir",
       "base-dir: ~bob/x: only ~/ is read, for this user's home directory"},
      {"relative home", "HOME=rel", "--base-dir '~/x' --mail-dir m", "", "config_error", "base-dir",
       "base-dir: the home directory is not an absolute path: rel"},
      {"server", "", "--server http://example.com", kPlaces, "config_error", "server",
       "\"http://example.com\" is not a server this client calls: one is https, or http only to this machine, by "
       "its address (127.0.0.0/8, ::1)"},
      {"ca-file missing", "", "--ca-file none.pem", kPlaces, "config_error", "ca-file", ""},
      {"ca-file empty", "", "--ca-file ../empty.pem", kPlaces, "config_error", "ca-file", ""},
      {"prekey-lifetime short", "", "--prekey-lifetime 5h59m59s", kPlaces, "config_error", "prekey-lifetime",
       "a prekey lifetime is from 6h to 8d, and 5h59m59s is not"},
      {"prekey-lifetime long", "", "", "base-dir = 'b'\nmail-dir = 'm'\nprekey-lifetime = '8d1s'\n", "config_error",
       "prekey-lifetime", "a prekey lifetime is from 6h to 8d, and 8d1s is not"},
      {"prekey-lifetime not a time", "", "--prekey-lifetime soon", kPlaces, "config_error", "prekey-lifetime", ""},
      {"certificate-lifetime 7d1h", "", "--certificate-lifetime 7d1h", kPlaces, "config_error",
       "certificate-lifetime",
       "a certificate lifetime is more than 7 days and an hour (the 7 days a message may wait, and the hour a "
       "certificate begins early) and at most 45 days and an hour, in whole seconds, and \"7d1h\" is not"},
      {"certificate-lifetime 45d1h1s", "NEVRIK_CERTIFICATE_LIFETIME=45d1h1s", kGiven, "", "config_error",
       "certificate-lifetime",
       "a certificate lifetime is more than 7 days and an hour (the 7 days a message may wait, and the hour a "
       "certificate begins early) and at most 45 days and an hour, in whole seconds, and \"45d1h1s\" is not"},
      {"no-prompt yes", "NEVRIK_NO_PROMPT=yes", kGiven, "", "config_error", "no-prompt",
       "$NEVRIK_NO_PROMPT is true or false, and \"yes\" is not"},
      {"unsafe-inbox on", "NEVRIK_UNSAFE_INBOX_PERMISSIONS=on", kGiven, "", "config_error",
       "unsafe-inbox-permissions", "$NEVRIK_UNSAFE_INBOX_PERMISSIONS is true or false, and \"on\" is not"},
      {"agent of another user", "NEVRIK_AGENT=~bob/s", kGiven, "", "config_error", "agent",
       "agent: ~bob/s: only ~/ is read, for this user's home directory"},
      {"askpass of another user", "", "--askpass '~bob/ask'", kPlaces, "config_error", "askpass",
       "askpass: ~bob/ask: only ~/ is read, for this user's home directory"},
      {"add-keys-to-agent 0s", "", "", "base-dir = 'b'\nmail-dir = 'm'\nadd-keys-to-agent = '0s'\n", "config_error",
       "add-keys-to-agent", "add-keys-to-agent is no, yes or a time of a second or more, and \"0s\" is not"},
      {"add-keys-to-agent no2", "NEVRIK_ADD_KEYS_TO_AGENT=no2", kGiven, "", "config_error", "add-keys-to-agent",
       "add-keys-to-agent is no, yes or a time of a second or more, and \"no2\" is not"},
      {"policy Held", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[policy]\nunknown = 'Held'\n", "config_error",
       "policy.unknown", "policy.unknown is \"held\" or \"inbox\", and \"Held\" is not"},
      {"policy admit", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[policy]\nadmit = 'some'\nunknown = 'held'\n",
       "config_error", "policy.admit", "policy.admit is \"all\" or \"allowed\", and \"some\" is not"},
      {"recv wait", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nwait = '1d'\n", "config_error", "recv.wait",
       ""},
      {"recv drain-time zero", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\ndrain-time = '0s'\n",
       "config_error", "recv.drain-time",
       "recv.drain-time takes a duration above zero, such as 15m, and \"0s\" is not"},
      {"recv exec empty", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nexec = []\n", "config_error",
       "recv.exec", "recv.exec names a program, then its arguments, such as [\"/usr/local/bin/notify\", \"--quiet\"]"},
      {"recv exec empty program", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nexec = ['', 'x']\n",
       "config_error", "recv.exec",
       "recv.exec names a program, then its arguments, such as [\"/usr/local/bin/notify\", \"--quiet\"]"},
      {"recv exec-timeout alone", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nexec-timeout = '5m'\n",
       "config_error", "recv.exec-timeout", "recv.exec-timeout goes with recv.exec"},
      {"recv exec-timeout negative", "", "",
       "base-dir = 'b'\nmail-dir = 'm'\n[recv]\nexec = ['n']\nexec-timeout = '-5m'\n",
       "config_error", "recv.exec-timeout",
       "recv.exec-timeout takes a duration above zero, such as 5m, and \"-5m\" is not"},
      // The first failure in the settings' order is the one reported.
      {"first in order", "NEVRIK_NO_PROMPT=yes", "--prekey-lifetime 1h", kPlaces, "config_error", "prekey-lifetime",
       "a prekey lifetime is from 6h to 8d, and 1h is not"},
      // Choosing the file.
      {"config and profile", "", "--config a.toml --profile p", "", "usage_error", "",
       "--config and --profile each name a config file: give one"},
      {"both variables", "NEVRIK_CONFIG=a.toml NEVRIK_PROFILE=p", "", "", "config_error", "",
       "$NEVRIK_CONFIG and $NEVRIK_PROFILE each name a config file: set one"},
      {"named file missing", "", "--config a.toml", "", "config_error", "", "no config file at %W/a.toml"},
      {"named profile missing", "NEVRIK_PROFILE=work", "", "", "config_error", "",
       "no config file at %C/work.toml: nevrik init makes one"},
      {"profile pattern", "", "--profile 'a b'", "", "config_error", "profile",
       "\"a b\" names no profile: one is letters, digits, - and _"},
      {"unknown key", "", "", "base-dir = 'b'\nmail-dir = 'm'\nBase-Dir = 'x'\n", "config_error", "Base-Dir",
       "%F: this client reads no key Base-Dir"},
      {"former key", "", "", "base-dir = 'b'\nmail-dir = 'm'\n[policy]\nserver = 'all'\n", "config_error",
       "policy.server", "%F: policy.server is now policy.admit: rename it"},
  };
  Each(std::span<const Refused>(cases), [&](const Refused& c) {
    SCOPED_TRACE(c.name);
    Place place;
    // Reached as ../empty.pem from work. It has text in it but no certificate, so it tests a file
    // that can be read and yet is of no use.
    place.dir.Write("empty.pem", "no certificate here\n");
    if (!c.file.empty()) place.File(c.file);
    Place::Ran r = place.Run(std::string(c.env), "config " + std::string(c.args));
    // Errors of configuration and of usage both end the program with 2; only the plain type
    // "error" stands for 1.
    EXPECT_EQ(r.status, c.type == "error" ? 1 : 2) << r.err;
    // A refused run must leave standard output empty, so that a reader of the JSON never sees part
    // of a config.
    EXPECT_EQ(r.out, "");
    if (!testing::HaveJq()) return;
    std::string detail = place.Fill(c.detail);
    // Fill has left %F alone. Each search starts again from the front, so the path put in must not
    // itself contain %F, or the loop would not end.
    for (size_t at; (at = detail.find("%F")) != std::string::npos;) {
      detail.replace(at, 2, place.conf + "/default.toml");
    }
    // The file is expected in the error only when the row wrote one and the error is about
    // configuration.
    const std::string file = c.type == "config_error" && !c.file.empty() ? JsonText(place.conf + "/default.toml")
                                                                         : "null";
    // Where a row has no detail or no file, the query holds a literal null in place of the field.
    // That keeps the array at four items and leaves whatever the program says there out of the
    // comparison.
    EXPECT_EQ(Jq(r.err, "[.type, .key, " + std::string(detail.empty() ? "null" : ".detail") +
                            (c.file.empty() ? ", null" : ", .file") + "]"),
              "[" + JsonText(c.type) + "," + (c.key.empty() ? "null" : JsonText(c.key)) + "," +
                  (detail.empty() ? "null" : JsonText(detail)) + "," + file + "]")
        << r.err;
  });
}

// init's template is written only once every setting resolved: a refused
// one leaves neither the file nor a temporary.
TEST(LoadConfig, TheTemplateIsWrittenLast) {
  TempDir dir;
  // loadConfig runs in this process, so the variables of whoever starts the test would otherwise
  // choose another file or other values. They are set before Surroundings::Process() is called.
  // With XDG_DATA_HOME unset, base-dir is expected below the home directory's .local/share.
  ScopedEnv home("HOME", dir.File("home").c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.File("xdg").c_str());
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv profile("NEVRIK_PROFILE", nullptr);
  ScopedEnv named("NEVRIK_CONFIG", nullptr);
  ScopedEnv lifetime("NEVRIK_CERTIFICATE_LIFETIME", nullptr);
  // Only home is made. The config directory is left for loadConfig to create, which the listing
  // further down depends on.
  mkdir(dir.File("home").c_str(), 0700);
  const std::string file = dir.File("xdg/nevrik/default.toml");
  cli::Command init("init");
  Surroundings s = Surroundings::Process();

  Globals bad;
  // Below the 6h minimum, so resolving fails after init has been asked for a template.
  bad.prekeyLifetime = "1h";
  Result<Config> refused = loadConfig(init, bad, true, false, s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(As<ConfigError>(refused.error())->key, "prekey-lifetime");
  // A directory that was created but is empty is allowed; a file in it is not. The existence test
  // comes first because is_empty throws for a path that does not exist.
  EXPECT_TRUE(!std::filesystem::exists(dir.File("xdg/nevrik")) || std::filesystem::is_empty(dir.File("xdg/nevrik")))
      << "nothing left in the config directory";

  Globals good;
  good.server = "https://a.example";
  // The same call as the refused one, with a valid setting. The third argument is true in these
  // two calls, which may write the template, and false in the later one, which only reads it back.
  Result<Config> made = loadConfig(init, good, true, false, s);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->file, file);
  EXPECT_EQ(made->values["base-dir"].Value, dir.File("home") + "/.local/share/nevrik/default");
  // The source is the file even though the file did not exist before the call: the settings are
  // resolved against the template that is being written.
  EXPECT_EQ(made->values["base-dir"].From, "file");
  EXPECT_EQ(made->values["server"].Value, "https://a.example");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole directory is listed, so a leftover temporary is caught whatever its name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("xdg/nevrik"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"default.toml"}) << "no temporary left beside it";

  // Read again, the file gives the same settings from "file".
  cli::Command config("config");
  // An empty Globals leaves the written file as the source for what init was given.
  Result<Config> again = loadConfig(config, Globals{}, false, false, s);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // server reached the first load through Globals and the second through the file. Its source is
  // set to "file" here so that the two maps can be compared whole.
  made->values["server"] = {"https://a.example", "file"};
  EXPECT_EQ(again->values, made->values);
}

// apply gives a command's own flags the file's values unless the command
// line gave them; a value its flag refuses names the file's key.
TEST(Apply, TheFileSetsWhatTheLineLeftUnset) {
  // The command's name matters: it picks the entry in cfg.flagged and becomes the first part of
  // the key in an error.
  cli::Command root("nevrik");
  auto& recv = root.Add(std::make_unique<cli::Command>("recv"));
  // The flags write through these pointers, so the test sees what apply did by reading the
  // variables.
  Duration wait{0};
  bool headers = false;
  recv.flags().Duration("wait", &wait, Duration::zero(), "how long");
  recv.flags().Bool("headers", &headers, false, "the fields only");
  Config cfg;
  cfg.file = "/c.toml";
  // Values are texts, parsed by the flag itself: "1h" becomes an hour. cfg.file is only a name for
  // error messages; no such file is needed.
  cfg.flagged["recv"] = {{"wait", "1h"}, {"headers", "true"}};
  ASSERT_TRUE(cfg.apply(recv).ok());
  EXPECT_EQ(wait, std::chrono::hours(1));
  EXPECT_TRUE(headers);
  // changed() tells that a value was set by anyone, given() that the command line set it. apply
  // must raise the first without the second, or a value from the file would look like one the user
  // typed.
  EXPECT_TRUE(recv.flags().Find("wait")->changed());
  EXPECT_FALSE(recv.flags().Find("wait")->given());

  // Given on the line: kept.
  ASSERT_TRUE(recv.flags().Find("wait")->Set("5m").ok());
  // The file's entry still says 1h. The flag now counts as given, so apply passes over it and 5m
  // stays.
  ASSERT_TRUE(cfg.apply(recv).ok());
  EXPECT_EQ(wait, std::chrono::minutes(5));

  // Replaces the whole entry, so wait is out of play and the error can only come from headers,
  // whose flag takes no "maybe".
  cfg.flagged["recv"] = {{"headers", "maybe"}};
  Error e = cfg.apply(recv);
  // Checked before the lines below dereference the pointer.
  ASSERT_NE(As<ConfigError>(e), nullptr);
  EXPECT_EQ(As<ConfigError>(e)->key, "recv.headers");
  EXPECT_EQ(As<ConfigError>(e)->file, "/c.toml");
}

// The path rules, with the home directory's failures.
TEST(Expand, PathRules) {
  Surroundings s;
  std::map<std::string, std::string> env{{"HOME", "/home/u"}};
  // env is captured by reference, so erasing HOME further down changes what the next calls see. A
  // missing variable reads as an empty string.
  s.getenv = [&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  // A row fills either want or error, and an empty error means that the path must expand. Relative
  // texts start at /base/dir: x/../../y first drops x, then dir, and gives /base/y. A ".." at the
  // root stays at the root. A backslash after ~ counts as a separator, while a name after ~ is
  // refused.
  struct Case {
    std::string text, want, error;
  } cases[] = {
      {"~", "/home/u", ""},
      {"~/", "/home/u", ""},
      {"~/a//b/../c", "/home/u/a/c", ""},
      {"~\\x", "/home/u/x", ""},
      {"~bob/x", "", "~bob/x: only ~/ is read, for this user's home directory"},
      {"/a/./b/", "/a/b", ""},
      {"/..", "/", ""},
      {"x/../../y", "/base/y", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = expand(c.text, "/base/dir", s);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // From here on there is no home directory, so the failures that depend on the surroundings can
  // be tried. An empty base in the second call stands for an unknown current directory.
  env.erase("HOME");
  EXPECT_EQ(expand("~/x", "/b", s).error().message(),
            "~/x names the home directory, and there is none: $HOME is not set");
  EXPECT_EQ(expand("x", "", s).error().message(), "x is a relative path, and the current directory is unknown");
  // With no runtime, cache or home directory to build on, there is no default socket path, and the
  // result is empty rather than an error.
  EXPECT_EQ(defaultAgent(s), "");
}

#ifdef NEVRIK_CLI_GOPEER

// The paths a setting names, cleaned and joined as Go's filepath does, on
// many texts built from the pieces where the rules have their edges.
TEST(GoPeer, PathsCleanAndJoinAsGoDoes) {
  // Pieces are put together without a separator, so they also form new names: "." and "." make
  // "..", "a" and "b" make "ab". "..." and ".a" are ordinary names that merely begin with dots and
  // must not be taken for steps.
  const std::vector<std::string> pieces = {"/", "//", ".", "..", "./", "../", "a", "b", "/..", "/.", "...", ".a"};
  std::vector<std::string> texts = {"", "/", "//", ".", "..", "/..", "a/..", "../a", "a//b/", "./.", "/a/../../b"};
  // The fixed seed makes a failure repeat on the next run with the same standard library.
  std::mt19937 rng(20260102);
  // Both ends are included, hence size() - 1 for the index; a text has one to eight pieces.
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), length(1, 8);
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    for (size_t n = length(rng); n > 0; --n) t += pieces[piece(rng)];
    texts.push_back(std::move(t));
  }
  TempDir dir;
  // Two questions for each text, "c" for clean and "j" for join, in that order, so the answers for
  // text i are at 2i and 2i + 1. Hex lets any text, even the empty one, stand on one line. With 11
  // fixed and 4000 random texts that is 8022 questions, put to the Go program in a single run.
  std::string questions;
  for (const std::string& t : texts) {
    std::string h = HexEncode(ByteSpan(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    questions += "c " + h + "\nj " + h + "\n";
  }
  dir.Write("questions", questions);
  ASSERT_EQ(dir.Run(ShellQuote(NEVRIK_CLI_GOPEER) + " < questions > answers"), 0);
  std::vector<std::string> answers;
  const std::string all = dir.Read("answers");
  // An answer has three characters before its hex. For a line whose newline is at 5, starting at
  // 0, the hex is 5 - 0 - 3 = 2 characters long. The last line must end in a newline too, since
  // the next start is taken from it.
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    Buffer bytes;
    ASSERT_TRUE(HexDecode(std::string_view(all).substr(at + 3, nl - at - 3), &bytes));
    answers.emplace_back(bytes.begin(), bytes.end());
    at = nl + 1;
  }
  // Checked before the loop, which indexes the answers without a bounds check.
  ASSERT_EQ(answers.size(), 2 * texts.size());
  // Left as constructed, with no getenv of its own: none of the texts contains ~, so expand has no
  // need of a home directory.
  Surroundings s;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    EXPECT_EQ(cleanPath(t), answers[2 * i]) << ShellQuote(t);
    EXPECT_EQ(joinPath("/base/x", t), answers[2 * i + 1]) << ShellQuote(t);
    if (t.empty()) continue;  // a setting is never empty
    Result<std::string> expanded = expand(t, "/base/x", s);
    ASSERT_TRUE(expanded.ok()) << t;
    // expand must agree with plain cleaning for an absolute text and with joining to the base for
    // a relative one, so both kinds of answer serve here again.
    EXPECT_EQ(*expanded, t.front() == '/' ? answers[2 * i] : answers[2 * i + 1]) << ShellQuote(t);
  }
}

#endif

}  // namespace
}  // namespace nevrik::cmd
