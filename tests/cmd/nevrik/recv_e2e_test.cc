// recv as the program runs it, end to end: A sends to B through the
// library, and B's recv (the program, or its test build where the pause
// between a callback's tries has to be short) prints, runs its callback,
// waits, is interrupted or killed, and ends.  Every line is read back by
// jq; the server's log shows what recv asked and in which order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "client/mailbox.h"
#include "client/send.h"
#include "client/senders.h"
#include "server/server.h"
#include "support/e2e.h"
#include "support/testing.h"

namespace nevrik::cmd {
namespace {

namespace e2e = nevrik::testing::e2e;
using nevrik::testing::Bound;
using nevrik::testing::ProcessGone;
using nevrik::testing::ShellQuote;
using nevrik::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

using nevrik::testing::Slurp;

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The filter over each line of text; every line read by jq.
std::vector<std::string> Fields(const std::string& text, std::string_view filter) { return e2e::Each(text, filter); }

// The recv command line with a callback that runs script in sh.
std::vector<std::string> Exec(std::vector<std::string> recv, const std::string& script) {
  recv.insert(recv.end(), {"--exec", "/bin/sh", "--", "-c", script});
  return recv;
}

class RecvEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    a = e2e::MakeMailbox(w, "a");
    b = e2e::MakeMailbox(w, "b");
    std::unique_ptr<client::Mailbox> bm = b.Open();
    ASSERT_NE(bm, nullptr);
    std::unique_ptr<client::Mailbox> am = a.Open();
    ASSERT_NE(am, nullptr);
    ASSERT_TRUE(client::addTo(*bm, "allowed", *am->Address()).ok());
  }
  // from's message to B (A's unless said); its id.
  std::string Send(std::string_view text) { return Send(a, text); }
  std::string Send(const e2e::Box& from, std::string_view text) {
    std::unique_ptr<client::Mailbox> fm = from.Open();
    std::unique_ptr<client::Mailbox> bm = b.Open();
    if (fm == nullptr || bm == nullptr) return "";
    Partial<std::optional<client::Sent>> sent =
        client::SendWith(*fm, Context::Background(), text, *bm->Address(), {});
    EXPECT_TRUE(sent.ok()) << sent.error.message();
    return sent.value ? sent.value->Receipt.ID : "";
  }
  // A file under B's home, and that path quoted for sh.
  std::string File(std::string_view name) const { return b.dir + "/" + std::string(name); }
  std::string Sh(std::string_view name) const { return ShellQuote(File(name)); }

  size_t Requests(std::string_view route) {
    size_t n = 0;
    for (const testserver::LogEntry& e : w.server().Log()) n += e.route == route ? 1u : 0u;
    return n;
  }
  // Held list requests.
  size_t Holds() {
    size_t n = 0;
    for (const testserver::LogEntry& e : w.server().Log()) n += e.target.find("?wait=") != std::string::npos ? 1u : 0u;
    return n;
  }
  uint64_t Queued() { return w.server().Mailbox(b.address).messages; }

  e2e::World w;
  e2e::Box a, b;
};

TEST_F(RecvEndToEnd, APassPrintsTheMessageAsInboxKeepsIt) {
  e2e::Ran empty = w.Run(b, {"recv"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  const std::string id = Send("hello B");
  ASSERT_FALSE(id.empty());
  e2e::Ran r = w.Run(b, {"recv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(e2e::Field(lines[0], ".type"), "message");
  EXPECT_EQ(e2e::Field(lines[0], ".id"), id);
  const std::string file = Slurp(b.inbox() + "/" + id + ".json");
  EXPECT_EQ(e2e::Field(file, "."), e2e::Field(lines[0], ".envelope"));

  // --headers: the checked fields and the body's size in its place.
  Send("again");
  e2e::Ran h = w.Run(b, {"recv", "--headers"});
  ASSERT_EQ(h.status, 0) << h.err;
  lines = h.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::Field(lines[0], ".type + \" \" + (.body_size | tostring)"),
            "message_headers 7");
}

TEST_F(RecvEndToEnd, TheCallbackGetsTheLineAndAGiveUpEndsWithThree) {
  const std::string id = Send("for the callback");
  ASSERT_FALSE(id.empty());
  const std::string got = b.dir + "/got";
  e2e::Ran r = w.Run(b, {"recv", "--wait", "30s", "--exec", "/bin/sh", "--", "-c", "cat > " + got});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(Slurp(got), r.out);

  // With --headers the program still reads the "message" line, as inbox
  // show prints it, and standard output has the headers in its place.
  const std::string quiet = Send("only the headers printed");
  e2e::Ran h = w.Run(b, {"recv", "--headers", "--wait", "30s", "--exec", "/bin/sh", "--", "-c", "cat > " + got});
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(Fields(h.out, ".type + \" \" + .id"), std::vector<std::string>{"message_headers " + quiet});
  e2e::Ran show = w.Run(b, {"inbox", "show", quiet});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(Fields(show.out, ".type"), std::vector<std::string>{"message"});
  EXPECT_EQ(Slurp(got), show.out);

  Send("given up");
  e2e::Ran fail = w.Run(b, {"recv", "--wait", "30s", "--exec", "/bin/sh", "--", "-c", "exit 100"});
  EXPECT_EQ(fail.status, 3) << fail.err;
  EXPECT_EQ(e2e::Fields(fail.out, ".type + \" \" + ((.attempt // .attempts) | tostring)"),
            (std::vector<std::string>{"message null", "exec_attempt_failed 1", "exec_failed 1"}));
}

// The tries through the test build, 50 ms apart; a message whose callback
// gave up is listed by status until inbox clear-failed.
TEST_F(RecvEndToEnd, TheTriesAndAGiveUpListedUntilCleared) {
  const std::string count = Sh("count");
  struct Case {
    const char* name;
    const char* statuses;  // the program's exit status at each run
    int status;
    // [type, attempt, exit_status, attempts] of each line after the message's
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"3, 3, 0", "3 3 0", 0, {"[\"exec_attempt_failed\",1,3,null]", "[\"exec_attempt_failed\",2,3,null]"}},
      {"three failures", "3 3 3", 3,
       {"[\"exec_attempt_failed\",1,3,null]", "[\"exec_attempt_failed\",2,3,null]",
        "[\"exec_attempt_failed\",3,3,null]", "[\"exec_failed\",null,null,3]"}},
  };
  std::string gaveUp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(File("count"));
    const std::string id = Send(c.name);
    ASSERT_FALSE(id.empty());
    const std::string script = "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n > " + count +
                               "; set -- " + c.statuses + "; shift $((n - 1)); exit $1";
    e2e::Ran r = w.Run(b, Exec({"recv", "--wait", "30s"}, script), e2e::RunOptions().CallbackPause(milliseconds(50)));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Fields(r.out, "select(.type != \"message\") | [.type, .attempt, .exit_status, .attempts]"), c.lines);
    EXPECT_EQ(Fields(r.out, ".id"), std::vector<std::string>(c.lines.size() + 1, id));
    EXPECT_EQ(Slurp(File("count")), "3\n");
    if (c.status == 3) gaveUp = id;
  }
  ASSERT_FALSE(gaveUp.empty());

  e2e::Ran st = w.Run(b, {"status"});
  EXPECT_EQ(st.status, 3) << st.err;
  std::vector<std::string> lines = st.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::Field(lines[0], "[.failed, .exec_pending] | tostring"), "[[\"" + gaveUp + "\"],null]");
  EXPECT_EQ(e2e::Field(lines[0], "[.attention[] | select(contains(\"whose callback gave up\"))] | length"), "1");
  EXPECT_EQ(e2e::Field(lines[0], "[.attention[] | select(contains(\"" + gaveUp + "\"))] | length"), "1");

  e2e::Ran cleared = w.Run(b, {"inbox", "clear-failed"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "{\"type\":\"failed_cleared\",\"count\":1}\n");
  st = w.Run(b, {"status"});
  EXPECT_EQ(st.status, 0) << st.out << st.err;
  lines = st.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::Field(lines[0], "[.failed, (.attention | length)] | tostring"), "[null,0]");
  EXPECT_TRUE(Exists(b.inbox() + "/" + gaveUp + ".json"));
}

// The one test of the program's own pause: a callback that fails once and
// then succeeds runs twice, 30 s apart.
TEST_F(RecvEndToEnd, TheProgramPausesThirtySecondsBetweenTries) {
  const std::string id = Send("once more");
  ASSERT_FALSE(id.empty());
  const std::string times = Sh("times");
  const std::string script = "date +%s%N >> " + times + "; [ $(wc -l < " + times + ") -ge 2 ]";
  e2e::Ran r = w.Run(b, Exec({"recv", "--wait", "60s"}, script), e2e::RunOptions().Timeout(seconds(90)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Fields(r.out, "[.type, .attempt, .exit_status] | tostring"),
            (std::vector<std::string>{"[\"message\",null,null]", "[\"exec_attempt_failed\",1,1]"}));
  std::istringstream in(Slurp(File("times")));
  long long first = 0, second = 0;
  ASSERT_TRUE(in >> first >> second);
  EXPECT_GE(second - first, 30'000'000'000LL);
  EXPECT_LT(second - first, 40'000'000'000LL);
}

// --wait ends at the end of the first pass that delivered a message; a
// held one does not end it.  The held message is queued before recv
// starts: a pass that took messages out keeps no list tag, so the hold
// after it makes no request, and the one after that asks at once.
TEST_F(RecvEndToEnd, WaitEndsAtTheFirstDeliveryAndNotAtAHeldMessage) {
  e2e::Box c = e2e::MakeMailbox(w, "c");
  const std::string held = Send(c, "from a sender B has not allowed");
  ASSERT_FALSE(held.empty());
  e2e::Process p = w.Start(b, {"recv", "--wait", "60s"});
  ASSERT_TRUE(p.AwaitLines(1));
  // It goes on to hold the list.
  ASSERT_TRUE(WaitUntil("a held list request", [&] { return Holds() >= 1; }, Bound(seconds(20))));
  const std::string id = Send("from A");
  const auto sent = steady_clock::now();
  e2e::Ran r = p.Wait(seconds(60));
  EXPECT_LT(steady_clock::now() - sent, seconds(10));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Fields(r.out, ".type + \" \" + .id"), (std::vector<std::string>{"held " + held, "message " + id}));
}

// After a pass that delivered, the next message, posted 5 s later, is
// printed within a few seconds, and exactly one held request waited for
// it: the hold the first message woke gives its start back, and the hold
// after the pass, with no list tag kept, asks nothing and takes none.
TEST_F(RecvEndToEnd, FollowPrintsTheNextMessageAsSoonAsItIsPosted) {
  e2e::Process p = w.Start(b, {"recv", "--follow"});
  ASSERT_TRUE(WaitUntil("a held list request", [&] { return Holds() >= 1; }, Bound(seconds(20))));
  const std::string first = Send("one");
  ASSERT_TRUE(p.AwaitLines(1));
  std::this_thread::sleep_for(seconds(5));
  const std::string second = Send("two");
  const auto posted = steady_clock::now();
  const bool printed = p.AwaitLines(2, seconds(90));
  const auto took = steady_clock::now() - posted;
  p.Signal(SIGTERM);
  e2e::Ran r = p.Wait(seconds(20));
  ASSERT_TRUE(printed) << r.err;
  EXPECT_LT(took, seconds(3));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Fields(r.out, ".type + \" \" + .id"),
            (std::vector<std::string>{"message " + first, "message " + second}));
  size_t posts = 0, between = 0;
  for (const testserver::LogEntry& e : w.server().Log()) {
    if (e.route == testserver::kRoutePost) {
      posts++;
    } else if (posts == 1 && e.target.find("?wait=") != std::string::npos) {
      between++;
    }
  }
  EXPECT_EQ(posts, 2u);
  EXPECT_EQ(between, 1u);
}

// --follow with the file's recv.wait follows for that long and ends with 0.
TEST_F(RecvEndToEnd, FollowEndsAfterTheFilesWait) {
  { std::ofstream(b.configFile(), std::ios::app) << "\n[recv]\nwait = \"2s\"\n"; }
  const auto start = steady_clock::now();
  e2e::Ran r = w.Run(b, {"recv", "--follow"}, e2e::RunOptions().Timeout(seconds(20)));
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(10));
}

// A list answered 503 with Retry-After 1 under --wait: a "waiting" line on
// standard error, a second later the list again, and the delivery.
TEST_F(RecvEndToEnd, AnUnavailableServerIsWaitedOut) {
  const std::string id = Send("after the outage");
  testserver::Fault down;
  down.route = std::string(testserver::kRouteList);
  down.problem = "unavailable";
  down.headers = {"Retry-After: 1"};
  ASSERT_TRUE(w.server().AddFault(down).ok());
  const auto start = steady_clock::now();
  e2e::Ran r = w.Run(b, {"recv", "--wait", "30s"});
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Fields(r.out, ".type + \" \" + .id"), std::vector<std::string>{"message " + id});
  EXPECT_EQ(Fields(r.err, "[.type, .reason, .status] | tostring"),
            std::vector<std::string>{"[\"waiting\",\"server\",503]"});
  EXPECT_EQ(Requests(testserver::kRouteList), 2u);
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, seconds(10));
}

TEST_F(RecvEndToEnd, FollowEndsWithZeroOnSigterm) {
  for (int sig : {SIGTERM, SIGINT}) {
    e2e::Process p = w.Start(b, {"recv", "--follow"});
    // Once the list is held, the run is in its wait.
    ASSERT_TRUE(WaitUntil("a held list request", [&] { return Holds() >= 1; }, Bound(seconds(20))));
    p.Signal(sig);
    e2e::Ran r = p.Wait(seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << sig << ": " << r.err;
    w.server().ClearLog();
  }
}

// A reader that stopped reading keeps recv --follow no longer than the
// run: a SIGTERM ends it while a line waits on a full pipe, with 0, each
// message kept.
TEST_F(RecvEndToEnd, FollowEndsOnSigtermWhileItsReaderStopped) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd unread(fds[0]), pipe(fds[1]);
  // Two lines more than the pipe holds.
  const std::vector<std::string> ids{Send(std::string(48 * 1024, 'a')), Send(std::string(48 * 1024, 'b'))};
  e2e::Process p = w.Start(b, {"recv", "--follow"}, e2e::RunOptions().Output(pipe.get()));
  ASSERT_TRUE(pipe.Close().ok());
  ASSERT_TRUE(WaitUntil("both messages taken", [&] { return Queued() == 0; }, Bound(seconds(20))));
  p.Signal(SIGTERM);
  e2e::Ran r = p.Wait(Bound(seconds(20)));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& id : ids) EXPECT_TRUE(Exists(b.inbox() + "/" + id + ".json")) << id;
}

// Started with standard descriptors closed (a script's `recv --follow <&-
// >&-`), the program lets none of its own files take their numbers: the
// message line cannot be written, which ends the run with 1 (and an
// "error" line while standard error is open), the message kept in inbox/.
// Were the signal pipe on 0 and 1, the line would be read as a signal and
// end the run with 0; were the state file on 2, an error line would land
// in it.
TEST_F(RecvEndToEnd, ClosedStandardDescriptorsAreNotTakenByItsFiles) {
  for (const std::vector<int>& closed : {std::vector<int>{0, 1}, {0, 1, 2}}) {
    SCOPED_TRACE(closed.size());
    const std::string id = Send("hello B");
    ASSERT_FALSE(id.empty());
    e2e::RunOptions o = e2e::RunOptions().Timeout(Bound(seconds(30)));
    for (int fd : closed) o.Closed(fd);
    e2e::Ran r = w.Run(b, {"recv", "--follow"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Fields(r.err, ".type"), closed.size() == 2 ? std::vector<std::string>{"error"} : std::vector<std::string>{});
    EXPECT_TRUE(Exists(b.inbox() + "/" + id + ".json"));
    EXPECT_EQ(Queued(), 0u);
  }
}

// A callback cut short by SIGTERM (during a try or the pause after one) or
// by SIGKILL leaves its message owed: the next recv runs it first, before
// it asks the server for the list, and with the same line; a message whose
// inbox/ file is gone by then is skipped.
TEST_F(RecvEndToEnd, ACallbackCutShortRunsFirstAtTheNextRecv) {
  struct Case {
    const char* name;
    int signal;
    bool inPause;  // in the pause after a failed try, else during the try
    bool deleted;  // the message's inbox/ file deleted before the next recv
  };
  const Case cases[] = {
      {"SIGTERM during a try", SIGTERM, false, false},
      {"SIGTERM during the pause", SIGTERM, true, false},
      {"SIGKILL during a try", SIGKILL, false, false},
      {"SIGKILL during a try, the file then deleted", SIGKILL, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"ready", "got", "ran", "go"}) std::filesystem::remove(File(name));
    const std::string id = Send(c.name);
    ASSERT_FALSE(id.empty());
    // The blocking program says it runs by writing its pid (exec keeps it).
    const std::string blocks =
        "echo $$ > " + Sh("ready.tmp") + " && mv " + Sh("ready.tmp") + " " + Sh("ready") + " && exec sleep 30";
    e2e::Process p = w.Start(b, Exec({"recv", "--follow"}, c.inPause ? "exit 3" : blocks),
                             e2e::RunOptions().CallbackPause(seconds(20)));
    if (c.inPause) {
      ASSERT_TRUE(p.AwaitLines(2));  // the message and its failed try
    } else {
      ASSERT_TRUE(WaitUntil("the callback's ready file", [&] { return Exists(File("ready")); }, Bound(seconds(20))));
    }
    p.Signal(c.signal);
    e2e::Ran r = p.Wait(seconds(20));
    EXPECT_FALSE(r.timed_out);
    if (c.signal == SIGKILL) {
      EXPECT_EQ(r.signal, SIGKILL);
      // The program dies with the recv that ran it.
      const pid_t child = std::stoi(Slurp(File("ready")));
      EXPECT_TRUE(WaitUntil("the callback to die with its recv", [&] { return ProcessGone(child); }, seconds(1)));
      if (!ProcessGone(child)) ::kill(child, SIGKILL);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::vector<std::string> lines = r.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(e2e::Field(lines[0], ".type + \" \" + .id"), "message " + id);
    EXPECT_EQ(Fields(r.out, "select(.type == \"exec_failed\")"), std::vector<std::string>{});
    EXPECT_EQ(Queued(), 0u);

    if (c.deleted) std::filesystem::remove(b.inbox() + "/" + id + ".json");
    w.server().ClearLog();
    // The next program keeps its input and waits for the test's word.
    const std::string waits =
        "cat > " + Sh("got") + "; touch " + Sh("ran") + "; while [ ! -e " + Sh("go") + " ]; do sleep 0.01; done";
    e2e::Process next = w.Start(b, Exec({"recv", "--wait", "1s"}, waits));
    if (!c.deleted) {
      ASSERT_TRUE(WaitUntil("the callback's side effect", [&] { return Exists(File("ran")); }, Bound(seconds(20))));
      EXPECT_EQ(Requests(testserver::kRouteList), 0u);
      std::ofstream(File("go")).close();
    }
    e2e::Ran n = next.Wait(seconds(20));
    EXPECT_EQ(n.status, 0) << n.err;
    if (c.deleted) {
      EXPECT_EQ(Fields(n.out, ".type + \" \" + .id"), std::vector<std::string>{"exec_skipped " + id});
      EXPECT_FALSE(Exists(File("ran")));
    } else {
      EXPECT_EQ(n.out, lines[0] + "\n");
      EXPECT_EQ(Slurp(File("got")), lines[0] + "\n");
    }
    // Nothing is owed any more.
    e2e::Ran st = w.Run(b, {"status"});
    EXPECT_EQ(Fields(st.out, ".exec_pending"), std::vector<std::string>{"null"}) << st.out;
  }
}

// The callback holds its standard input, output and error and nothing of
// recv's own (its connections, libcurl's wake-up socket pair, which has no
// close-on-exec);
// killed with SIGKILL, recv takes the callback with it, so one that had
// not reached its effect never reaches it: the next recv runs it again, and
// the effect happens once.
TEST_F(RecvEndToEnd, ACallbackHoldsOnlyItsThreeDescriptorsAndDiesWithItsRecv) {
  const std::string id = Send("once");
  ASSERT_FALSE(id.empty());
  // The first run lists what its ls holds (the shell's redirection keeps a
  // copy of its own aside meanwhile), says it runs, and waits before its
  // effect.
  const std::string script = "echo run >> " + Sh("runs") + "; if [ ! -e " + Sh("fast") + " ]; then ls /proc/self/fd > " +
                             Sh("fds") + "; echo $$ > " + Sh("ready.tmp") + " && mv " + Sh("ready.tmp") + " " +
                             Sh("ready") + "; sleep 2; fi; cat >> " + Sh("got");
  e2e::Process p = w.Start(b, Exec({"recv", "--follow"}, script));
  ASSERT_TRUE(WaitUntil("the callback's ready file", [&] { return Exists(File("ready")); }, Bound(seconds(20))));
  EXPECT_EQ(Slurp(File("fds")), "0\n1\n2\n3\n");  // 3: ls reading the folder
  const auto killed = steady_clock::now();
  p.Signal(SIGKILL);
  e2e::Ran r = p.Wait(seconds(20));
  EXPECT_EQ(r.signal, SIGKILL);
  const pid_t child = std::stoi(Slurp(File("ready")));
  EXPECT_TRUE(WaitUntil("the callback to die with its recv", [&] { return ProcessGone(child); }, seconds(1)));
  if (!ProcessGone(child)) ::kill(child, SIGKILL);

  std::ofstream(File("fast")).close();
  e2e::Ran n = w.Run(b, Exec({"recv", "--wait", "1s"}, script));
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(Fields(n.out, ".type + \" \" + .id"), std::vector<std::string>{"message " + id});
  // Past the first run's wait: had that run lived on, its effect would be here by now.
  std::this_thread::sleep_until(killed + milliseconds(2500));
  EXPECT_EQ(Slurp(File("runs")), "run\nrun\n");
  EXPECT_EQ(Slurp(File("got")), n.out);
}

// recv killed while the server holds its acknowledgement: the message is
// in inbox/ once, its callback runs once, at the next recv, and the queue
// ends empty, whether the held DELETE went through before that recv or the
// next recv finds the message listed still and only acknowledges it.
TEST_F(RecvEndToEnd, AKillWhileTheAcknowledgementIsHeldDeliversOnce) {
  for (bool releasedFirst : {true, false}) {
    SCOPED_TRACE(releasedFirst ? "released before the next recv" : "released after it");
    std::filesystem::remove(File("got"));
    const std::string id = Send(releasedFirst ? "first" : "second");
    ASSERT_FALSE(id.empty());
    testserver::Fault ack;
    ack.route = std::string(testserver::kRouteDelete);
    ack.action = "hold";
    ack.hold = "ack";
    ASSERT_TRUE(w.server().AddFault(ack).ok());
    const std::string keeps = "cat >> " + Sh("got");
    e2e::Process p = w.Start(b, Exec({"recv", "--wait", "30s"}, keeps));
    ASSERT_TRUE(w.server().WaitHeld("ack", seconds(20)));
    p.Signal(SIGKILL);
    e2e::Ran r = p.Wait(seconds(20));
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Queued(), 1u);
    if (releasedFirst) {
      w.server().Release("ack");
      ASSERT_TRUE(WaitUntil("the queue to empty", [&] { return Queued() == 0; }, Bound(seconds(20))));
    }

    w.server().ClearLog();
    e2e::Ran n = w.Run(b, Exec({"recv", "--wait", "30s"}, keeps));
    if (!releasedFirst) w.server().Release("ack");
    EXPECT_EQ(n.status, 0) << n.err;
    const std::vector<std::string> lines = n.Lines();
    ASSERT_EQ(lines.size(), 1u) << n.out;
    EXPECT_EQ(e2e::Field(lines[0], ".type + \" \" + .id"), "message " + id);
    EXPECT_EQ(Slurp(File("got")), n.out);
    EXPECT_EQ(Requests(testserver::kRouteFetch), 0u);
    EXPECT_EQ(Requests(testserver::kRouteDelete), releasedFirst ? 0u : 1u);
    EXPECT_EQ(Queued(), 0u);
    size_t kept = 0;
    for (const std::string& folder : {b.inbox(), b.held(), b.refused()}) {
      for (const auto& f : std::filesystem::directory_iterator(folder)) {
        kept += f.path().filename().string().rfind(id, 0) == 0 ? 1u : 0u;
      }
    }
    EXPECT_EQ(kept, 1u);
    EXPECT_TRUE(Exists(b.inbox() + "/" + id + ".json"));
  }
}

}  // namespace
}  // namespace nevrik::cmd
