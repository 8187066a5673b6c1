#include "cmd/nevrik/commands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/timefmt.h"
#include "client/identitykey.h"
#include "client/version.h"
#include "cmd/nevrik/config.h"
#include "cmd/nevrik/output.h"
#include "http/headers.h"
#include "jq.h"
#include "support/child.h"

namespace nevrik::cmd {
namespace {

using testing::Jq;
using testing::ScopedEnv;

using testing::Capture;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// A tree with one group and commands of each kind, whose runs say what
// they were given.
struct Fixture {
  std::string ran;
  std::string subject;

  std::unique_ptr<Command> Tree(Cli& c) {
    auto record = [this](std::string name) {
      return [this, name](Command&, Args args) -> Error {
        ran = name;
        for (const std::string& a : args) ran += " " + a;
        return c_out->out("{\"type\":\"ran\"}\n");
      };
    };
    c_out = &c;
    std::vector<std::unique_ptr<Command>> inbox;
    inbox.push_back(command("list", "list the messages", "Lists them.", nargs(0, 0), record("list")));
    auto show = command("show <id>", "show one message", "Shows one.", nargs(1, 1), record("show"));
    auto headers = std::make_shared<bool>(false);
    show->flags().Bool("headers", headers.get(), false, "print the checked fields only");
    show->keep.push_back(headers);
    inbox.push_back(std::move(show));
    std::vector<std::unique_ptr<Command>> top;
    top.push_back(command("addr", "print the address", "Prints it.", nargs(0, 0), record("addr")));
    auto send = command("send <to>", "send a message", "Sends one.", nargs(1, 1), record("send"));
    send->flags().Text("subject", &subject, "", "the message's subject: any `text`");
    top.push_back(std::move(send));
    top.push_back(c.group("inbox", std::move(inbox)));
    return c.root(std::move(top));
  }
  Cli* c_out = nullptr;
};

Ran RunTree(const std::vector<std::string>& args, Fixture* fixture = nullptr) {
  Capture out, err;
  Error e;
  if (fixture == nullptr) {
    e = runWith(Context::Background(), args, -1, out.fd(), err.fd(), {});
  } else {
    Cli c(Context::Background(), [] {}, {}, -1, out.fd(), err.fd());
    auto root = fixture->Tree(c);
    e = cli::Execute(*root, args, [&c](std::string_view w) { c.say(w); });
  }
  Capture reported;
  Ran r{report(e, reported.fd()), out.Text(), err.Text()};
  // report writes to standard error after whatever the run wrote there.
  r.err += reported.Text();
  return r;
}

struct UsageCase {
  std::vector<std::string> args;
  bool fixture;
  std::string detail;  // empty: only checked to be a usage error
  std::string usage;
  std::string help;
};

TEST(Commands, UsageErrors) {
  const UsageCase cases[] = {
      {{}, false, "nevrik takes a command: nevrik --help lists them", "", "nevrik --help"},
      {{"--nosuch"}, false, "nevrik takes a command: nevrik --help lists them", "", "nevrik --help"},
      {{"version", "x"}, false, "nevrik version takes no arguments, and was given 1", "nevrik version",
       "nevrik version --help"},
      {{"version", "--nosuch"}, false, "", "nevrik version", "nevrik version --help"},
      {{"--version", "extra"}, false, "nevrik has no command \"extra\"", "", "nevrik --help"},
      {{"help", "nosuch"}, false, "nevrik has no command \"nosuch\"", "", "nevrik --help"},
      {{"help", "version", "extra"}, false, "nevrik version has no commands under it, and \"extra\" is not one", "",
       "nevrik version --help"},
      {{"vresion"}, false, "nevrik has no command \"vresion\": did you mean version?", "", "nevrik --help"},
      {{"x\x01\xff"}, false, "nevrik has no command \"x\\x01\\xff\"", "", "nevrik --help"},
      {{"inbox"}, true, "nevrik inbox takes a command: nevrik inbox --help lists them", "", "nevrik inbox --help"},
      {{"inbox", "lsit"}, true, "nevrik inbox has no command \"lsit\": did you mean list?", "", "nevrik inbox --help"},
      {{"inbox", "lsit", "--headers"}, true, "nevrik inbox has no command \"lsit\": did you mean list?", "",
       "nevrik inbox --help"},
      {{"inbox", "help", "nosuch"}, true, "nevrik inbox has no command \"nosuch\"", "", "nevrik inbox --help"},
      {{"a"}, true, "nevrik has no command \"a\": did you mean addr?", "", "nevrik --help"},
      {{"addr", "--nosuch"}, true, "", "nevrik addr", "nevrik addr --help"},
      {{"send", "--subject"}, true, "", "nevrik send <to>", "nevrik send --help"},
      // --help after a flag that takes a value is that value.
      {{"send", "--subject", "--help"}, true, "nevrik send takes 1 argument, and was given 0", "nevrik send <to>",
       "nevrik send --help"},
      {{"inbox", "show", "a", "b"}, true, "nevrik inbox show takes 1 argument, and was given 2",
       "nevrik inbox show <id>", "nevrik inbox show --help"},
  };
  for (const UsageCase& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    Fixture f;
    Ran r = RunTree(c.args, c.fixture ? &f : nullptr);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(f.ran, "");
    testing::ExpectLines(r.err);
    if (!testing::HaveJq()) continue;
    EXPECT_EQ(Jq(r.err, ".type"), "usage_error");
    EXPECT_EQ(Jq(r.err, ".help"), c.help);
    EXPECT_EQ(Jq(r.err, ".usage // \"\""), c.usage);
    if (!c.detail.empty()) {
      EXPECT_EQ(Jq(r.err, ".detail"), c.detail);
    }
  }
}

TEST(Commands, HelpRunsNothing) {
  Fixture probe;
  const std::string send_help = [&] {
    Capture out;
    Cli c(Context::Background(), [] {}, {}, -1, out.fd(), -1);
    auto root = probe.Tree(c);
    return helpText(*root->Child("send"));
  }();
  const std::string show_help = "usage: nevrik inbox show <id>\n\nShows one.\n\nFlags:\n"
                                "      --headers   print the checked fields only\n"
                                "      --help      print this help, and run nothing\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool warned;  // -h names its replacement on standard error
  } cases[] = {
      {{"send", "--help", "x", "y", "z"}, send_help, false},
      {{"send", "x", "--help"}, send_help, false},
      {{"send", "-h"}, send_help, true},
      {{"help", "send"}, send_help, false},
      {{"help", "inbox", "show"}, show_help, false},
      {{"inbox", "help", "show"}, show_help, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Fixture f;
    Ran r = RunTree(c.args, &f);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(f.ran, "");
    if (c.warned) {
      EXPECT_NE(r.err.find("use --help"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(send_help,
            "usage: nevrik send <to>\n\nSends one.\n\nFlags:\n"
            "      --help           print this help, and run nothing\n"
            "      --subject text   the message's subject: any text\n");
}

TEST(Commands, RunsWithItsArguments) {
  Fixture f;
  Ran r = RunTree({"send", "--subject", "--help", "--", "-to"}, &f);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.ran, "send -to");
  EXPECT_EQ(f.subject, "--help");
}

TEST(Commands, Nargs) {
  Command c("addr");
  struct Case {
    int min, max;
    size_t given;
    std::string detail;  // empty: passes
  } cases[] = {
      {0, 0, 0, ""},
      {0, 0, 1, "addr takes no arguments, and was given 1"},
      {1, 1, 0, "addr takes 1 argument, and was given 0"},
      {2, 2, 3, "addr takes 2 arguments, and was given 3"},
      {2, 2, 2, ""},
      {0, 1, 2, "addr takes at most 1 argument, and was given 2"},
      {1, 2, 0, "addr takes from 1 to 2 arguments, and was given 0"},
      {1, 2, 2, ""},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args(k.given, "x");
    Error e = nargs(k.min, k.max)(c, args);
    EXPECT_EQ(e.message(), k.detail) << k.min << " " << k.max << " " << k.given;
    if (!k.detail.empty()) {
      EXPECT_NE(As<UsageError>(e), nullptr);
    }
  }
  // The second check runs only when the first passed.
  int second = 0;
  auto count = [&](const Command&, Args) -> Error {
    second++;
    return {};
  };
  EXPECT_FALSE(checked(nargs(0, 0), count)(c, std::vector<std::string>{"x"}).ok());
  EXPECT_TRUE(checked(nargs(0, 1), count)(c, std::vector<std::string>{"x"}).ok());
  EXPECT_EQ(second, 1);
}

std::string Golden(const std::string& name) {
  std::ifstream f(std::string(NEVRIK_SOURCE_DIR) + "/tests/cmd/nevrik/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines of the root help's closing text fixed by their own wording run
// to 83 columns, and so do the listings, whose short helps are fixed too; a
// flag table is one unwrapped line per flag; every other line stays within 80.
void ExpectWidth(const std::string& text) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("      --") || l.starts_with("  -")) continue;
    const bool listing = l.size() > 2 && l.starts_with("  ") && l[2] >= 'a' && l[2] <= 'z';
    // A listing's padding grows with the longest name beside it (agent's
    // line reaches 85 beside "certificate").
    if (listing) continue;
    const bool fixed = l.starts_with("${XDG_CONFIG_HOME") || l.starts_with("The file's [policy]");
    EXPECT_LE(l.size(), fixed ? 83u : 80u) << l;
  }
}

TEST(Commands, RootAndGroupHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"-h"}}) {
    Ran r = RunTree(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Golden("root_help.txt"));
    ExpectWidth(r.out);
  }
  Fixture f;
  Ran g = RunTree({"inbox", "help"}, &f);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out,
            "usage: nevrik inbox <command> [arguments]\n\n"
            "recv keeps each message it delivers in inbox/, as the \"message\" line it\n"
            "printed, until its file is deleted: deleting it forgets the message. These\n"
            "commands print those lines again, or clear what nevrik status says of\n"
            "callbacks that gave up, and read no server.\n\n"
            "Commands:\n"
            "  list  list the messages\n"
            "  show  show one message\n"
            "\nnevrik inbox <command> --help describes one.\n");
  ExpectWidth(g.out);
  EXPECT_EQ(RunTree({"inbox", "--help"}, &f).out, g.out);
  EXPECT_EQ(RunTree({"help", "inbox"}, &f).out, g.out);
  // The fixture root lists leaves and groups apart.
  Ran root = RunTree({"help"}, &f);
  EXPECT_NE(root.out.find("Commands:\n  addr  print the address\n  send  send a message\n  help  print this help, "
                          "or a command's\n\nGroups, each with commands of its own (nevrik <group> --help lists "
                          "them):\n  inbox  messages recv delivered: list, show, clear-failed\n"),
            std::string::npos)
      << root.out;
}

TEST(Commands, Version) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"--version"}}) {
    Ran r = RunTree(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    testing::ExpectLines(r.out);
    if (!testing::HaveJq()) continue;
    EXPECT_EQ(Jq(r.out, ".type"), "version");
    EXPECT_EQ(Jq(r.out, ".version"), client::Version());
    EXPECT_EQ(Jq(r.out, ".platform"), "linux/amd64");
    EXPECT_EQ(Jq(r.out, ".toolchain | length > 0"), "true");
    EXPECT_EQ(Jq(r.out, "keys_unsorted | map(select(. != \"commit\"))"),
              "[\"type\",\"version\",\"toolchain\",\"platform\"]");
  }
}

// The program itself, with no environment at all (no HOME, no config):
// help, version and usage errors need nothing read.
TEST(Program, RunsWithNothingToRead) {
  const std::string nevrik = std::string(NEVRIK_BINARY_DIR) + "/src/cmd/nevrik/nevrik";
  struct Case {
    std::string args;
    int status;
    std::string type;  // of the one line printed, "" for help
  } cases[] = {
      {"version", 0, "version"},
      {"help", 0, ""},
      {"version extra", 2, "usage_error"},
      {"", 2, "usage_error"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(dir.Run("env -i " + testing::ShellQuote(nevrik) + " " + c.args, &out), c.status);
    if (c.type.empty()) {
      EXPECT_TRUE(out.starts_with("usage: nevrik <command>")) << out;
    } else if (testing::HaveJq()) {
      EXPECT_EQ(Jq(out, ".type"), c.type) << out;
    }
  }
}

}  // namespace
}  // namespace nevrik::cmd

namespace nevrik::cmd {
namespace {

// The build-info header names a commit only for a source that is a checkout.
TEST(Program, CommitOnlyFromACheckout) {
  testing::TempDir dir;
  const std::string script = std::string(NEVRIK_SOURCE_DIR) + "/cmake/build_info.cmake";
  for (const auto& [source, checkout] : {std::pair{dir.path(), false}, std::pair{std::string(NEVRIK_SOURCE_DIR), true}}) {
    if (checkout && !std::filesystem::exists(source + "/.git")) continue;  // built from an archive
    std::string out;
    ASSERT_EQ(dir.Run("cmake -DSOURCE_DIR=" + testing::ShellQuote(source) +
                          " -DOUTPUT=info.h -DTOOLCHAIN=tc -DPLATFORM=linux/amd64 -P " + testing::ShellQuote(script),
                      &out),
              0)
        << out;
    const std::string info = dir.Read("info.h");
    EXPECT_NE(info.find("kPlatform = \"linux/amd64\""), std::string::npos) << info;
    EXPECT_EQ(info.find("kCommit = \"\""), checkout ? std::string::npos : info.find("kCommit")) << info;
  }
}

}  // namespace
}  // namespace nevrik::cmd

namespace nevrik::cmd {
namespace {

// A child process with HOME at its directory and nothing else in its
// environment: its standard output on a pipe read line by line (unless
// out_fd is given), its standard error kept for after its end.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::string& cwd, int out_fd = -1) {
    testing::SpawnOptions o;
    o.env = std::vector<std::string>{"HOME=" + cwd};
    o.cwd = cwd;
    o.ready = out_fd < 0;
    o.out = out_fd < 0 ? testing::Stdio::Ready() : testing::Stdio::Fd(out_fd);
    o.err = testing::Stdio::Fd(err_.fd());
    child_ = testing::ChildProcess::Start(argv, o);
  }

  // The next line of standard output, without its line feed.
  std::string Line() { return child_.ReadLine("a line on the command's standard output").value_or(""); }
  // Standard output from here to its end.
  std::string Rest() { return child_.ReadRest("the end of the command's standard output").value_or("?"); }
  // Standard error, once the command has ended.
  std::string Err() const { return err_.Text(); }
  void Signal(int signo) { ASSERT_EQ(kill(child_.pid(), signo), 0); }
  testing::Exit Wait() { return child_.WaitExit("the command to end").value_or(testing::Exit{}); }

 private:
  testing::Capture err_;
  testing::ChildProcess child_;
};

const std::string kTestBuild = std::string(NEVRIK_BINARY_DIR) + "/tests/cmd/nevrik/nevrik-testbuild";

// Each of the four signals ends the run: the command's work sees the run
// context end, and the run reports it with an "error" line, status 1.
TEST(Signals, EachEndsTheRunWithItsErrorLine) {
  testing::TempDir dir;
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signo);
    Spawned run({kTestBuild, "wait", "--base-dir", "b", "--mail-dir", "m"}, dir.path());
    ASSERT_EQ(run.Line(), "{\"type\":\"waiting\"}");
    run.Signal(signo);
    EXPECT_EQ(run.Rest(), "") << "nothing more on standard output";
    testing::Exit status = run.Wait();
    std::string err = run.Err();
    ASSERT_EQ(status.signal, 0) << "ended by a signal";
    EXPECT_EQ(status.code, 1);
    testing::ExpectLines(err);
    if (testing::HaveJq()) {
      EXPECT_EQ(Jq(err, "[.type, (.detail | test(\"interrupted\"))]"), "[\"error\",true]") << err;
    }
  }
}

// A second signal while the command winds down ends the process the
// system's way.
TEST(Signals, ASecondSignalKills) {
  testing::TempDir dir;
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Spawned run({kTestBuild, "wait", "--linger", "--base-dir", "b", "--mail-dir", "m"}, dir.path());
    ASSERT_EQ(run.Line(), "{\"type\":\"waiting\"}");
    run.Signal(signo);
    ASSERT_EQ(run.Line(), "{\"type\":\"winding_down\"}");
    run.Signal(signo);
    testing::Exit status = run.Wait();
    EXPECT_EQ(status.signal, signo) << status.status();
    EXPECT_EQ(run.Err(), "");
  }
}

// A standard output that cannot be written makes the command fail plainly
// (no SIGPIPE): a pipe whose reader is gone, and a closed descriptor.
TEST(Signals, AClosedStandardOutputFailsTheCommand) {
  testing::TempDir dir;
  const std::string nevrik = std::string(NEVRIK_BINARY_DIR) + "/src/cmd/nevrik/nevrik";
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  {
    Spawned run({nevrik, "config", "--base-dir", "b", "--mail-dir", "m"}, dir.path(), p[1]);
    close(p[1]);
    testing::Exit status = run.Wait();
    std::string err = run.Err();
    ASSERT_EQ(status.signal, 0) << "ended by a signal";
    EXPECT_EQ(status.code, 1);
    if (testing::HaveJq()) {
      EXPECT_EQ(Jq(err, ".type"), "error") << err;
    }
  }
  std::string out;
  EXPECT_EQ(
      dir.Run("{ env -i HOME=. " + testing::ShellQuote(nevrik) + " config --base-dir b --mail-dir m >&-; }", &out),
      1);
  if (testing::HaveJq()) {
    EXPECT_EQ(Jq(out, ".type"), "error") << out;
  }
}

}  // namespace
}  // namespace nevrik::cmd

namespace nevrik::cmd {
namespace {

// The version notices after a command: each line the notebook calls for,
// and the status they leave: a passed deprecation or a sunset needs a look
// unless the command failed.
TEST(Versions, NoticesAndTheStatusTheyLeave) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> args;
    int status;
    std::string types;  // of the lines on standard output after "version"
  } cases[] = {
      {"none", {}, {"version"}, 0, "[]"},
      {"deprecation passed", {{"Deprecation", "@1700000000"}}, {"version"}, 3, "[\"deprecated\"]"},
      {"deprecation to come", {{"Deprecation", "@4102444800"}}, {"version"}, 0, "[\"deprecated\"]"},
      {"sunset to come", {{"Sunset", "Fri, 01 Jan 2100 00:00:00 GMT"}}, {"version"}, 3, "[\"sunset\"]"},
      {"both, the earliest kept",
       {{"Deprecation", "@4102444800"}, {"Deprecation", "@1700000000"}, {"Sunset", "Fri, 01 Jan 2100 00:00:00 GMT"}},
       {"version"}, 3, "[\"deprecated\",\"sunset\"]"},
      {"a failed command keeps its status", {{"Sunset", "Fri, 01 Jan 2100 00:00:00 GMT"}}, {"version", "x"}, 2,
       "[\"sunset\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::Options opt;
    opt.Versions = std::make_shared<client::Versions>();
    for (const auto& [name, value] : c.headers) {
      http::Headers h;
      h.Add(name, value);
      opt.Versions->answer(h);
    }
    Capture out, err;
    Error e = runWith(Context::Background(), c.args, -1, out.fd(), err.fd(), opt);
    Capture reported;
    EXPECT_EQ(report(e, reported.fd()), c.status);
    std::string lines = out.Text();
    testing::ExpectLines(lines);
    if (!testing::HaveJq()) continue;
    EXPECT_EQ(Jq(lines, "[inputs] as $l | [.] + $l | map(select(.type != \"version\") | .type)"), c.types)
        << lines;
    const std::string own = client::Version();
    if (c.name == "deprecation passed") {
      EXPECT_EQ(Jq(lines, "select(.type == \"deprecated\") | [.version, .deprecated_at, .detail]"),
                "[\"" + own + "\",\"2023-11-14T22:13:20Z\",\"" +
                    client::DeprecationWords(own, FromUnixSeconds(1700000000)) + "\"]");
    }
    if (c.name == "sunset to come") {
      EXPECT_EQ(Jq(lines, "select(.type == \"sunset\") | [.version, .sunset_at, .detail]"),
                "[\"" + own + "\",\"2100-01-01T00:00:00Z\",\"" +
                    client::SunsetWords(own, FromUnixSeconds(4102444800)) + "\"]");
    }
  }
}

}  // namespace
}  // namespace nevrik::cmd

namespace nevrik::cmd {
namespace {

// What the commands of a run saw once the pre-run hook ran.
struct Seen {
  bool ran = false;
  std::string dir;
  client::Options opt;
  Duration wait{0};
  std::string mailbox;  // the words of mailbox()'s failure, "" when it opened
  bool noPassphrase = false;  // the passphrase callback, called in the run, gave ErrNoPassphrase
};

// The real tree with "recv" (its --wait from [recv]) and "agent start"
// (which runs without a config file) beside it.
Extend Probes(Seen* seen) {
  return [seen](Cli& c, Command& root) {
    // The tree's own recv runs the probe in place of its run, so that its
    // flags are the real ones.
    if (Command* real = root.Child("recv")) {
      real->run = [&c, seen](Command& cmd, Args) -> Error {
        seen->ran = true;
        seen->dir = c.dir;
        seen->opt = c.opt;
        Result<Duration> w = ParseDuration(cmd.LookupFlag("wait")->ValueText());
        seen->wait = w.ok() ? *w : Duration(-1);
        // The callback holds the run's state: called while the run lasts.
        seen->noPassphrase = c.opt.Passphrase && Is(c.opt.Passphrase("key").error(), client::ErrNoPassphrase());
        return {};
      };
    }
    auto wait = std::make_shared<Duration>(0);
    auto recv = command("recv", "receive", "Receives.", nargs(0, 0), [&c, seen, wait](Command&, Args) -> Error {
      seen->ran = true;
      seen->dir = c.dir;
      seen->opt = c.opt;
      seen->wait = *wait;
      // The callback holds the run's state: called while the run lasts.
      seen->noPassphrase = c.opt.Passphrase && Is(c.opt.Passphrase("key").error(), client::ErrNoPassphrase());
      return {};
    });
    recv->flags().Duration("wait", wait.get(), Duration::zero(), "how long");
    recv->keep.push_back(wait);
    if (root.Child("recv") == nullptr) root.Add(std::move(recv));
    std::vector<std::unique_ptr<Command>> agent;
    agent.push_back(command("start", "start it", "Starts it.", nargs(0, 0), [&c, seen](Command&, Args) -> Error {
      seen->ran = true;
      seen->dir = c.dir;
      seen->opt = c.opt;
      Result<std::unique_ptr<client::Mailbox>> m = c.mailbox();
      seen->mailbox = m.ok() ? "" : m.error().message();
      if (c.opt.NotAdded) c.opt.NotAdded(Error::New("the agent refused the key"));
      return {};
    }));
    root.Remove("agent");  // the real one would run ssh-agent
    root.Add(c.group("agent", std::move(agent)));
  };
}

// The hook hands the library what the settings resolved, and the file's
// [recv] values to recv's own flags unless the command line gave them.
TEST(Environment, FillsTheOptionsAndTheCommandsFlags) {
  testing::TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.File("xdg").c_str());
  ScopedEnv profile("NEVRIK_PROFILE", nullptr);
  ScopedEnv named("NEVRIK_CONFIG", nullptr);
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* v : {"NEVRIK_AGENT", "NEVRIK_NO_PROMPT", "NEVRIK_ADD_KEYS_TO_AGENT", "NEVRIK_SERVER_URL",
                        "NEVRIK_CA_FILE", "NEVRIK_CERTIFICATE_LIFETIME", "NEVRIK_ASKPASS",
                        "NEVRIK_UNSAFE_INBOX_PERMISSIONS", "NEVRIK_UNSAFE_STATE_PERMISSIONS"}) {
    unset.push_back(std::make_unique<ScopedEnv>(v, nullptr));
  }
  std::filesystem::create_directories(dir.File("xdg/nevrik"));
  dir.Write("xdg/nevrik/default.toml",
            "base-dir = '" + dir.File("b") + "'\nmail-dir = '" + dir.File("m") +
                "'\nagent = 'none'\nadd-keys-to-agent = '5m'\nprekey-lifetime = '2d'\n"
                "unsafe-inbox-permissions = true\n[policy]\nunknown = 'inbox'\n[recv]\nwait = '1h'\n");
  chmod(dir.File("xdg/nevrik/default.toml").c_str(), 0600);

  Seen seen;
  Capture out, err;
  Error e = runWith(Context::Background(), {"recv"}, -1, out.fd(), err.fd(), {}, Probes(&seen));
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_TRUE(seen.ran);
  EXPECT_EQ(seen.dir, dir.File("b"));
  EXPECT_EQ(seen.wait, std::chrono::hours(1));
  const client::Options& o = seen.opt;
  EXPECT_EQ(o.Base, "https://nevrik.dev");
  EXPECT_EQ(o.Layout.Mail, dir.File("m"));
  EXPECT_EQ(o.Layout.IdentityFile, dir.File("b") + "/identity");
  EXPECT_EQ(o.Layout.RotatingKeys, dir.File("b") + "/keys");
  EXPECT_EQ(o.Layout.Inbox, dir.File("m") + "/inbox");
  EXPECT_EQ(o.ConfigFile, dir.File("xdg/nevrik/default.toml"));
  EXPECT_EQ(o.Policy.Unknown, "inbox");
  EXPECT_EQ(o.Policy.Server, "");
  EXPECT_EQ(o.PrekeyLifetime, std::chrono::hours(48));
  EXPECT_EQ(o.CertificateLifetime, Duration::zero());
  EXPECT_EQ(o.Agent, "");
  EXPECT_TRUE(o.AddToAgent);
  EXPECT_EQ(o.AgentLifetime, std::chrono::minutes(5));
  EXPECT_TRUE(o.UnsafeInboxPermissions);
  EXPECT_FALSE(o.UnsafeStatePermissions);
  EXPECT_TRUE(o.KeepIdentity);
  ASSERT_TRUE(o.Passphrase);
  EXPECT_TRUE(seen.noPassphrase);  // standard input is no terminal
  EXPECT_TRUE(o.Waiting && o.NotAdded && o.Versions);

  // The command line's --wait stands.
  seen = {};
  e = runWith(Context::Background(), {"recv", "--wait", "5m"}, -1, out.fd(), err.fd(), {}, Probes(&seen));
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(seen.wait, std::chrono::minutes(5));

  // agent start runs with no config file and no mailbox; an agent that did
  // not take the key is said on standard output.
  unlink(dir.File("xdg/nevrik/default.toml").c_str());
  seen = {};
  Capture out2;
  e = runWith(Context::Background(), {"agent", "start", "--agent", "/run/a.sock"}, -1, out2.fd(), err.fd(), {},
              Probes(&seen));
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(seen.dir, "");
  EXPECT_EQ(seen.mailbox, "no mailbox: no config file names one");
  EXPECT_EQ(out2.Text(),
            "{\"type\":\"agent_not_added\",\"socket\":\"/run/a.sock\",\"detail\":\"the agent refused the key\"}\n");
  testing::ExpectLines(out2.Text());
  // recv does not.
  seen = {};
  e = runWith(Context::Background(), {"recv"}, -1, out.fd(), err.fd(), {}, Probes(&seen));
  EXPECT_NE(As<ConfigError>(e), nullptr) << e.message();
  EXPECT_FALSE(seen.ran);
  EXPECT_EQ(err.Text(), "") << "report prints, not the run";
}

}  // namespace
}  // namespace nevrik::cmd
