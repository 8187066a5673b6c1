/*
 * Runs the config code against real files in temporary directories, from picking a file to
 * decoding it and writing a new one. findConfig turns flags, environment values and a profile name
 * into a path; readConfig checks that file's mode and owner and decodes it into a FileConfig, as
 * parseConfig does for text already in memory. Going the other way, templateFor builds the text of
 * a new profile with values quoted as tomlString does, and writeConfigFile puts text on disk.
 * Refusals come back as a ConfigError carrying a file, a key and exact words, and the tests pin
 * all three. Tests that set environment variables or the umask touch process-wide state, so they
 * limit it to a scope or restore it.
 */
#include "cmd/nevrik/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "cmd/nevrik/toml_internal.h"
#include "support/testing.h"

namespace nevrik::cmd {
namespace {

using testing::TempDir;
using testing::ScopedEnv;

// Replaces each "%F" by the file's path.
std::string Fill(std::string_view words, const std::string& path) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    // substr cuts its length at the end of the text, so a lone % as last character compares as "%"
    // alone and is copied unchanged.
    if (words.substr(i, 2) == "%F") {
      out += path;
      // Steps over the F; the loop's own increment steps over the %.
      ++i;
    } else {
      out += words[i];
    }
  }
  return out;
}

// Lists the names in a directory, without the two dot entries, in whatever order readdir gives
// them. A directory that cannot be opened gives an empty list, which still fails a comparison with
// an expected name.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// One refused file. Empty words mean that the message is the TOML decoder's own, so only its start
// and end are checked; such errors carry an empty key as well.
struct BadFile {
  std::string_view name;
  std::string_view content;
  std::string_view key;
  std::string_view words;  // %F: the file's path
};

TEST(ReadConfig, RefusesEachFaultWithFileAndKey) {
  const BadFile cases[] = {
      {"unknown top-level key", "base-dir = \"/b\"\nbase-dirs = \"/x\"\n", "base-dirs",
       "%F: this client reads no key base-dirs"},
      {"key differing in case", "Base-Dir = \"/x\"\n", "Base-Dir", "%F: this client reads no key Base-Dir"},
      {"table differing in case", "[Recv]\nwait = \"1m\"\n", "Recv", "%F: this client reads no key Recv"},
      {"unknown key in a table", "[policy]\nunknown = \"held\"\nunknwn = \"inbox\"\n", "policy.unknwn",
       "%F: this client reads no key policy.unknwn"},
      {"unknown key two tables down", "[inbox.list]\nheaders = true\nsort = \"date\"\n", "inbox.list.sort",
       "%F: this client reads no key inbox.list.sort"},
      {"first unknown in file order, not by name", "zeta = 1\n[inbox.show]\nheaders = true\nalpha = 2\n",
       "zeta", "%F: this client reads no key zeta"},
      {"dotted unknown before a later one", "recv.zz = 1\n[aa]\n", "recv.zz",
       "%F: this client reads no key recv.zz"},
      {"former key", "[policy]\nserver = \"all\"\n", "policy.server",
       "%F: policy.server is now policy.admit: rename it"},
      {"empty text", "mail-dir = \"\"\n", "mail-dir",
       "%F: mail-dir is empty: give it a value, or remove it for its default"},
      {"first empty text in declaration order", "server = ''\nbase-dir = \"\"\n", "base-dir",
       "%F: base-dir is empty: give it a value, or remove it for its default"},
      {"empty text in a table", "[recv]\nwait = ''\n", "recv.wait",
       "%F: recv.wait is empty: give it a value, or remove it for its default"},
      {"text given a boolean", "base-dir = true\n", "base-dir",
       "%F: line 1, column 12: base-dir is a boolean, and it takes a text in quotes"},
      {"boolean given a text", "\n no-prompt = \"yes\"\n", "no-prompt",
       "%F: line 2, column 14: no-prompt is a text, and it takes true or false"},
      {"table given a text", "policy = \"all\"\n", "policy",
       "%F: line 1, column 10: policy is a text, and it takes a table of keys"},
      {"array of tables for a table", "[[recv]]\nwait = \"1m\"\n", "recv",
       "%F: line 1, column 1: recv is a list, and it takes a table of keys"},
      {"list given a text", "[recv]\nexec = \"prog\"\n", "recv.exec",
       "%F: line 2, column 8: recv.exec is a text, and it takes a list of texts"},
      {"list with an integer", "[recv]\nexec = [\"prog\", 2]\n", "recv.exec",
       "%F: line 2, column 17: item 2 of recv.exec is an integer, and it takes a list of texts"},
      {"wrong type before an unknown key", "aa = 1\nno-prompt = 1\n", "no-prompt",
       "%F: line 2, column 13: no-prompt is an integer, and it takes true or false"},
      // A NUL would cut the path short at every system call, behind the
      // checks that saw it whole.
      {"a NUL in a path", "base-dir = \"/b\"\nmail-dir = \"/b\\u0000x\"\n", "mail-dir",
       "%F: line 2, column 12: mail-dir holds a NUL character (\\u0000), which none of its values can"},
      {"a NUL in a list item", "[recv]\nexec = [\"prog\", \"a\\u0000\"]\n", "recv.exec",
       "%F: line 2, column 17: recv.exec holds a NUL character (\\u0000), which none of its values can"},
      {"backslash in a basic string", "base-dir = \"D:\\data\"\n", "", ""},
      {"TOML error without a backslash", "base-dir = \n", "", ""},
      // Letters the decoder's own blank test once took for undefined cases.
      {"a letter after a key's name", "base\xd1\x9bkbc\"\n", "", ""},
      {"a letter after a value", "server = \"x\" \xe3\x80\x81\n", "", ""},
  };
  const std::string advice =
      "; a backslash in a \"...\" string is an escape, so write a Windows path in single quotes";
  TempDir dir;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("c.toml", c.content);
    std::string path = dir.File("c.toml");
    FileConfig file;
    // A marker value: a reader that filled the struct while decoding, or reset it before failing,
    // would change it. Some cases hold valid keys beside the refused one, so a partial result
    // could otherwise slip through.
    file.server = "untouched";
    Error err = readConfig(path, &file);
    // The pointer is null when the error is of another type. The assertion has to come before ce
    // is used, and it ends the whole test, not just this case.
    const ConfigError* ce = As<ConfigError>(err);
    ASSERT_NE(ce, nullptr) << err.message();
    EXPECT_EQ(ce->file, path);
    EXPECT_EQ(ce->key, c.key);
    if (!c.words.empty()) {
      EXPECT_EQ(err.message(), Fill(c.words, path));
    } else {
      // The decoder's own words, with where it stopped; the advice only
      // when a backslash is in the file.
      EXPECT_TRUE(err.message().starts_with(path + ": line 1, column ")) << err.message();
      // Depends on the whole file and not on the place of the error. In this branch only the
      // "D:\data" case holds a backslash, so it alone must end in the advice.
      bool backslash = c.content.find('\\') != std::string_view::npos;
      EXPECT_EQ(err.message().ends_with(advice), backslash) << err.message();
    }
    EXPECT_EQ(file.server, "untouched") << "a refused file leaves the config as it was";
  }
}

TEST(ReadConfig, KeysNestedDeeperThanTheDecoderBearsAreRefused) {
  // A key of 100000 parts would overflow the stack inside the decoder.
  std::string deep;
  // Gives 100000 points and, with the final b, a key of 100001 parts, far over the limit of 4096.
  // The points are counted in the text before decoding, since the decoder would not survive the
  // key.
  for (int i = 0; i < 100000; ++i) deep += "a.";
  deep += "b = 1\n";
  FileConfig f;
  // parseConfig takes the text itself; the path is only a label for messages, so /c.toml need not
  // exist.
  Error err = parseConfig("/c.toml", deep, &f);
  ASSERT_NE(As<ConfigError>(err), nullptr);
  EXPECT_EQ(err.message(), "/c.toml holds more than 4096 points (.), and no config file of this client nests so deep");
  // Nested values are bounded by the decoder itself.
  err = parseConfig("/c.toml", "x = " + std::string(100000, '['), &f);
  ASSERT_NE(As<ConfigError>(err), nullptr);
  EXPECT_TRUE(err.message().starts_with("/c.toml: line 1, column ")) << err.message();
}

TEST(ReadConfig, TableHeadersTheDecoderDoesNotExpectAreRefusedInWords) {
  // The decoder asserts that a table header starts a key; these break that
  // and must come back as a config_error, not an abort.
  for (std::string_view text : {std::string_view("[$]\n"), std::string_view("[ $]\n"), std::string_view("[[$]]\n"), std::string_view("[\0", 2)}) {
    // The last text is built with an explicit length of 2 because it ends in a NUL; made from the
    // bare literal, the view would stop at the NUL and hold only the bracket.
    FileConfig f;
    Error err = parseConfig("/c.toml", text, &f);
    ASSERT_NE(As<ConfigError>(err), nullptr) << text;
    EXPECT_TRUE(err.message().starts_with("/c.toml: line 1, column ")) << err.message();
  }
}

TEST(ReadConfig, DecodesEveryKey) {
  TempDir dir;
  // Top-level keys must stand before the first table header, or they would belong to that table.
  // The dotted inbox.show.headers already creates inbox, and [inbox.list] further down adds a
  // second table inside it, so both forms have to end up in the same struct.
  dir.Write("c.toml", R"(# the keys out of their order, quoted and dotted forms mixed
"no-prompt" = false
base-dir = '/b'
mail-dir = "/m"
identity-file = "/b/id"
rotating-keys-dir = "~/keys"
inbox-dir = "in"
server = "https://example.net"
ca-file = "ca.pem"
prekey-lifetime = "2d"
certificate-lifetime = "30d"
agent = "none"
askpass = "/bin/ask"
add-keys-to-agent = "1h"
unsafe-inbox-permissions = true
unsafe-state-permissions = false
inbox.show.headers = false
[recv]
exec = ["prog", "-a", ""]
wait = "30s"
drain-time = "5m"
headers = true
exec-timeout = "10s"
[policy]
admit = "allowed"
unknown = "inbox"
[inbox.list]
headers = true
)");
  FileConfig f;
  Error err = readConfig(dir.File("c.toml"), &f);
  ASSERT_TRUE(err.ok()) << err.message();
  // Values are kept just as written: "~/keys" is not expanded, "in" and "ca.pem" stay relative,
  // and lifetimes stay text. Code that uses a FileConfig has to resolve them itself.
  EXPECT_EQ(f.baseDir, "/b");
  EXPECT_EQ(f.mailDir, "/m");
  EXPECT_EQ(f.identityFile, "/b/id");
  EXPECT_EQ(f.rotatingKeysDir, "~/keys");
  EXPECT_EQ(f.inboxDir, "in");
  EXPECT_EQ(f.server, "https://example.net");
  EXPECT_EQ(f.caFile, "ca.pem");
  EXPECT_EQ(f.prekeyLifetime, "2d");
  EXPECT_EQ(f.certificateLifetime, "30d");
  EXPECT_EQ(f.agent, "none");
  EXPECT_EQ(f.askpass, "/bin/ask");
  EXPECT_EQ(f.addKeysToAgent, "1h");
  // Compared as an optional so that a key set to false differs from a key left out. A plain test
  // for false could not tell the two apart.
  EXPECT_EQ(f.noPrompt, std::optional<bool>(false));
  EXPECT_EQ(f.unsafeInboxPermissions, std::optional<bool>(true));
  EXPECT_EQ(f.unsafeStatePermissions, std::optional<bool>(false));
  EXPECT_EQ(f.policy.unknown, "inbox");
  EXPECT_EQ(f.policy.admit, "allowed");
  EXPECT_EQ(f.recv.wait, "30s");
  EXPECT_EQ(f.recv.drainTime, "5m");
  EXPECT_EQ(f.recv.headers, std::optional<bool>(true));
  // The empty last item is kept. An empty text is refused as the value of a key, but inside a list
  // it is a valid argument.
  EXPECT_EQ(f.recv.exec, (std::optional<std::vector<std::string>>{{"prog", "-a", ""}}));
  EXPECT_EQ(f.recv.execTimeout, "10s");
  EXPECT_EQ(f.inbox.list.headers, std::optional<bool>(true));
  EXPECT_EQ(f.inbox.show.headers, std::optional<bool>(false));

  // An empty file sets nothing: every boolean stays absent.
  dir.Write("empty.toml", "");
  FileConfig e;
  ASSERT_TRUE(readConfig(dir.File("empty.toml"), &e).ok());
  EXPECT_FALSE(e.noPrompt.has_value());
  EXPECT_FALSE(e.recv.exec.has_value());
  EXPECT_FALSE(e.inbox.list.headers.has_value());
}

TEST(ReadConfig, ChecksTheFileItOpens) {
  TempDir dir;
  const std::string path = dir.File("c.toml");
  dir.Write("c.toml", "server = \"https://example.net\"\n");
  FileConfig f;

  // Mode 0664 has write permission for the group and 0606 for everyone else; either bit alone is
  // enough for a refusal. Being readable by others is accepted, as 0644 shows. chmod sets the bits
  // exactly, whatever the umask is.
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  Error err = readConfig(path, &f);
  ASSERT_NE(As<ConfigError>(err), nullptr);
  EXPECT_EQ(As<ConfigError>(err)->file, path);
  EXPECT_EQ(err.message(), path + " is writable by others (mode 0664): chmod go-w it");

  ASSERT_EQ(chmod(path.c_str(), 0606), 0);
  EXPECT_EQ(readConfig(path, &f).message(), path + " is writable by others (mode 0606): chmod go-w it");

  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(readConfig(path, &f).ok());

  // Only root can give a file to another user, so the owner check is tested only in a run as root.
  // The file still has mode 0644 here, so it passes the mode check and reaches the owner check.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    err = readConfig(path, &f);
    ASSERT_NE(As<ConfigError>(err), nullptr);
    EXPECT_EQ(err.message(), path + " is owned by another user (uid 65534): chown it to yourself");
    // The mode is checked first.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Both checks would now refuse the file, and the message names the mode.
    EXPECT_EQ(readConfig(path, &f).message(), path + " is writable by others (mode 0666): chmod go-w it");
  }

  // Through a link, the file it names is the one checked.
  dir.Write("target.toml", "");
  ASSERT_EQ(chmod(dir.File("target.toml").c_str(), 0620), 0);
  ASSERT_EQ(symlink(dir.File("target.toml").c_str(), dir.File("link.toml").c_str()), 0);
  // The mode in the message, 0620, is the target's, while the path is the link's, which is the
  // name the user gave.
  EXPECT_EQ(readConfig(dir.File("link.toml"), &f).message(),
            dir.File("link.toml") + " is writable by others (mode 0620): chmod go-w it");
}

TEST(ReadConfig, MissingOrUnreadableFileKeepsItsCause) {
  TempDir dir;
  FileConfig f;
  Error missing = readConfig(dir.File("none.toml"), &f);
  ASSERT_NE(As<ConfigError>(missing), nullptr);
  EXPECT_EQ(As<ConfigError>(missing)->file, dir.File("none.toml"));
  // IsErrno looks through the ConfigError to the system error beneath it, so callers can tell a
  // missing file from a refused one without reading the message.
  EXPECT_TRUE(IsErrno(missing, ENOENT));

  // A directory exists and can be opened for reading, so it must be told apart from a missing file
  // by EISDIR.
  Error directory = readConfig(dir.path(), &f);
  ASSERT_NE(As<ConfigError>(directory), nullptr);
  EXPECT_TRUE(IsErrno(directory, EISDIR));
}

TEST(Profile, NamesAndTheirRefusal) {
  // A name becomes part of a file name, as in work.toml, so points, slashes and blanks are out. A
  // lone "-" passes, since no character has a special place; letters beyond ASCII and a trailing
  // newline do not.
  for (std::string_view good : {"default", "work-2", "A_b", "-"}) EXPECT_TRUE(isProfileName(good)) << good;
  for (std::string_view bad : {"", "a b", "a.b", "a/b", "é", "x\n"}) EXPECT_FALSE(isProfileName(bad)) << bad;

  Error err = checkProfile("a b");
  const ConfigError* ce = As<ConfigError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->key, "profile");
  // The name is refused before a path is made from it, so there is no file to report.
  EXPECT_EQ(ce->file, "");
  EXPECT_EQ(err.message(), "\"a b\" names no profile: one is letters, digits, - and _");
  // At most 60 characters of it are quoted.
  EXPECT_EQ(checkProfile(std::string(70, ' ')).message(),
            "\"" + std::string(60, ' ') + "\" names no profile: one is letters, digits, - and _");
}

TEST(Profile, ConfigDirectory) {
  {
    // The trailing slash must not leave a double slash in the result. HOME is absent, which shows
    // that an absolute XDG_CONFIG_HOME is enough by itself.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg/");
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(configDir().value_or("?"), "/x/cfg/nevrik");
    EXPECT_EQ(profileFile("work").value_or("?"), "/x/cfg/nevrik/work.toml");
  }
  {
    // A relative XDG_CONFIG_HOME is passed over without an error, and the directory falls back to
    // .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "rel/cfg");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(configDir().value_or("?"), "/home/u/.config/nevrik");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // HOME is the last resort, so a relative one is an error that quotes the value, not something
    // to skip.
    ScopedEnv home("HOME", "home/u");
    Result<std::string> dir = configDir();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "the home directory is not an absolute path: home/u");
  }
  {
    // An empty XDG_CONFIG_HOME counts as not set. With no HOME either, nothing is left to build a
    // path from.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(configDir().ok());
  }
}

// Reads `k = <s>` back through the TOML decoder.
std::optional<std::string> DecodeBack(const std::string& s) {
  // No quotes are added here, so s must bring its own. A syntax error, a missing key and a value
  // that is not a string all give nullopt, which never equals the expected text.
  toml::parse_result r = toml::parse("k = " + s + "\n");
  if (!r) return std::nullopt;
  const auto* v = r.table().get("k");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string()->get();
}

TEST(TomlString, EveryFormReadsBackAsItsText) {
  struct Case {
    std::string text;
    std::string toml;
  };
  // Single quotes are chosen for a text with a backslash but no apostrophe or control character,
  // as in 'D:\x', because nothing is escaped between them. Other texts get double quotes with
  // escapes, so C:\it's becomes "C:\\it's". In that form <, >, & and U+2028 and U+2029 are escaped
  // too, while U+2028 stays raw in single quotes. The NUL case passes its length, 6, so that the
  // text is not cut at the NUL.
  const Case cases[] = {
      {"D:\\x", "'D:\\x'"},
      {"a<b", "\"a\\u003cb\""},
      {"x>y&z", "\"x\\u003ey\\u0026z\""},
      {"", "\"\""},
      {"plain/path", "\"plain/path\""},
      {"it's", "\"it's\""},
      {"q\"uote", "\"q\\\"uote\""},
      {"C:\\it's", "\"C:\\\\it's\""},
      {"C:\\a\tb", "\"C:\\\\a\\tb\""},
      {"C:\\a\nb\r", "\"C:\\\\a\\nb\\r\""},
      {"C:\\a\x01", "\"C:\\\\a\\u0001\""},
      {std::string("C:\\a\0b", 6), "\"C:\\\\a\\u0000b\""},
      {"del\x7f", "\"del\\u007f\""},
      {"C:\\del\x7f", "\"C:\\\\del\\u007f\""},
      {"C:\\\u00e9\u2028", "'C:\\\u00e9\u2028'"},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"\x1f\x1b", "\"\\u001f\\u001b\""},
      {"\u00e9t\u00e9 \U0001F600", "\"\u00e9t\u00e9 \U0001F600\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(tomlString(c.text), c.toml);
    // The exact spelling above could be pinned and still be wrong TOML; reading it back shows that
    // the decoder gets the same text.
    EXPECT_EQ(DecodeBack(tomlString(c.text)), std::optional<std::string>(c.text));
  }
}

TemplateInput Input() {
  // Leaves the XDG directories and the flag values empty, so a test sets just the fields it is
  // about.
  TemplateInput in;
  in.file = "/cfg/nevrik/default.toml";
  in.profile = "default";
  in.cwd = "/work/here";
  in.defaultServer = "https://mail.example";
  return in;
}

TEST(Template, Defaults) {
  // The four places are written as live lines while other settings stay commented out. ca-file has
  // no line at all, since none was given. The "~" is kept as it is and not replaced by a home
  // directory.
  Result<std::string> t = templateFor(Input());
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t,
            "# nevrik profile \"default\". Commented lines show the default: uncomment to change.\n"
            "# `nevrik config` prints every value as resolved.\n"
            "base-dir = \"~/.local/share/nevrik/default\"\n"
            "mail-dir = \"~/.local/share/nevrik/default/mail\"\n"
            "identity-file = \"~/.local/share/nevrik/default/identity\"\n"
            "rotating-keys-dir = \"~/.local/state/nevrik/default/keys\"\n"
            "\n"
            "# inbox-dir = \"~/.local/share/nevrik/default/mail/inbox\"\n"
            "# server = \"https://mail.example\"\n"
            "# prekey-lifetime = \"8d\"\n"
            "# certificate-lifetime = \"45d1h\"\n"
            "\n"
            "# [policy]\n"
            "# unknown = \"held\"\n"
            "# admit = \"all\"\n"
            "\n"
            "# [recv]\n"
            "# drain-time = \"15m\"\n"
            "# headers = false\n");
}

TEST(Template, FlagsAndPlaces) {
  TemplateInput in = Input();
  in.profile = "work";
  // The trailing slash is dropped when the path is joined, giving /data/nevrik/work. Only base-dir
  // shows it here, because mail-dir and identity-file are given below.
  in.xdgDataHome = "/data/";
  in.xdgStateHome = "state";  // not absolute: the default stands
  // A relative place is joined to cwd and then tidied: /work/here/m/../mail becomes
  // /work/here/mail. A leading ~, as in ~alice/id, counts as already anchored and is not joined,
  // and an absolute path is only tidied, so /in//box/ becomes /in/box.
  in.mailDir = "m/../mail";
  in.identityFile = "~alice/id";
  in.inbox = "/in//box/";
  in.server = "http://127.0.0.1:8080";
  in.caFile = "ca.pem";
  in.prekeyLifetime = "2d";
  in.certLifetime = "30d";
  Result<std::string> t = templateFor(in);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t,
            "# nevrik profile \"work\". Commented lines show the default: uncomment to change.\n"
            "# `nevrik config` prints every value as resolved.\n"
            "base-dir = \"/data/nevrik/work\"\n"
            "mail-dir = \"/work/here/mail\"\n"
            "identity-file = \"~alice/id\"\n"
            "rotating-keys-dir = \"~/.local/state/nevrik/work/keys\"\n"
            "\n"
            "inbox-dir = \"/in/box\"\n"
            "server = \"http://127.0.0.1:8080\"\n"
            "ca-file = \"/work/here/ca.pem\"\n"
            "prekey-lifetime = \"2d\"\n"
            "certificate-lifetime = \"30d\"\n"
            "\n"
            "# [policy]\n"
            "# unknown = \"held\"\n"
            "# admit = \"all\"\n"
            "\n"
            "# [recv]\n"
            "# drain-time = \"15m\"\n"
            "# headers = false\n");

  // A Windows-like place goes in single quotes, and the template decodes
  // to the places it names.
  in.baseDir = "/b\\x";
  t = templateFor(in);
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t->find("base-dir = '/b\\x'\n"), std::string::npos);
  FileConfig f;
  // Decoding the template checks it against the reader's own rules: a key the reader does not
  // know, or an empty value, would be refused. The backslash comes back single, because in double
  // quotes \x would have been read as an escape.
  Error err = parseConfig(in.file, *t, &f);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(f.baseDir, "/b\\x");
  EXPECT_EQ(f.mailDir, "/work/here/mail");
  EXPECT_EQ(f.caFile, "/work/here/ca.pem");
  EXPECT_EQ(f.certificateLifetime, "30d");
}

TEST(Template, RefusesTextThatIsNotUtf8) {
  struct Case {
    // A pointer to the member, so that one loop can spoil a different field in each case.
    std::string TemplateInput::*field;
    std::string value;
    std::string key;
  };
  // The values end in bytes that are invalid where they stand: 0xff and 0xfe occur nowhere in
  // UTF-8, 0xc3 lacks its second byte and 0x80 has no first one. A bad directory is reported under
  // the first key built from it: xdgDataHome also feeds mail-dir and identity-file, but base-dir
  // is the one named.
  const Case cases[] = {
      {&TemplateInput::baseDir, "/b\xff", "base-dir"},
      {&TemplateInput::rotatingKeysDir, "~/k\xc3", "rotating-keys-dir"},
      {&TemplateInput::server, "https://x\x80", "server"},
      {&TemplateInput::prekeyLifetime, "2d\xfe", "prekey-lifetime"},
      {&TemplateInput::xdgDataHome, "/d\xff", "base-dir"},
      {&TemplateInput::cwd, "/c\xff", "ca-file"},  // only ca-file is relative here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TemplateInput in = Input();
    in.caFile = "ca.pem";
    // Set after caFile, which stays relative in every case; without it, the bad cwd would not get
    // into the template and nothing would be refused.
    in.*c.field = c.value;
    Result<std::string> t = templateFor(in);
    ASSERT_FALSE(t.ok());
    const ConfigError* ce = As<ConfigError>(t.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->key, c.key);
    EXPECT_EQ(ce->file, in.file);
    EXPECT_TRUE(t.error().message().starts_with(in.file + ": " + c.key + " \"")) << t.error().message();
    EXPECT_TRUE(t.error().message().ends_with(" is not UTF-8 text, which a config file cannot hold"));
  }
}

TEST(FindConfig, ChoosesTheFile) {
  TempDir dir;  // the current directory, and XDG_CONFIG_HOME
  ASSERT_EQ(mkdir(dir.File("nevrik").c_str(), 0700), 0);
  // Each file holds a different server, so the value read back tells which file was opened.
  dir.Write("a.toml", "server = \"https://a\"\n");
  dir.Write("nevrik/default.toml", "server = \"https://default\"\n");
  dir.Write("nevrik/p.toml", "server = \"https://p\"\n");
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());

  // One choice and its outcome. errFile decides how server is read: when it is empty the choice
  // must succeed and server is the decoded value; otherwise server is the full error message.
  struct Case {
    std::string_view name;
    ConfigChoice choice;
    std::string_view file;     // %F: the temporary directory
    std::string_view profile;
    std::string_view server;   // the value read, or the error's words
    std::string_view errFile;  // for an error: its file ("-": none)
  };
  const std::string d = dir.path();
  // A flag outranks an environment variable, even one of the other kind, while the two variables
  // together are refused. Something named outright must exist: mayRunWithout does not excuse a
  // missing --config file or NEVRIK_PROFILE, and init does not create the former. The last case
  // gets by without its file because base and mail directories are given, and it still reports the
  // profile name.
  const Case cases[] = {
      {"--config hides NEVRIK_PROFILE", {.configFlag = "./a.toml", .envProfile = "work", .cwd = d}, "%F/a.toml",
       "", "https://a", ""},
      {"--profile hides NEVRIK_CONFIG", {.profileFlag = "p", .envConfig = "/none.toml", .cwd = d},
       "%F/nevrik/p.toml", "p", "https://p", ""},
      {"NEVRIK_CONFIG", {.envConfig = "a.toml", .cwd = d}, "%F/a.toml", "", "https://a", ""},
      {"the default profile", {.cwd = d}, "%F/nevrik/default.toml", "default", "https://default", ""},
      {"both variables", {.envConfig = "a.toml", .envProfile = "p", .cwd = d}, "", "",
       "$NEVRIK_CONFIG and $NEVRIK_PROFILE each name a config file: set one", "-"},
      {"a profile that is no name", {.profileFlag = "a b", .cwd = d}, "", "",
       "\"a b\" names no profile: one is letters, digits, - and _", "-"},
      {"a named file missing", {.configFlag = "missing.toml", .cwd = d, .mayRunWithout = true}, "", "",
       "no config file at %F/missing.toml", "%F/missing.toml"},
      {"init does not make a named file", {.configFlag = "/none/x.toml", .cwd = d, .init = true}, "", "",
       "no config file at /none/x.toml", "/none/x.toml"},
      {"a named profile missing", {.envProfile = "work", .cwd = d, .mayRunWithout = true}, "", "",
       "no config file at %F/nevrik/work.toml: nevrik init makes one", "%F/nevrik/work.toml"},
      {"a profile missing, run without it", {.profileFlag = "work", .cwd = d, .mayRunWithout = false,
       .baseAndMailGiven = true}, "", "work", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file in Input() is a fixed path that does not exist under the temporary directory, so
    // the expected paths can only come from the choice and the environment.
    Result<FoundConfig> found = findConfig(c.choice, Input());
    if (!c.errFile.empty()) {
      ASSERT_FALSE(found.ok());
      const ConfigError* ce = As<ConfigError>(found.error());
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(found.error().message(), Fill(c.server, d));
      // "-" stands for an error with no file, because an empty errFile already means success.
      EXPECT_EQ(ce->file, c.errFile == "-" ? "" : Fill(c.errFile, d));
      EXPECT_EQ(ce->key, c.name == "a profile that is no name" ? "profile" : "");
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->file, Fill(c.file, d));
    EXPECT_EQ(found->profile, c.profile);
    EXPECT_EQ(found->values.server, c.server);
    EXPECT_FALSE(found->pending.has_value());
  }

  // With no file, the default profile runs without one when the command
  // may; init decodes the template in its place, to be written later.
  ASSERT_EQ(unlink(dir.File("nevrik/default.toml").c_str()), 0);
  Result<FoundConfig> none = findConfig({.cwd = d, .mayRunWithout = true}, Input());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->file, "");
  // The same choice without mayRunWithout fails, so running with no file depends on the command's
  // consent and not on the profile being the default.
  EXPECT_EQ(findConfig({.cwd = d}, Input()).error().message(),
            "no config file at " + d + "/nevrik/default.toml: nevrik init makes one");
  Result<FoundConfig> init = findConfig({.cwd = d, .init = true}, Input());
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_EQ(init->file, d + "/nevrik/default.toml");
  // This value comes from the template, as no file was read: init hands back settings ready for
  // use along with the text they were decoded from, in pending.
  EXPECT_EQ(init->values.baseDir, "~/.local/share/nevrik/default");
  ASSERT_TRUE(init->pending.has_value());
  EXPECT_TRUE(init->pending->starts_with("# nevrik profile \"default\"."));
  EXPECT_EQ(Entries(dir.File("nevrik")), std::vector<std::string>{"p.toml"}) << "nothing written yet";

  // A refused template leaves no file and no temporary.
  TemplateInput bad = Input();
  bad.baseDir = "/b\xff";
  // The template is built and checked before anything touches the disk, so the error names the key
  // and the directory listing below is unchanged.
  EXPECT_EQ(As<ConfigError>(findConfig({.cwd = d, .init = true}, bad).error())->key, "base-dir");
  EXPECT_EQ(Entries(dir.File("nevrik")), std::vector<std::string>{"p.toml"});
}

TEST(WriteConfigFile, WholeOrNotAtAll) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/work.toml";
  // The modes below are the file's own, under any umask.
  const mode_t umasked = umask(0777);
  // Under umask 0777 a new file or directory gets no permissions at all, whatever mode is asked
  // for. The 0600 and 0700 expected below therefore require the modes to be set explicitly after
  // creation.
  const Error written = writeConfigFile(path, "server = \"x\"\n");
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would then create files they cannot open.
  umask(umasked);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(dir.Read("a/b/work.toml"), "server = \"x\"\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/a").c_str(), &st), 0);
  // The missing parents are made along with the file, and they are closed to other users too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The finished file is the only entry, so a successful write leaves no temporary behind either.
  EXPECT_EQ(Entries(dir.path() + "/a/b"), std::vector<std::string>{"work.toml"});

  // A rename that fails (a directory in the way) leaves no temporary.
  ASSERT_EQ(mkdir((dir.path() + "/a/b/dir.toml").c_str(), 0700), 0);
  Error err = writeConfigFile(dir.path() + "/a/b/dir.toml", "x = 1\n");
  EXPECT_FALSE(err.ok());
  // A file cannot be renamed over a directory, which gives EISDIR. By then the new content is
  // already in a temporary, and that has to be removed on this path as well.
  EXPECT_TRUE(IsErrno(err, EISDIR)) << err.message();
  auto names = Entries(dir.path() + "/a/b");
  // readdir promises no order, so the two names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir.toml", "work.toml"}));

  // A directory that cannot be made: nothing is written.
  dir.Write("file", "");
  // "file" is a regular file used as a parent directory, so the failure comes while the
  // directories are made, before there is a place for a temporary.
  EXPECT_TRUE(IsErrno(writeConfigFile(dir.path() + "/file/x.toml", "x"), ENOTDIR));
}

}  // namespace
}  // namespace nevrik::cmd
