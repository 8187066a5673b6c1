// The agent commands and the passphrase at a terminal, end to end: the real
// program, stock ssh-agent and ssh-add, the test server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/process.h"
#include "client/lock.h"
#include "client/revocation.h"
#include "client/work.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/ssh_agent.h"
#include "support/testing.h"

namespace nevrik::testing {
namespace {

using namespace std::chrono_literals;
using e2e::Field;

// ssh-add -l against socket: 0 keys listed, 1 none held, 2 no agent.
int AgentList(const std::string& socket, std::string* out = nullptr) {
  RunResult r = RunCommand("SSH_AUTH_SOCK=" + ShellQuote(socket) + " ssh-add -l");
  if (out != nullptr) *out = r.output;
  return r.status;
}

bool AwaitAgent(const std::string& socket) {
  for (int i = 0; i < 500; ++i) {
    if (AgentList(socket) != 2) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A socket file that no agent answers on.
void StaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

std::string LastDetail(const e2e::Ran& r) {
  std::vector<std::string> lines = r.ErrLines();
  return lines.empty() ? "" : Field(lines.back(), ".detail").value_or("");
}

TEST(AgentStart, RunsTheAgentUntilTheRunEnds) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");  // no config file: agent start needs none
  const std::string sock = w.root() + "/run/nevrik/agent.sock";
  e2e::Process p = w.Start(h, {"agent", "start", "--agent", sock});
  ASSERT_TRUE(p.AwaitLines(1)) << p.Err();
  std::string line = p.Out();
  EXPECT_EQ(Field(line, "[.type, .socket, .command] | join(\"|\")"),
            "agent|" + sock + "|ssh-agent -D -a " + sock);
  ASSERT_TRUE(AwaitAgent(sock)) << p.Err();
  EXPECT_EQ(AgentList(sock), 1);  // it answers, and holds nothing
  struct stat st {};
  ASSERT_EQ(stat((w.root() + "/run/nevrik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((w.root() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second one refuses the live agent's socket.
  e2e::Ran again = w.Run(h, {"agent", "start", "--agent", sock});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(LastDetail(again), "an agent already answers at " + sock);
  EXPECT_EQ(again.out, "");

  // SIGTERM ends ssh-agent by SIGTERM, which removes its socket.
  p.Signal(SIGTERM);
  e2e::Ran r = p.Wait(20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastDetail(r), "ssh-agent ended: exit status 2");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
}

TEST(AgentStart, WhatLiesAtThePath) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");
  ASSERT_EQ(mkdir((w.root() + "/s").c_str(), 0700), 0);
  const std::string sock = w.root() + "/s/a.sock";

  // A regular file is refused and left.
  {
    std::ofstream(sock) << "mine";
    e2e::Ran r = w.Run(h, {"agent", "start", "--agent", sock});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastDetail(r), sock + " is no socket: the agent's path names a file, which agent start never removes; set "
                                "the agent to a path of its own");
    EXPECT_EQ(r.out, "");
    std::ifstream f(sock);
    std::string kept;
    f >> kept;
    EXPECT_EQ(kept, "mine");
    unlink(sock.c_str());
  }
  // A stale socket is removed, and the agent starts there.
  StaleSocket(sock);
  e2e::Process p = w.Start(h, {"agent", "start", "--agent", sock});
  ASSERT_TRUE(AwaitAgent(sock)) << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s).status, 1);

  // No agent set, and a profile named that has no config file.
  e2e::Ran none = w.Run(h, {"agent", "start", "--agent", "none"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(LastDetail(none), "no agent socket is set: --agent names one");
  e2e::Ran profile = w.Run(h, {"agent", "start", "--agent", sock}, e2e::RunOptions().Env("NEVRIK_PROFILE=work"));
  EXPECT_NE(profile.status, 0);
  EXPECT_EQ(profile.out, "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
}

// Whoever may write in the socket's directory may put a socket of their
// own in the agent's place: such a directory is refused, and agent start
// starts nothing and removes nothing there.
TEST(AgentStart, ASocketDirectoryOthersMayWriteIsRefused) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");
  struct Case {
    const char* dir;
    uid_t owner;  // 0: this user
    mode_t mode;
    std::string detail;
  } cases[] = {
      {"open", 0, 0777,
       " is writable by others (mode 0777), who could put a socket of their own in the agent's place. "
       "Run: chmod go-w "},
      // Shared on purpose, as /tmp is: no chmod is asked for.
      {"shared", 0, 01777,
       " is writable by others (mode 1777), who could put a socket of their own in the agent's place: set the "
       "agent to a path in a directory of your own"},
      {"theirs", 65534, 0777,
       " is owned by another user (uid 65534), who could put a socket of their own in the agent's "
       "place: set the agent to a path in a directory of your own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = w.root() + "/" + c.dir;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (c.owner != 0) {
      if (getuid() != 0) {
        std::cout << "skipped: a directory of another owner needs root\n";
        continue;
      }
      ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    const std::string sock = dir + "/agent.sock";
    StaleSocket(sock);
    e2e::Ran r = w.Run(h, {"agent", "start", "--agent", sock});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LastDetail(r).rfind("the agent's directory " + dir + c.detail, 0), 0u) << LastDetail(r);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
  }
}

class AgentAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = e2e::MakeMailbox(w_, "a");
    key_ = box_.base + "/identity";
    RunResult r = RunCommand("ssh-keygen -q -p -P '' -N 'right pw' -f " + ShellQuote(key_));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(agent_.running()) << agent_.Log();
    tmp_ = w_.root() + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    // The askpass program: logs each run, prints the passphrase file.
    ask_ = w_.root() + "/ask";
    std::ofstream(ask_) << "#!/bin/sh\necho \"$1\" >> " << ShellQuote(w_.root() + "/asked") << "\ncat "
                        << ShellQuote(w_.root() + "/pass") << "\n";
    ASSERT_EQ(chmod(ask_.c_str(), 0755), 0);
  }
  void Pass(const std::string& p) { std::ofstream(w_.root() + "/pass") << p << "\n"; }
  size_t Asked() {
    std::ifstream f(w_.root() + "/asked");
    size_t n = 0;
    for (std::string l; std::getline(f, l);) n++;
    return n;
  }
  e2e::Ran Add(std::vector<std::string> extra) {
    std::vector<std::string> args = {"agent", "add", "--agent", agent_.socket()};
    args.insert(args.end(), extra.begin(), extra.end());
    return w_.Run(box_, args, e2e::RunOptions().Env("TMPDIR=" + tmp_));
  }
  bool TmpEmpty() { return std::filesystem::is_empty(tmp_); }

  e2e::World w_;
  e2e::Box box_;
  TempDir dir_;
  SshAgent agent_{dir_};
  std::string key_, tmp_, ask_;
};

TEST_F(AgentAdd, WithoutAskpassFromAScriptTheKeyIsLocked) {
  e2e::Ran r = Add({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // before any "agent_add"
  std::vector<std::string> err = r.ErrLines();
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_EQ(Field(err[0], ".code"), "identity_locked") << err[0];
  EXPECT_EQ(AgentList(agent_.socket()), 1);
}

TEST_F(AgentAdd, AskpassWrongThreeTimes) {
  Pass("wrong");
  e2e::Ran r = Add({"--askpass", ask_});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> out = r.Lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Field(out[0], ".type"), "agent_add");
  std::vector<std::string> err = r.ErrLines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(Field(err.back(), ".code"), "identity_locked") << err.back();
  EXPECT_NE(r.err.find("in at most 3 tries"), std::string::npos) << r.err;
  EXPECT_EQ(Asked(), 3u);
  EXPECT_EQ(AgentList(agent_.socket()), 1);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(AgentAdd, AskpassRightWithALifetime) {
  Pass("right pw");
  e2e::Ran r = Add({"--askpass", ask_, "--lifetime", "1h"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = r.Lines();
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(Field(out[0], "[.type, .socket, .identity_file] | join(\"|\")"),
            "agent_add|" + agent_.socket() + "|" + key_);
  const std::string command = Field(out[0], ".command").value_or("");
  EXPECT_TRUE(command.starts_with("SSH_AUTH_SOCK=" + agent_.socket() + " SSH_ASKPASS=")) << command;
  EXPECT_NE(command.find(" SSH_ASKPASS_REQUIRE=force NEVRIK_ASKPASS=" + ask_ + " NEVRIK_ASKPASS_TRIES=" + tmp_ +
                         "/nevrik-askpass"),
            std::string::npos)
      << command;
  EXPECT_TRUE(command.ends_with("/tries ssh-add -t 3600 " + key_)) << command;
  EXPECT_EQ(Field(out[1], "[.type, .socket, .signer] | join(\"|\")"), "agent_added|" + agent_.socket() + "|identity");
  EXPECT_EQ(Asked(), 1u);
  EXPECT_NE(agent_.Log().find("(life: 3600)"), std::string::npos) << agent_.Log();
  EXPECT_EQ(AgentList(agent_.socket()), 0);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(AgentAdd, ThenACommandSignsThroughTheAgent) {
  Pass("right pw");
  ASSERT_EQ(Add({"--askpass", ask_}).status, 0);
  // No askpass and no terminal now: the agent's key signs.
  const e2e::Box other = e2e::MakeMailbox(w_, "b");
  {
    std::unique_ptr<client::Mailbox> m = box_.Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->lockedDo(Context::Background(), [&] { return client::dropPass(*m); }).ok());
  }
  e2e::Ran r = w_.Run(box_, {"--agent", agent_.socket(), "peer", "block", other.address});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Asked(), 1u);
}

TEST_F(AgentAdd, ARevokedMailboxIsRefusedBeforeSshAdd) {
  {
    client::Options o = box_.Options();
    o.Passphrase = [](const std::string&) -> Result<crypto::SecretBuffer> {
      return crypto::SecretBuffer(AsBytes("right pw"));
    };
    Result<std::unique_ptr<client::Mailbox>> m = client::Open(box_.base, o);
    ASSERT_TRUE(m.ok()) << m.error().message();
    client::Mailbox& mb = **m;
    Error kept = mb.lockedDo(Context::Background(), [&]() -> Error {
      Result<std::string> sig = mb.identity->Revocation(*mb.Address());
      if (!sig.ok()) return sig.error();
      return client::keepRevocation(mb, *mb.id, *sig);
    });
    ASSERT_NE(As<client::RevokedError>(kept), nullptr) << kept.message();
  }
  Pass("right pw");
  e2e::Ran r = Add({"--askpass", ask_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("revoked"), std::string::npos) << r.err;
  EXPECT_EQ(Asked(), 0u);
  EXPECT_TRUE(TmpEmpty());
}

// A SIGTERM to nevrik alone (kill, a service manager) while ssh-add asks
// ends the run as a signal does, and takes with it ssh-add, the counted
// askpass, its program and what that started (a dialog's own process).
TEST_F(AgentAdd, SigtermWhileSshAddAsksEndsAllItStartedAndLeavesNoTemporaryDirectory) {
  const std::string dialog = w_.root() + "/dialog";
  std::ofstream(ask_) << "#!/bin/sh\nsleep 30 &\necho $! > " << ShellQuote(dialog) << "\necho \"$1\" >> "
                      << ShellQuote(w_.root() + "/asked") << "\nwait\n";
  e2e::Process p = w_.Start(box_, {"agent", "add", "--agent", agent_.socket(), "--askpass", ask_},
                            e2e::RunOptions().Env("TMPDIR=" + tmp_));
  ASSERT_TRUE(testing::WaitUntil("the askpass program", [&] { return Asked() == 1; })) << p.Err();
  EXPECT_FALSE(TmpEmpty());
  p.Signal(SIGTERM);
  e2e::Ran r = p.Wait(30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastDetail(r), "interrupted: SIGTERM");
  EXPECT_TRUE(TmpEmpty());
  if (cli::HasControllingTerminal()) GTEST_SKIP() << "run at a terminal, where ssh-add has no group of its own";
  const std::string stat = "/proc/" + testing::Slurp(dialog).substr(0, testing::Slurp(dialog).find('\n')) + "/stat";
  EXPECT_TRUE(testing::WaitUntil("the dialog's end", [&] {
    const std::string text = testing::Slurp(stat);
    return text.empty() || text.find(") Z ") != std::string::npos;
  }));
}

TEST(AgentAddArguments, LifetimeCheckedFirst) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");  // no config file: the check comes before it is looked for
  for (const char* bad : {"0s", "0", "x", ""}) {
    e2e::Ran r = w.Run(h, {"agent", "add", "--lifetime", bad});
    EXPECT_EQ(r.status, 2) << bad;
    std::vector<std::string> err = r.ErrLines();
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(Field(err[0], ".type"), "usage_error");
    EXPECT_EQ(Field(err[0], ".detail"), "nevrik agent add --lifetime takes a time of a second or more");
  }
}

// The program on a pty of its own, as a user at a terminal runs it: a
// session of its own whose controlling terminal is the pty's other end.
class OnPty {
 public:
  OnPty(const e2e::Home& home, const std::vector<std::string>& args, const std::string& input_file = "") {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, slave, sizeof slave) != 0) {
      ADD_FAILURE() << "no pty: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> argv = {e2e::Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::SpawnOptions o;
    o.env = home.Environment();
    o.session = true;
    o.in = input_file.empty() ? testing::Stdio::Terminal(slave) : testing::Stdio::File(input_file);
    o.out = testing::Stdio::Terminal(slave);
    o.err = testing::Stdio::Terminal(slave);
    child_ = testing::ChildProcess::Start(argv, o);
  }
  ~OnPty() {
    child_.Kill();
    if (master_ >= 0) close(master_);
  }
  // Reads the terminal until it shows text (or the time runs out).
  bool Await(const std::string& text, std::chrono::milliseconds timeout = testing::Bound(20s)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        screen_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  termios Settings() {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  void Signal(int sig) { child_.Signal(sig); }
  // The exit status, or 128 plus the signal; at the bound the program is
  // killed, the test fails, and the result is -1.
  int Wait() {
    // Drain what it writes so that it never blocks on a full terminal.
    const auto until = std::chrono::steady_clock::now() + testing::Bound(20s);
    while (std::chrono::steady_clock::now() < until) {
      Await("\x01never", 5ms);
      if (std::optional<testing::Exit> e = child_.TryWait(0ms)) {
        Await("\x01never", 50ms);
        return e->status();
      }
    }
    child_.Kill();
    ADD_FAILURE() << "waited " << testing::Bound(20s).count() << " ms for the program on the pty; killed it";
    return -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1;
  testing::ChildProcess child_;
  std::string screen_;
};

class Passphrase : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = e2e::MakeMailbox(w_, "a");
    peer_ = e2e::MakeMailbox(w_, "b");
    RunResult r = RunCommand("ssh-keygen -q -p -P '' -N 'right pw' -f " + ShellQuote(box_.base + "/identity"));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // A command that signs: the access list goes to the server under a new
  // pass, which the identity signs.
  std::vector<std::string> Signs(const std::string& address = "") {
    std::unique_ptr<client::Mailbox> m = box_.Open();
    if (m == nullptr) return {};
    Partial<bool> dropped = client::locked(Context::Background(), *m, [&]() -> Result<bool> {
      NEVRIK_TRY(client::dropPass(*m));
      return true;
    });
    EXPECT_TRUE(dropped.error.ok()) << dropped.error.message();
    return {"--agent", "none", "peer", "block", address.empty() ? peer_.address : address};
  }

  e2e::World w_;
  e2e::Box box_, peer_;
};

// An askpass program may itself ask at the terminal, as ssh's may: at a
// terminal it runs in the foreground, where it can read it.
TEST_F(Passphrase, AnAskpassThatAsksAtTheTerminal) {
  const std::string ask = w_.root() + "/ask-tty";
  std::ofstream(ask) << "#!/bin/sh\nprintf 'ask: ' >/dev/tty\nread -r pw </dev/tty\necho \"$pw\"\n";
  ASSERT_EQ(chmod(ask.c_str(), 0755), 0);
  std::vector<std::string> args = {"--askpass", ask};
  for (std::string& a : Signs()) args.push_back(std::move(a));
  OnPty t(box_, args);
  ASSERT_TRUE(t.Await("ask: ")) << t.screen();
  t.Type("right pw\r");
  EXPECT_EQ(t.Wait(), 0) << t.screen();
}

TEST_F(Passphrase, AtTheTerminal) {
  const std::string prompt = "Enter passphrase for " + box_.base + "/identity: ";
  struct Case {
    const char* name;
    std::string keys;
    int status;
    bool locked;        // the failure is identity_locked
    const char* words;  // on the screen; null: not looked for
  } cases[] = {
      {"right", "right pw\r", 0, false, nullptr},
      {"wrong", "wrong\r", 1, true, nullptr},
      {"empty line", "\r", 1, true, nullptr},
      {"Ctrl-D", "\x04", 1, true, nullptr},
      // The words of the signal the key stands for, as SIGTERM's are.
      {"Ctrl-C", "righ\x03", 1, false, "interrupted: SIGINT"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A sender not blocked yet, so that the list goes to the server again.
    const e2e::Box other = e2e::MakeMailbox(w_, "p" + std::to_string(n++));
    OnPty t(box_, Signs(other.address));
    ASSERT_TRUE(t.Await(prompt)) << c.name << ": " << t.screen();
    const termios raw = t.Settings();
    EXPECT_EQ(raw.c_lflag & (ECHO | ISIG | ICANON), 0u) << c.name;
    t.Type(c.keys);
    EXPECT_EQ(t.Wait(), c.status) << c.name << ": " << t.screen();
    EXPECT_EQ(t.screen().find("righ"), std::string::npos) << c.name << ": echoed";
    EXPECT_NE(t.screen().find("\"reason\":\"passphrase\""), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("\"code\":\"identity_locked\"") != std::string::npos, c.locked)
        << c.name << ": " << t.screen();
    if (c.words != nullptr) {
      EXPECT_NE(t.screen().find(c.words), std::string::npos) << c.name << ": " << t.screen();
    }
    const termios after = t.Settings();
    EXPECT_NE(after.c_lflag & ECHO, 0u) << c.name << ": settings not restored";
    EXPECT_NE(after.c_lflag & ICANON, 0u) << c.name;
  }
}

TEST_F(Passphrase, SignalAtThePromptRestoresTheTerminal) {
  OnPty t(box_, Signs());
  ASSERT_TRUE(t.Await("Enter passphrase for ")) << t.screen();
  t.Signal(SIGTERM);
  EXPECT_EQ(t.Wait(), 1) << t.screen();
  EXPECT_NE(t.screen().find("interrupted: SIGTERM"), std::string::npos) << t.screen();
  EXPECT_NE(t.Settings().c_lflag & ECHO, 0u);
}

TEST_F(Passphrase, NoPromptWithoutATerminalInput) {
  // Standard input from a file, or --no-prompt: locked, and nothing asked.
  const std::string file = w_.root() + "/input";
  std::ofstream(file) << "right pw\n";
  for (bool no_prompt : {false, true}) {
    std::vector<std::string> args = Signs();
    if (no_prompt) args.insert(args.begin(), "--no-prompt");
    OnPty t(box_, args, no_prompt ? "" : file);
    EXPECT_EQ(t.Wait(), 1) << t.screen();
    EXPECT_EQ(t.screen().find("Enter passphrase"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("\"code\":\"identity_locked\""), std::string::npos) << t.screen();
  }
}

TEST_F(Passphrase, AskpassEndedWhenTheRunIs) {
  const std::string ask = w_.root() + "/ask";
  std::ofstream(ask) << "#!/bin/sh\necho started > " << ShellQuote(w_.root() + "/started") << "\nexec sleep 60\n";
  ASSERT_EQ(chmod(ask.c_str(), 0755), 0);
  std::vector<std::string> args = Signs();
  args.insert(args.begin(), {"--askpass", ask});
  e2e::Process p = w_.Start(box_, args);
  for (int i = 0; i < 1000 && !std::filesystem::exists(w_.root() + "/started"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(w_.root() + "/started")) << "the askpass program did not start in 10 s";
  p.Signal(SIGTERM);
  auto start = std::chrono::steady_clock::now();
  e2e::Ran r = p.Wait(20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the program's 60 s
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("interrupted: SIGTERM"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace nevrik::testing
