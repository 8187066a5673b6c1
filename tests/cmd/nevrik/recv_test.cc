// The recv runner in process: a callback's tries and what each try's line
// says, the lines of the follow loop's events, and recv's argument checks.
// Every line is read back by jq.  recv_e2e_test.cc runs the program.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "client/errors.h"
#include "client/api.h"
#include "client/follow.h"
#include "client/mailbox.h"
#include "client/recv.h"
#include "cli/process.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/config.h"
#include "cmd/nevrik/output.h"
#include "cmd/nevrik/recv.h"
#include "support/jq.h"
#include "support/testing.h"

namespace nevrik::cmd {
namespace {

using nevrik::testing::JqEach;
using nevrik::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::Capture;

// When jq refuses the text, the failure is recorded but the test goes on with an empty list, so a
// caller that takes element 0 must first know that a line was written.
std::vector<std::string> Each(const std::string& text, const std::string& filter) {
  std::optional<std::vector<std::string>> each = JqEach(text, filter);
  EXPECT_TRUE(each.has_value()) << text;
  return each.value_or(std::vector<std::string>{});
}

// The tests share one set of options, one mailbox and one pair of captured outputs, from which
// they build their runners.
class Runner : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test's body, so the tests can dereference m without
  // a check.
  void SetUp() override {
    Result<std::unique_ptr<client::Mailbox>> made = client::newMailbox("", {});
    ASSERT_TRUE(made.ok()) << made.error().message();
    m = std::move(*made);
  }
  // A runner whose program is sh -c script; pauses shortened.
  std::unique_ptr<recvRun> Run(const std::string& script) {
    // sh takes the word after the script as $0, so "callback" is the shell's name and not an
    // argument of the script. The options go to the runner two lines down, so a test sets
    // execTimeout or follow in o before it calls Run.
    o.exec = {"/bin/sh", "-c", script, "callback"};
    auto r = std::make_unique<recvRun>(cli, *m, o);
    // The pause comes between two tries. Ten milliseconds keeps a case of three tries short, and a
    // test that needs a long pause sets it again on the runner it gets back.
    r->pause = milliseconds(10);
    r->drain = milliseconds(500);
    return r;
  }

  // Members are built in the order they are declared, so the captures must stay above cli, which
  // takes their descriptors.
  Capture out, err;
  Cli cli{Context::Background(), [] {}, {}, -1, out.fd(), err.fd()};
  std::unique_ptr<client::Mailbox> m;
  recvOptions o;
  TempDir dir;
};

TEST_F(Runner, ACallbacksTriesAndTheirLines) {
  // Every try is a new process, so the number of runs so far is kept in a file.
  const std::string count = dir.path() + "/count";
  // Exits with the n-th word of the list on its n-th run.
  auto sequence = [&](const std::string& statuses) {
    // For "3 3 0" the first run finds no file, counts 0 + 1 = 1, shifts by 0 and exits 3. The
    // third reads 2, makes it 3, shifts by 2 and exits 0.
    return "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n > " + count +
           "; set -- " + statuses + "; shift $((n - 1)); exit $1";
  };
  struct Case {
    const char* name;
    std::string script;
    Duration timeout;
    bool gaveUp;
    // [type, attempt, exit_status, signal, timed_out, attempts] of each line
    std::vector<std::string> lines;
  };
  // The start of a failed try's line as jq prints it; the numbers and nulls that follow fill the
  // other five places, null standing for a field the line lacks.
  const std::string never = "[\"exec_attempt_failed\",";
  // Three tries are the limit, and status 100 ends them after the first. A try that succeeds
  // writes no line. In the time-out case exec puts sleep in the shell's place, so the kill hits
  // the sleeping process itself. A program that dies of its own signal shows the signal but no
  // timed_out, which tells it from a time-out.
  const Case cases[] = {
      {"success", "exit 0", seconds(5), false, {}},
      {"3, 3, 0", sequence("3 3 0"), seconds(5), false,
       {never + "1,3,null,null,null]", never + "2,3,null,null,null]"}},
      {"100 gives up at once", "exit 100", seconds(5), true,
       {never + "1,100,null,null,null]", "[\"exec_failed\",null,null,null,null,1]"}},
      {"three failures", "exit 7", seconds(5), true,
       {never + "1,7,null,null,null]", never + "2,7,null,null,null]", never + "3,7,null,null,null]",
        "[\"exec_failed\",null,null,null,null,3]"}},
      {"a time-out kills", "exec sleep 30", milliseconds(200), true,
       {never + "1,null,\"killed\",true,null]", never + "2,null,\"killed\",true,null]",
        never + "3,null,\"killed\",true,null]", "[\"exec_failed\",null,null,null,null,3]"}},
      {"killed by its own SIGTERM", "kill -TERM $$; sleep 5", seconds(5), true,
       {never + "1,null,\"terminated\",null,null]", never + "2,null,\"terminated\",null,null]",
        never + "3,null,\"terminated\",null,null]", "[\"exec_failed\",null,null,null,null,3]"}},
  };
  for (const Case& c : cases) {
    ::unlink(count.c_str());
    // The cases share one capture. Truncating drops the last case's lines but leaves the
    // descriptor's offset, and a plain write there would put zero bytes before the text, hence the
    // seek back to 0.
    ASSERT_EQ(::ftruncate(out.fd(), 0), 0);
    ASSERT_EQ(::lseek(out.fd(), 0, SEEK_SET), 0);
    o.execTimeout = c.timeout;
    auto r = Run(c.script);
    Error e = r->callback(Context::Background(), std::string(64, 'a'), "{\"type\":\"message\"}\n");
    EXPECT_EQ(Is(e, client::ErrHandlerGaveUp()), c.gaveUp) << c.name << ": " << e.message();
    // The comparison above would also hold for some unrelated error, so a case that does not give
    // up must return no error at all.
    if (!c.gaveUp) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    }
    EXPECT_EQ(r->gaveUp, c.gaveUp) << c.name;
    const std::string text = out.Text();
    EXPECT_EQ(Each(text, "[.type, .attempt, .exit_status, .signal, .timed_out, .attempts]"), c.lines)
        << c.name << "\n" << text;
    // The success case writes nothing, and element 0 of an empty list does not exist.
    if (!c.lines.empty()) {
      EXPECT_EQ(Each(text, ".id")[0], std::string(64, 'a')) << c.name;
    }
  }
}

TEST_F(Runner, AProgramThatCannotStartOrDoesNotReadItsInput) {
  // Nothing creates this path in the fresh directory. A failed start is reported in startError
  // with no exit status, which keeps it apart from a program that ran and failed.
  o.exec = {dir.path() + "/missing"};
  recvRun r(cli, *m, o);
  Attempt a = r.runOnce(Context::Background(), "x\n");
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.startError.has_value());
  EXPECT_FALSE(a.startError->empty());
  EXPECT_FALSE(a.exitStatus.has_value());

  // A megabyte to a program that never reads it: no hang, its status.
  const std::string big(1 << 20, 'x');
  // A Linux pipe holds 65536 bytes by default, a sixteenth of this input, so writing it all
  // through one cannot finish against a program that reads nothing.
  auto quiet = Run("exit 0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiet->runOnce(Context::Background(), big).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));

  // Its standard input is the line as given, line feed and all.
  const std::string got = dir.path() + "/stdin";
  // cat exits at the end of its input, so an ok result also shows that the input was closed after
  // the line.
  auto reader = Run("cat > " + got);
  ASSERT_TRUE(reader->runOnce(Context::Background(), "{\"type\":\"message\",\"id\":\"1\"}\n").ok);
  EXPECT_EQ(dir.Read("stdin"), "{\"type\":\"message\",\"id\":\"1\"}\n");
}

TEST_F(Runner, TheRunContextEndingCutsTheTriesShort) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = Run("exit 3");
  // The first try fails at once, so the cancel at 200 ms falls within this pause. Were the pause
  // not cut short, the 10 second bound below would fail.
  r->pause = seconds(30);
  // The initializer makes a plain reference to the structured binding, which a lambda could not
  // capture by name before C++20.
  std::thread later([&cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Error e = r->callback(ctx, std::string(64, 'b'), "{}\n");
  // Joined before anything can leave the test, since destroying a joinable thread ends the
  // process.
  later.join();
  EXPECT_TRUE(Is(e, ErrCanceled)) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_FALSE(r->gaveUp);
  // One try and no exec_failed line: being cancelled is not giving up.
  EXPECT_EQ(Each(out.Text(), ".type"), std::vector<std::string>{"exec_attempt_failed"});
}

TEST_F(Runner, TheLinesOfTheLoopsEvents) {
  recvRun r(cli, *m, o);
  client::Received pass;
  // Not a whole number of seconds, to show the rounding: 1200 ms comes out below as a retry_after
  // of 2, not 1.
  pass.Paced = milliseconds(1200);
  client::HoldResult hold;
  // Rounded up likewise: 250.1 seconds held is reported as 251.
  hold.After = milliseconds(250100);
  hold.Wait = seconds(285);
  hold.KeepAlive = seconds(235);
  client::Refusal refusal;
  refusal.ID = std::string(64, 'c');
  refusal.Code = "decrypt_error";
  refusal.Reason = "no prekey opens it";

  // Events carry pointers to their details, so pass, hold and refusal must live until the last
  // handle call.
  auto ev = [&](int kind) {
    client::FollowEvent e;
    e.Kind = kind;
    e.Result = &pass;
    return e;
  };
  client::FollowEvent refused = ev(client::eventRefused);
  refused.Refusal = &refusal;
  client::FollowEvent waiting = ev(client::eventWaiting);
  waiting.Hold = &hold;
  // Two events of one kind, told apart by their errors: the not-ready refusal becomes an "error"
  // line, the transport error a "waiting" line with the reason "server".
  client::FollowEvent notReady = ev(client::eventTransient);
  notReady.Err = client::refuseNotReady("the inbox folder is missing");
  client::FollowEvent server = ev(client::eventTransient);
  server.Err = MakeError<client::TransportError>("GET /v1/x/messages", "could not connect", Error::New("refused"));
  client::FollowEvent renewal = ev(client::eventRenewalFailed);
  renewal.Err = Error::New("the server was down");
  client::FollowEvent dup = ev(client::eventDuplicate);
  dup.ID = std::string(64, 'd');
  // Copying the events into this list copies their pointers, not what they point to. The order
  // matters, as the checks below compare the lines of both outputs in sequence.
  for (const client::FollowEvent& e : {dup, refused, ev(client::eventMore), renewal, ev(client::eventACLReplaced),
                                       waiting, notReady, server}) {
    EXPECT_TRUE(r.handle(Context::Background(), e).ok()) << e.Kind;
  }
  const std::string text = out.Text();
  EXPECT_EQ(Each(text, ".type"),
            (std::vector<std::string>{"duplicate", "refused", "rate_limited", "renewal_failed", "acl_replaced"}));
  EXPECT_EQ(Each(text, "select(.type == \"refused\") | [.id, .code, .detail]")[0],
            "[\"" + refusal.ID + "\",\"decrypt_error\",\"no prekey opens it\"]");
  EXPECT_EQ(Each(text, "select(.type == \"rate_limited\") | .retry_after")[0], "2");
  EXPECT_NE(Each(text, "select(.type == \"renewal_failed\") | .detail")[0].find("the server was down"),
            std::string::npos);
  // Kinds 13 and 14 go to standard error.
  const std::string said = err.Text();
  EXPECT_EQ(Each(said, "[.type, .reason, .held_seconds, .wait_seconds, .keep_alive_seconds]"),
            (std::vector<std::string>{"[\"waiting\",\"connection\",251,285,235]", "[\"error\",null,null,null,null]",
                                      "[\"waiting\",\"server\",null,null,null]"}));
  // Besides writing lines, handle leaves state on the runner: a failed renewal is kept in renewErr
  // until a later eventRenewed clears it.
  EXPECT_FALSE(r.renewErr.ok());
  EXPECT_TRUE(r.aclReplaced);
  EXPECT_TRUE(r.handle(Context::Background(), ev(client::eventRenewed)).ok());
  EXPECT_TRUE(r.renewErr.ok());
}

TEST_F(Runner, ThePassEndStopsAfterADeliveryUnlessFollowing) {
  client::Received pass;
  client::Delivery d;
  d.ID = std::string(64, 'e');
  d.Line = "{\"v\":1}";
  client::FollowEvent message;
  message.Kind = client::eventMessage;
  message.Delivery = &d;
  message.Result = &pass;
  client::FollowEvent done;
  done.Kind = client::eventPassDone;
  done.Result = &pass;
  for (bool follow : {false, true}) {
    o.follow = follow;
    // A new runner for each value of follow, so that a delivery in the first round cannot count in
    // the second.
    recvRun r(cli, *m, o);
    // With nothing delivered yet, a pass's end lets the loop go on even without follow.
    EXPECT_TRUE(r.handle(Context::Background(), done).ok()) << follow;
    EXPECT_TRUE(r.handle(Context::Background(), message).ok()) << follow;
    Error e = r.handle(Context::Background(), done);
    EXPECT_EQ(Is(e, client::ErrHandlerStopped()), !follow) << follow << ": " << e.message();
    if (follow) {
      EXPECT_TRUE(e.ok()) << e.message();
    }
  }
  // Both rounds wrote to the same capture, so the message is there twice. The delivery's line is
  // nested as JSON under envelope, not as a quoted string.
  EXPECT_EQ(Each(out.Text(), "[.type, .id, .envelope.v]"),
            (std::vector<std::string>{"[\"message\",\"" + d.ID + "\",1]", "[\"message\",\"" + d.ID + "\",1]"}));

  // A failed write is kept, the lines after it still tried, and the pass's
  // end returns it.
  Cli closed{Context::Background(), [] {}, {}, -1, -1, err.fd()};
  // With follow set, a pass's end after a delivery returns no error of its own, so the one
  // returned below must come from the write to descriptor -1.
  o.follow = true;
  recvRun r(closed, *m, o);
  EXPECT_TRUE(r.handle(Context::Background(), message).ok());
  EXPECT_FALSE(r.writeErr.ok());
  Error e = r.handle(Context::Background(), done);
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(Is(e, r.writeErr));
}

// The argument checks, through the parser as the program runs them.
TEST(RecvArguments, Checks) {
  TempDir dir;
  // The words are compared as a prefix, which lets the last case leave open how the failed search
  // for the program is worded.
  struct Case {
    std::vector<std::string> args;
    std::string words;  // the usage error's; "" passes the checks
  };
  const Case cases[] = {
      {{"recv", "x"}, "nevrik recv takes arguments only after --, for --exec"},
      {{"recv", "x", "--", "y"}, "nevrik recv takes arguments only after --, for --exec"},
      {{"recv", "--", "y"}, "nevrik recv takes arguments only after --, for --exec"},
      {{"recv", "--drain-time", "0"}, "nevrik recv --drain-time takes a duration above zero, such as 15m"},
      {{"recv", "--exec="}, "nevrik recv --exec takes a program"},
      {{"recv", "--exec", "sh"}, "nevrik recv --exec goes with --wait or --follow"},
      {{"recv", "--exec", "sh", "--follow", "--exec-timeout", "0"},
       "nevrik recv --exec-timeout takes a duration above zero, such as 5m"},
      {{"recv", "--exec", "no-such-program-here", "--wait", "1m"}, "nevrik recv --exec: "},
  };
  for (const Case& c : cases) {
    Capture out, err;
    Cli cli(Context::Background(), [] {}, {}, -1, out.fd(), err.fd());
    std::unique_ptr<cli::Command> root = cli.tree();
    Error e = cli::Execute(*root, c.args, [](std::string_view) {});
    // The pointer is into e, which must outlive it; null means that the error was of another type.
    const UsageError* u = As<UsageError>(e);
    ASSERT_NE(u, nullptr) << c.args[1] << ": " << e.message();
    EXPECT_EQ(u->msg.substr(0, c.words.size()), c.words);
  }
}

// The program's choice once the config file is read: --exec's, or the
// file's recv.exec when --exec is not given and a wait or --follow is set.
TEST(RecvArguments, TheProgramFromTheCommandLineOrTheFile) {
  // A bare name is looked up, so the expected lists begin with the path found on this machine
  // rather than "sh".
  Result<std::string> sh = cli::FindProgram("sh");
  ASSERT_TRUE(sh.ok());
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "recv"
    std::optional<std::vector<std::string>> file;  // recv.exec
    std::vector<std::string> exec;  // chosen; empty: none
    std::string refused;            // "usage" or the config key; "" none
  };
  const std::vector<std::string> notify = {"sh", "-c", "notify"};
  // The first case sets both sources, and the command line wins. Without a wait or --follow the
  // file's program is passed over without an error, yet it still makes --exec-timeout acceptable,
  // which is a usage error when neither source names a program.
  const Case cases[] = {
      {"--exec with its arguments", {"--exec", "sh", "--wait", "1m", "--", "-c", "x"}, notify,
       {*sh, "-c", "x"}, ""},
      {"the file's with --follow", {"--follow"}, notify, {*sh, "-c", "notify"}, ""},
      {"the file's without a wait", {}, notify, {}, ""},
      {"the file's program missing", {"--follow"}, std::vector<std::string>{"no-such-program-here"}, {},
       "recv.exec"},
      {"--exec-timeout alone", {"--exec-timeout", "1m"}, std::nullopt, {}, "usage"},
      {"--exec-timeout beside the file's program", {"--exec-timeout", "1m"}, notify, {}, ""},
  };
  for (const Case& c : cases) {
    Capture out, err;
    Cli cli(Context::Background(), [] {}, {}, -1, out.fd(), err.fd());
    std::unique_ptr<cli::Command> recv = cli.recvCmd();
    std::vector<std::string> rest;
    // Parsing alone does not run the command. What follows "--" lands in rest, here "-c" and "x",
    // to become the program's arguments.
    ASSERT_TRUE(cli::ParseFlags(*recv, c.args, {}, &rest).ok()) << c.name;
    recvOptions o;
    // Set by hand from the parsed flag, as the command that would fill the options is not run.
    o.follow = recv->LookupFlag("follow")->given();
    Config cfg;
    cfg.file = "/x/default.toml";
    cfg.exec = c.file;
    const std::string program = recv->LookupFlag("exec")->ValueText();
    Result<std::vector<std::string>> got = o.fromConfig(*recv, cfg, program, rest);
    if (c.refused.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.exec) << c.name;
    } else if (c.refused == "usage") {
      EXPECT_NE(As<UsageError>(got.error()), nullptr) << c.name;
    } else {
      // A bad program in the file is a ConfigError and not a usage error, and it carries the key
      // and the file's path to say where to look.
      const ConfigError* ce = As<ConfigError>(got.error());
      ASSERT_NE(ce, nullptr) << c.name;
      EXPECT_EQ(ce->key, c.refused);
      EXPECT_EQ(ce->file, cfg.file);
    }
  }
}

}  // namespace
}  // namespace nevrik::cmd
