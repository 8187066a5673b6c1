// send, outbox flush and status end to end: the real program, the test
// server, two mailboxes, and every output line read back by jq.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "protocol/api.h"
#include "server/server.h"
#include "support/e2e.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;

size_t Posts(e2e::World& w) {
  size_t n = 0;
  for (const testserver::LogEntry& e : w.server().Log()) n += e.route == testserver::kRoutePost;
  return n;
}

std::vector<std::string> Files(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().string().ends_with(suffix)) out.push_back(e.path().string());
  return out;
}

using nevrik::testing::Slurp;

#if defined(__SANITIZE_ADDRESS__)
#define NEVRIK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NEVRIK_TEST_SANITIZED 1
#endif
#endif

void WritePrivate(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  ASSERT_EQ(chmod(path.c_str(), 0600), 0) << path;
}

// The sent/ record of the one message sent, as jq reads it.
std::string SentRecord(const e2e::Box& a) {
  std::vector<std::string> sent = Files(a.sent(), ".json");
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? std::string() : Slurp(sent[0]);
}

class Send : public ::testing::Test {
 protected:
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  e2e::Box b = e2e::MakeMailbox(w, "b");

  void SetUp() override { w.server().ClearLog(); }

  // The "sent" line of a run that posted one message to b.
  std::string SentLine(const e2e::Ran& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = r.Lines();
    EXPECT_EQ(lines.size(), 1u) << r.out;
    if (lines.empty()) return {};
    EXPECT_EQ(e2e::Field(lines[0], ".type"), "sent");
    EXPECT_EQ(e2e::Field(lines[0], ".to"), b.address);
    EXPECT_EQ(e2e::Field(lines[0], ".id | length"), "64");
    EXPECT_EQ(e2e::Field(lines[0], ".msg_id | length"), "36");
    return lines[0];
  }

  // b's recv, which must exit 0: the type of each line and, for a
  // "message" line, its id, msg_id and body.
  std::vector<std::string> Receive() {
    e2e::Ran r = w.Run(b, {"recv"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.Lines().empty()) return {};
    return e2e::Fields(r.out, "[.type] + if .type == \"message\" then [.id, .envelope.msg_id, .envelope.body] "
                              "else [] end | join(\" \")")
        .value_or(std::vector<std::string>{"(jq refused)"});
  }
};

TEST_F(Send, BodyFromAFileFromStdinAndAsJSON) {
  // A file: standard input, a pipe holding other bytes, is left unread.
  const std::string file = a.dir + "/body.txt";
  WritePrivate(file, "from the file");
  std::string line = SentLine(w.Run(a, {"send", b.address, file}, e2e::RunOptions().Piped("from stdin")));
  std::string rec = SentRecord(a);
  EXPECT_EQ(e2e::Field(rec, ".envelope.body"), "from the file") << rec;
  EXPECT_EQ(e2e::Field(rec, ".envelope.msg_id"), e2e::Field(line, ".msg_id"));
  EXPECT_EQ(e2e::Field(line, "has(\"alias\")"), "false");
  EXPECT_TRUE(Files(a.outbox(), ".P").empty());
  EXPECT_EQ(Posts(w), 1u);
  EXPECT_EQ(w.server().Mailbox(b.address).messages, 1u);
  std::filesystem::remove_all(a.sent());
  std::filesystem::create_directory(a.sent());

  // A FIFO named as the file, its writer coming after the program opened it.
  const std::string fifo = a.dir + "/body.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    Fd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(out.get(), "from a fifo", 11), 11);
  });
  SentLine(w.Run(a, {"send", b.address, fifo}));
  writer.join();
  EXPECT_EQ(e2e::Field(SentRecord(a), ".envelope.body"), "from a fifo");
  std::filesystem::remove_all(a.sent());
  std::filesystem::create_directory(a.sent());

  // Standard input, to b's link.
  SentLine(w.Run(a, {"send", b.link}, e2e::RunOptions().Input("from stdin")));
  EXPECT_EQ(e2e::Field(SentRecord(a), ".envelope.body"), "from stdin");
  std::filesystem::remove_all(a.sent());
  std::filesystem::create_directory(a.sent());

  // One JSON value arrives as that value; the alias names the recipient.
  WritePrivate(a.base + "/aliases", "bob " + b.address + "\n");
  line = SentLine(w.Run(a, {"send", "--json", "--subject", "hi", "bob"},
                        e2e::RunOptions().Input(R"({"n": 1, "s": "<&>"})")));
  EXPECT_EQ(e2e::Field(line, ".alias"), "bob");
  rec = SentRecord(a);
  EXPECT_EQ(e2e::Field(rec, ".envelope.body | type"), "object") << rec;
  EXPECT_EQ(e2e::Field(rec, ".envelope.body.s"), "<&>");
  EXPECT_EQ(e2e::Field(rec, ".envelope.subject"), "hi");
}

// Each refusal exits 1 before anything is written or posted.
TEST_F(Send, RefusedWithNothingWritten) {
  const std::string big((16u << 20) + 1, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* detail;  // a fragment of the "error" line's detail
  } cases[] = {
      {"unknown alias", {"send", "nosuch"}, "hello", "nosuch"},
      {"a name twice", {"send", "--json", b.address}, R"({"a":1,"a":2})", ""},
      {"two values", {"send", "--json", b.address}, "1 2", ""},
      {"bad --in-reply-to", {"send", "--in-reply-to", "not-an-id", b.address}, "hello", ""},
      {"a body file that is not there", {"send", b.address, "/nonexistent/body"}, "",
       "open /nonexistent/body: No such file or directory"},
      {"a body over 16 MiB", {"send", b.address}, big, "longer than 16777216 bytes"},
      {"a body of 16 MiB, which seals above it", {"send", b.address}, std::string(16u << 20, 'x'),
       "more than 16777216 bytes (16 MiB), the most a recipient fetches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Ran r = w.Run(a, c.args, e2e::RunOptions().Piped(c.input));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = r.ErrLines();
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(e2e::Field(err[0], ".type"), "error");
    EXPECT_NE(e2e::Field(err[0], ".detail").value_or("").find(c.detail), std::string::npos) << err[0];
    // No entry or record, nor a temporary file of one begun ahead.
    EXPECT_TRUE(Files(a.outbox(), "").empty());
    EXPECT_TRUE(Files(a.sent(), "").empty());
    EXPECT_EQ(Posts(w), 0u);
  }
}

// Bodies above the old 2 MiB entry bound, and one just below what seals
// within 16 MiB, go through the outbox and reach the server.
TEST_F(Send, LargeBodies) {
  for (size_t size : {size_t{3} << 20, (size_t{16} << 20) - (size_t{64} << 10)}) {
    SCOPED_TRACE(size);
    e2e::Ran r = w.Run(a, {"send", b.address}, e2e::RunOptions().Input(std::string(size, 'x')));
    SentLine(r);
    EXPECT_TRUE(Files(a.outbox(), ".P").empty());
  }
  EXPECT_EQ(w.server().Mailbox(b.address).messages, 2u);
}

TEST_F(Send, FlushAndStatus) {
  // Nothing to flush: no line, no request.
  e2e::Ran r = w.Run(a, {"outbox", "flush"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(w.server().Log().empty());

  r = w.Run(a, {"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::Field(lines[0], ".type"), "status");
  EXPECT_EQ(e2e::Field(lines[0], ".address"), a.address);
  EXPECT_EQ(e2e::Field(lines[0], ".attention | length"), "0");
  EXPECT_TRUE(w.server().Log().empty());

  // A server that drops the posts unread leaves two entries.
  testserver::Fault busy;
  busy.route = std::string(testserver::kRoutePost);
  busy.action = "close_before";
  busy.count = 2;
  ASSERT_TRUE(w.server().AddFault(busy).ok());
  for (const char* body : {"one", "two"}) {
    r = w.Run(a, {"send", b.address}, e2e::RunOptions().Input(body));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
  }
  ASSERT_EQ(Files(a.outbox(), ".P").size(), 2u);

  // The status line names both, its "<" and ">" escaped.
  WritePrivate(a.held() + "/" + std::string(64, 'a') + ".json", "{}");
  r = w.Run(a, {"status"});
  EXPECT_EQ(r.status, 3) << r.err;
  lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::Field(lines[0], ".outbox"), "2");
  EXPECT_EQ(e2e::Field(lines[0], ".held"), "1");
  EXPECT_EQ(e2e::Field(lines[0], ".attention[-1]"), "2 in outbox/ not delivered yet: nevrik outbox flush sends them again");
  EXPECT_NE(lines[0].find(R"(nevrik peer allow \u003caddress\u003e)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('<'), std::string::npos);

  // The flush posts both after a failed access-list sync (a blocked
  // sender makes one due).
  WritePrivate(a.base + "/blocked", e2e::MakeMailbox(w, "c").address + "\n");
  testserver::Fault acl;
  acl.route = std::string(testserver::kRoutePutACL);
  acl.problem = "unavailable";
  acl.count = 1;
  ASSERT_TRUE(w.server().AddFault(acl).ok());
  r = w.Run(a, {"outbox", "flush"});
  EXPECT_EQ(r.status, 3) << r.err;
  lines = r.Lines();
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(e2e::Fields(r.out, ".type"), (std::vector<std::string>{"sent", "sent", "acl_sync_failed"}));
  EXPECT_NE(e2e::Field(lines[2], ".detail").value_or("").find("the mailbox's server takes the reply under the ACL"),
            std::string::npos);
  EXPECT_TRUE(Files(a.outbox(), ".P").empty());
  EXPECT_EQ(w.server().Mailbox(b.address).messages, 2u);
  EXPECT_EQ(r.err, "");
}

// What is signed comes only from the user: an outbox/ that others may write
// to, or an entry they may have written, stops the flush before any
// request, in words that name the place and the chmod that mends it.
TEST_F(Send, AnOpenOutboxOrEntryIsNeverSigned) {
  testserver::Fault busy;
  busy.route = std::string(testserver::kRoutePost);
  busy.action = "close_before";
  busy.count = 1;
  ASSERT_TRUE(w.server().AddFault(busy).ok());
  e2e::Ran r = w.Run(a, {"send", b.address}, e2e::RunOptions().Input("waits"));
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  std::vector<std::string> entries = Files(a.outbox(), ".P");
  ASSERT_EQ(entries.size(), 1u);

  ASSERT_EQ(chmod(a.outbox().c_str(), 0777), 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"outbox", "flush"}, std::vector<std::string>{"status"}}) {
    SCOPED_TRACE(command[0]);
    w.server().ClearLog();
    r = w.Run(a, command);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the mailbox's directory " + a.outbox() + " is writable by others (mode 0777)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("chmod go-w"), std::string::npos) << r.err;
    EXPECT_TRUE(w.server().Log().empty());
  }
  ASSERT_EQ(chmod(a.outbox().c_str(), 0700), 0);

  ASSERT_EQ(chmod(entries[0].c_str(), 0666), 0);
  w.server().ClearLog();
  r = w.Run(a, {"outbox", "flush"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("the outbox entry " + entries[0] + " is writable by others (mode 0666)"), std::string::npos)
      << r.err;
  EXPECT_EQ(Posts(w), 0u);
  ASSERT_EQ(Files(a.outbox(), ".P").size(), 1u);

  ASSERT_EQ(chmod(entries[0].c_str(), 0600), 0);
  r = w.Run(a, {"outbox", "flush"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Posts(w), 1u);
  EXPECT_TRUE(Files(a.outbox(), ".P").empty());
}

// The temporary files of writes that were stopped: status counts those old
// enough that no running write can own them, and the next command that
// writes in their folder removes them.
TEST_F(Send, TemporaryFilesOfStoppedWritesAreSwept) {
  auto temp = [&](const std::string& dir, const char* hex, std::chrono::seconds ago) {
    const std::string path = dir + "/.tmp-" + hex;
    WritePrivate(path, "{\"body\":\"plaintext\"}");
    EXPECT_TRUE(testing::SetAge(path, ago)) << path;
    return path;
  };
  const std::string inBase = temp(a.base, "00000000000000aa", std::chrono::minutes(10));
  const std::string inOutbox = temp(a.outbox(), "00000000000000bb", std::chrono::minutes(10));
  const std::string inInbox = temp(a.inbox(), "00000000000000cc", std::chrono::minutes(10));
  const std::string running = temp(a.outbox(), "00000000000000dd", std::chrono::seconds(10));

  e2e::Ran r = w.Run(a, {"status"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("3 temporary files left by writes that were stopped, older than 5 minutes"),
            std::string::npos)
      << r.out;

  r = w.Run(a, {"outbox", "flush"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(inBase));
  EXPECT_FALSE(std::filesystem::exists(inOutbox));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(inInbox));  // a flush writes nothing there

  r = w.Run(a, {"status"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("1 temporary files left by writes that were stopped, older than 5 minutes, in " + a.inbox()),
            std::string::npos)
      << r.out;
}

// Over HTTPS the server's certificate must chain to the CA file given.
TEST_F(Send, HTTPSWithACAFile) {
  e2e::Ran r = w.Run(a, {"send", "--server", w.server().https_url(), "--ca-file", w.server().ca_path(), b.address},
                     e2e::RunOptions().Input("over tls"));
  SentLine(r);
  size_t tls_posts = 0;
  for (const testserver::LogEntry& e : w.server().Log()) tls_posts += e.route == testserver::kRoutePost && e.tls;
  EXPECT_EQ(tls_posts, 1u);

  // Another server's CA does not vouch for this one: nothing is posted,
  // and the message waits in the outbox.
  e2e::World other;
  w.server().ClearLog();
  r = w.Run(a, {"send", "--server", w.server().https_url(), "--ca-file", other.server().ca_path(), b.address},
            e2e::RunOptions().Input("refused"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::Field(r.ErrLines().at(0), ".type"), "error");
  EXPECT_EQ(Posts(w), 0u);
  EXPECT_EQ(Files(a.outbox(), ".P").size(), 1u);
}

// A signal while the body is still coming ends the send at once, with the
// signal's words, and writes nothing: no outbox entry for a later flush to
// post, no post.  The body comes through a pipe on standard input that
// has given some bytes, or from a FIFO named as the file that no writer
// has opened.  Without the wait beside the run's end the read (or the
// FIFO's open) would go on until the pipe's end, and the entry be kept.
TEST_F(Send, ASignalWhileTheBodyComesEndsItWithNothingWritten) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO without a writer" : "a pipe on standard input");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fd body(fds[0]), feed(fds[1]);
    const std::string named = a.dir + "/body.fifo";
    std::vector<std::string> args{"send", b.address};
    if (fifo) {
      ASSERT_EQ(mkfifo(named.c_str(), 0600), 0);
      args.push_back(named);
    }
    e2e::Process p = w.Start(a, args, e2e::RunOptions().InputFrom(body.get()));
    if (fifo) {
      // Opened, so the program is past its start and waits for a writer.
      ASSERT_TRUE(nevrik::testing::WaitUntil("the FIFO opened", [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd", ec))
          if (std::filesystem::read_symlink(e.path(), ec) == named) return true;
        return false;
      }));
    } else {
      ASSERT_EQ(write(feed.get(), "half a bo", 9), 9);
      // Read, so the program is past its start and in the body's read.
      ASSERT_TRUE(nevrik::testing::WaitUntil("the first bytes read", [&] {
        int queued = 0;
        return ioctl(feed.get(), FIONREAD, &queued) == 0 && queued == 0;
      }));
    }
    p.Signal(SIGINT);
    e2e::Ran r = p.Wait(nevrik::testing::Bound(std::chrono::seconds(20)));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(e2e::Field(r.ErrLines().at(0), ".detail"), "interrupted: SIGINT") << r.err;
    EXPECT_TRUE(Files(a.outbox(), ".P").empty());
    EXPECT_EQ(Posts(w), 0u);
  }
}

// The machine's limits on a process end a send with its error line and
// status 1, its files cleaned up as after any failed write: a file-size
// limit (a write past it fails, not a SIGXFSZ that kills the process mid-
// write) and an address-space limit too small for the message (a failed
// allocation, not an abort).
TEST_F(Send, TheMachinesLimitsEndItWithAnErrorLine) {
  struct Case {
    const char* name;
    std::string limit;
  };
  std::vector<Case> cases{{"a file-size limit below the body's size", "fsize=262144"}};
#ifndef NEVRIK_TEST_SANITIZED
  // (The sanitizers' shadow memory takes more address space than any such
  // limit leaves.)  A waiting program's peak size, and 8 MiB: less than
  // the body and its sealed copy together.  It waits with one malloc arena:
  // a thread's first allocation (libcurl's set-up begun ahead is one)
  // reserves an arena of its own, 64 MiB of address space and twice that
  // for a moment, which a send under the limit does without (glibc shares
  // an arena when the reservation fails).
  {
    e2e::Process follow = w.Start(a, {"recv", "--follow"}, e2e::RunOptions().Env("MALLOC_ARENA_MAX=1"));
    std::string size;
    ASSERT_TRUE(nevrik::testing::WaitUntil("the follow's first pass", [&] {
      std::ifstream status("/proc/" + std::to_string(follow.pid()) + "/status");
      for (std::string l; std::getline(status, l);)
        if (l.starts_with("VmPeak:")) size = l;
      bool listed = false;
      for (const testserver::LogEntry& e : w.server().Log()) listed = listed || e.route == testserver::kRouteList;
      return !size.empty() && listed;
    }));
    const long kib = std::stol(size.substr(size.find_first_of("0123456789")));
    cases.push_back({"an address-space limit below the message's size", "as=" + std::to_string((kib + 8192) * 1024)});
  }
#endif
  const std::string body(12 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Ran r = w.Run(a, {"send", b.address}, e2e::RunOptions().Input(body).Limit(c.limit));
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> err = r.ErrLines();
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(e2e::Field(err[0], ".type"), "error");
    for (const auto& e : std::filesystem::directory_iterator(a.outbox()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
}

// A send killed while its post is held leaves its entry; the flush posts it
// again under the same msg_id, by which its reader drops a second copy.
TEST_F(Send, KilledDuringThePost) {
  testserver::Fault hold;
  hold.route = std::string(testserver::kRoutePost);
  hold.action = "hold";
  hold.hold = "post";
  ASSERT_TRUE(w.server().AddFault(hold).ok());
  e2e::Process p = w.Start(a, {"send", b.address}, e2e::RunOptions().Input("once"));
  ASSERT_TRUE(w.server().WaitHeld("post"));
  p.Signal(SIGKILL);
  e2e::Ran killed = p.Wait();
  EXPECT_EQ(killed.signal, SIGKILL);
  w.server().Release("post");
  std::vector<std::string> left = Files(a.outbox(), ".P");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(Files(a.sent(), ".json").empty());

  e2e::Ran r = w.Run(a, {"outbox", "flush"});
  std::string line = SentLine(r);
  EXPECT_TRUE(Files(a.outbox(), ".P").empty());
  const std::string msg_id = e2e::Field(line, ".msg_id").value_or("?");
  EXPECT_TRUE(left[0].ends_with("." + msg_id + ".P")) << left[0];
  EXPECT_EQ(Posts(w), 2u);

  // b delivers it once. The killed post may still have reached the server
  // once released, its body already sent: that copy, sealed apart and so
  // under another id, has the same msg_id and comes as a duplicate, in
  // this recv or the next.
  ASSERT_EQ(w.Run(b, {"peer", "allow", a.address}).status, 0);
  std::vector<std::string> first = Receive();
  const auto message = std::find_if(first.begin(), first.end(), [](const std::string& l) { return l != "duplicate"; });
  ASSERT_NE(message, first.end());
  EXPECT_TRUE(message->starts_with("message ")) << *message;
  EXPECT_TRUE(message->ends_with(" " + msg_id + " once")) << *message;
  const std::vector<std::string> second = Receive();
  std::vector<std::string> rest(first.begin(), message);
  rest.insert(rest.end(), message + 1, first.end());
  rest.insert(rest.end(), second.begin(), second.end());
  EXPECT_LE(rest.size(), 1u);
  for (const std::string& l : rest) EXPECT_EQ(l, "duplicate");
  const std::vector<std::string> kept = Files(b.inbox(), ".json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(e2e::Field(Slurp(kept[0]), ".body"), "once");
  EXPECT_TRUE(Files(b.held(), ".json").empty());
}

// A name that alias add gave is one send takes: the "sent" line carries
// it, and the message reaches its recipient.
TEST_F(Send, ToANameAliasAddGave) {
  ASSERT_EQ(w.Run(b, {"peer", "allow", a.address}).status, 0);
  e2e::Ran add = w.Run(a, {"alias", "add", "bob", b.address});
  ASSERT_EQ(add.status, 0) << add.err;
  const std::string line = SentLine(w.Run(a, {"send", "bob"}, e2e::RunOptions().Input("to bob by name")));
  EXPECT_EQ(e2e::Field(line, ".alias"), "bob");
  EXPECT_EQ(Receive(), std::vector<std::string>{"message " + e2e::Field(line, ".id").value_or("?") + " " +
                                                e2e::Field(line, ".msg_id").value_or("?") + " to bob by name"});
}

}  // namespace
}  // namespace nevrik::cmd
