/*
 * Checks how a passphrase is obtained, from the terminal or from an askpass program, and how
 * command lines are quoted for a shell. The terminal tests hand askTerminal made-up callbacks for
 * interrupting, reading and restoring, so no real terminal is involved. The askpass tests write
 * small shell scripts into a temporary directory and run them, directly through askpass or, for
 * the counted mode, through the built nevrik binary. Where a run has to end midway, a second
 * thread cancels the context while the test's own thread is blocked in the call.
 */
#include "cmd/nevrik/identitykey.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/identitykey.h"
#include "support/testing.h"

namespace nevrik::cmd {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Copies the secret into an ordinary string, so that gtest can compare it and print it on a
// mismatch.
std::string Text(const crypto::SecretBuffer& b) { return std::string(AsText(b.span())); }

TEST(Shell, QuoteAndLine) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"/run/user/1000/nevrik/agent.sock", "/run/user/1000/nevrik/agent.sock"},
      {"-_./:=@+,%09azAZ", "-_./:=@+,%09azAZ"},
      {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"},
      {"'", "''\\'''"},
      {"~x", "'~x'"},
      {"\xc3\xa9", "'\xc3\xa9'"},
  };
  // A single quote cannot stand inside single quotes, so the quoted text is closed, an escaped
  // quote added, and the text reopened: it's becomes 'it'\''s', and a lone quote becomes an empty
  // pair, \' and another empty pair.
  for (const Case& c : cases) EXPECT_EQ(shellQuote(c.text), c.quoted) << c.text;

  EXPECT_EQ(shellLine({}, "ssh-agent", {"-D", "-a", "/tmp/a b/agent.sock"}), "ssh-agent -D -a '/tmp/a b/agent.sock'");
  // Only the value after the equals sign is quoted. With the whole word in quotes, a shell would
  // take NEVRIK_ASKPASS=my pass for a command name and not for an assignment.
  EXPECT_EQ(shellLine({"SSH_AUTH_SOCK=/s", "SSH_ASKPASS_REQUIRE=never", "NEVRIK_ASKPASS=my pass", "EMPTY="},
                      "ssh-add", {"-t", "3600", "/k"}),
            "SSH_AUTH_SOCK=/s SSH_ASKPASS_REQUIRE=never NEVRIK_ASKPASS='my pass' EMPTY='' ssh-add -t 3600 /k");
}

// A read that answers as given, or waits for the wake descriptor.
TerminalRead Answer(Result<crypto::SecretBuffer> r) {
  auto shared = std::make_shared<Result<crypto::SecretBuffer>>(std::move(r));
  // The descriptor is ignored because the answer is ready at once. Copies of the callable share
  // one stored result, and each call returns a copy of it.
  return [shared](int) { return *shared; };
}

TEST(AskTerminal, Outcomes) {
  const Error other = Error::New("I/O error");
  struct Case {
    const char* name;
    Result<crypto::SecretBuffer> answer;
    bool interrupted;      // interrupt was called, and the context's error is the result
    bool no_passphrase;    // ErrNoPassphrase
    // Empty when the case must fail: the loop below picks the success checks by this field.
    std::string pass;
  } cases[] = {
      {"line", crypto::SecretBuffer(AsBytes("pw")), false, false, "pw"},
      {"empty line", crypto::SecretBuffer(), false, true, ""},
      {"end of input", Error(errTerminalEnd), false, true, ""},
      {"Ctrl-C", Error(errInterrupted), true, false, ""},
      {"failure", other, false, false, ""},
  };
  // Not const, because each answer is moved out of its case.
  for (Case& c : cases) {
    // A fresh context for each case, since the Ctrl-C case cancels its own.
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool interrupted = false, restored = false;
    Result<crypto::SecretBuffer> r = askTerminal(
        ctx, [&, &cancel = cancel] { interrupted = true; cancel(); }, Answer(std::move(c.answer)),
        [&]() -> Error { restored = true; return {}; });
    EXPECT_EQ(interrupted, c.interrupted) << c.name;
    EXPECT_FALSE(restored) << c.name;  // the reader restores, but after a signal
    if (!c.pass.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(Text(*r), c.pass);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(Is(r.error(), client::ErrNoPassphrase()), c.no_passphrase) << c.name << ": " << r.error().message();
    if (c.interrupted) {
      // The interrupt callback cancels without a cause, so the plain ErrCanceled is what comes
      // back, and not errInterrupted from the reader.
      EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
    }
    if (std::string(c.name) == "failure") {
      // The message gains a prefix, yet the original error can still be found with Is.
      EXPECT_TRUE(Is(r.error(), other));
      EXPECT_EQ(r.error().message(), "the passphrase was not read from the terminal: I/O error");
    }
  }
}

TEST(AskTerminal, TheRunEndingWakesTheReaderAndRestores) {
  for (bool restore_fails : {false, true}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread signal([&, &cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel(Error::New("interrupted: SIGTERM"));
    });
    bool restored = false;
    Result<crypto::SecretBuffer> r = askTerminal(
        ctx, [] { ADD_FAILURE() << "no interrupt after a signal"; },
        [](int wake) -> Result<crypto::SecretBuffer> {
          pollfd p{wake, POLLIN, 0};
          // Blocks until askTerminal signals the wake descriptor. After 5 s without it the reader
          // returns a passphrase, which the check for a failed result then catches.
          if (poll(&p, 1, 5000) != 1) return crypto::SecretBuffer(AsBytes("late"));
          return Error(errReadAbandoned);
        },
        [&]() -> Error {
          restored = true;
          return restore_fails ? Error::New("tcsetattr failed") : Error();
        });
    // Joined ahead of the ASSERT, which may return early: destroying a thread that is still
    // joinable would terminate the whole test program.
    signal.join();
    EXPECT_TRUE(restored);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().starts_with("the terminal's settings were not restored"), restore_fails)
        << r.error().message();
    // The cause of the cancellation must be in the message both times, also when the failed
    // restore is reported in front of it.
    EXPECT_NE(r.error().message().find("interrupted: SIGTERM"), std::string::npos) << r.error().message();
  }
}

class Askpass : public ::testing::Test {
 protected:
  // Writes an executable sh script, replacing one of the same name. A failed ASSERT in here leaves
  // only this helper, not the test that called it.
  void Program(const std::string& name, const std::string& body) {
    dir_.Write(name, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(dir_.File(name).c_str(), 0755), 0);
  }
  TempDir dir_;
};

TEST_F(Askpass, OutputTrimmedOnceAndFailures) {
  struct Case {
    const char* body;
    bool ok;
    // The passphrase if ok, otherwise the whole error message, with P in place of the program's
    // path.
    std::string pass_or_words;
  } cases[] = {
      {"printf 'pw\\r\\n'", true, "pw"},
      {"printf 'pw\\n\\n'", true, "pw\n"},
      {"printf 'pw'", true, "pw"},
      {"printf ' pw \\n\\r'", true, " pw \n"},  // CR after LF: only the LF goes
      {"printf '%s' \"$1\"", true, "Enter passphrase for /k: "},
      {"printf '\\n'", false, "no passphrase was given: the askpass program P printed none"},
      {"true", false, "no passphrase was given: the askpass program P printed none"},
      {"echo pw; exit 1", false, "no passphrase was given: the askpass program P ended with exit status 1"},
      {"kill -TERM $$", false, "no passphrase was given: the askpass program P ended with signal: terminated"},
  };
  for (const Case& c : cases) {
    Program("ask", c.body);
    const std::string program = dir_.File("ask");
    Result<crypto::SecretBuffer> r = askpass(Context::Background(), program, "Enter passphrase for /k: ");
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(Text(*r), c.pass_or_words) << c.body;
    } else {
      EXPECT_TRUE(Is(r.error(), client::ErrNoPassphrase())) << c.body;
      std::string want = c.pass_or_words;
      // Swaps the three characters " P " for the real path between spaces. Each failing case must
      // contain them, or replace would throw on npos.
      want.replace(want.find(" P "), 3, " " + program + " ");
      EXPECT_EQ(r.error().message(), want);
    }
  }
  // Not found at all.
  Result<crypto::SecretBuffer> r = askpass(Context::Background(), dir_.File("none"), "p");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), client::ErrNoPassphrase()));
}

TEST_F(Askpass, BareNameOnPath) {
  // Made first, as the script is written into it.
  ASSERT_EQ(mkdir(dir_.File("bin").c_str(), 0755), 0);
  Program("bin/my-askpass", "echo from-path");
  ScopedEnv path("PATH", (dir_.File("bin") + ":/usr/bin:/bin").c_str());
  Result<crypto::SecretBuffer> r = askpass(Context::Background(), "my-askpass", "p");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Text(*r), "from-path");
}

TEST_F(Askpass, EndedWithTheRun) {
  // A program that stays on its dialog, and one that ignores SIGTERM.
  for (const char* body : {"exec sleep 30", "trap '' TERM; exec sleep 30"}) {
    Program("ask", body);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread signal([&, &cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel(Error::New("interrupted: SIGTERM"));
    });
    auto start = std::chrono::steady_clock::now();
    Result<crypto::SecretBuffer> r = askpass(ctx, dir_.File("ask"), "p", 200ms);
    signal.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "interrupted: SIGTERM");
    // An ended run must not pass for a missing passphrase.
    EXPECT_FALSE(Is(r.error(), client::ErrNoPassphrase()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << body;  // not the program's 30 s
  }
}

// The counted mode, through the program itself: its output is the
// process's standard output.
TEST_F(Askpass, CountedMode) {
  const std::string nevrik = std::string(NEVRIK_BINARY_DIR) + "/src/cmd/nevrik/nevrik";
  // Prints the prompt it was given and whether the tries variable reached it. The form with a bare
  // minus gives "unset" only for a variable that is absent, not for an empty one.
  Program("ask", "printf 'pass:%s:%s' \"$1\" \"${NEVRIK_ASKPASS_TRIES-unset}\"");
  const std::string tries = dir_.File("tries");
  // env -u drops a value inherited from the test's environment, so that the case alone decides.
  // Both arguments go into the shell line as they are, so callers quote them; stderr is discarded
  // to leave only standard output for comparison.
  auto run = [&](const std::string& env, const std::string& args) {
    return testing::RunCommand("env -u NEVRIK_ASKPASS_TRIES " + env + " NEVRIK_ASKPASS=" +
                               testing::ShellQuote(dir_.File("ask")) + " " + testing::ShellQuote(nevrik) + " " +
                               args + " 2>/dev/null");
  };
  const std::string with_tries = "NEVRIK_ASKPASS_TRIES=" + testing::ShellQuote(tries);
  for (int ask = 1; ask <= 4; ++ask) {
    testing::RunResult r = run(with_tries, "'Enter passphrase: '");
    EXPECT_EQ(r.status, 0) << ask;
    // Asks 1 to 3 reach the script; the 4th prints nothing, still with status 0, and is counted
    // all the same.
    EXPECT_EQ(r.output, ask <= 3 ? "pass:Enter passphrase: :unset" : "") << ask;
    EXPECT_EQ(askedTimes(tries), static_cast<size_t>(ask));
  }
  struct stat st {};
  ASSERT_EQ(stat(tries.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string env, args;
    int status;
    std::string output;  // "usage": the usual start-up, which is no askpass
  } cases[] = {
      // Any one argument is the prompt.
      {"NEVRIK_ASKPASS_TRIES=" + testing::ShellQuote(dir_.File("t2")), "status", 0, "pass:status:unset"},
      // A tries file that cannot be made, or the variable empty: nothing.
      {"NEVRIK_ASKPASS_TRIES=" + testing::ShellQuote(dir_.File("no/dir/tries")), "p", 0, ""},
      {"NEVRIK_ASKPASS_TRIES=", "p", 0, ""},
      // Two arguments: the variable is ignored.
      {"NEVRIK_ASKPASS_TRIES=" + testing::ShellQuote(dir_.File("t3")), "version --help", 0, "usage"},
      // Without the variable: the usual start-up.
      {"", "version", 0, "usage"},
  };
  for (const Case& c : cases) {
    testing::RunResult r = run(c.env, c.args);
    EXPECT_EQ(r.status, c.status) << c.env << " " << c.args;
    if (c.output == "usage") {
      // Here it only matters that the askpass script was not run; the wording of the usual output
      // is left open.
      EXPECT_EQ(r.output.find("pass:"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output, c.output) << c.env << " " << c.args;
    }
  }
  // A failing program: status 1.
  Program("ask", "exit 7");
  // The script's own status 7 is not passed on.
  EXPECT_EQ(run("NEVRIK_ASKPASS_TRIES=" + testing::ShellQuote(dir_.File("t4")), "p").status, 1);
  // A tries file that does not exist counts as zero asks.
  EXPECT_EQ(askedTimes(dir_.File("never")), 0u);
}

}  // namespace
}  // namespace nevrik::cmd
