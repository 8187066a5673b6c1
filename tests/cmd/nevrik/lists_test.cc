// The inbox, refused, held, peer and alias commands, end to end: the
// program against the test server, with messages sent and received
// through the library to arrange what the folders hold.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/acl.h"
#include "client/errors.h"
#include "client/kept.h"
#include "client/kept_internal.h"
#include "client/recv.h"
#include "client/send.h"
#include "client/store.h"
#include "cmd/nevrik/output.h"
#include "protocol/identity.h"
#include "ssh/signer.h"
#include "support/e2e.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;
using e2e::Field;

using nevrik::testing::Slurp;

// Every file and folder below dir, each with its bytes ("/" for a folder).
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().string().substr(dir.size());
    out[rel] = it->is_directory() ? "/" : Slurp(it->path().string());
  }
  return out;
}

class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    a = e2e::MakeMailbox(w, "a");
    b = e2e::MakeMailbox(w, "b");
    c = e2e::MakeMailbox(w, "c");
  }

  e2e::Ran Run(const e2e::Box& box, const std::vector<std::string>& args) { return w.Run(box, args); }

  // from's message to to, through the library: its id.
  std::string Send(const e2e::Box& from, const e2e::Box& to, std::string_view text, client::Fields f = {}) {
    std::unique_ptr<client::Mailbox> m = from.Open();
    if (m == nullptr) return "";
    Result<protocol::Address> addr = client::Destination(*m, to.address);
    EXPECT_TRUE(addr.ok());
    Partial<std::optional<client::Sent>> sent = client::SendWith(*m, Context::Background(), text, *addr, f);
    EXPECT_TRUE(sent.error.ok()) << sent.error.message();
    return sent.value ? sent.value->Receipt.ID : "";
  }

  // One receive pass of box, through the library.
  client::Received Receive(const e2e::Box& box) {
    std::unique_ptr<client::Mailbox> m = box.Open();
    Partial<std::optional<client::Received>> got{std::nullopt, Error()};
    if (m == nullptr) return {};
    Error e = m->lockedDo(Context::Background(), [&] {
      got = client::receive(*m, Context::Background(), false);
      return Error();
    });
    EXPECT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(got.error.ok()) << got.error.message();
    return got.value ? std::move(*got.value) : client::Received{};
  }

  // The "type" of each line of out.
  static std::vector<std::string> Types(const std::string& out) {
    return Fields(out, ".type");
  }
  // The filter over each line of out, every line read by jq.
  static std::vector<std::string> Fields(const std::string& out, std::string_view filter) {
    return e2e::Each(out, filter);
  }

  size_t Requests(std::string_view route) {
    size_t n = 0;
    for (const testserver::LogEntry& e : w.server().Log()) n += e.route == route ? 1u : 0u;
    return n;
  }

  e2e::World w;
  e2e::Box a, b, c;
};

TEST_F(Lists, InboxListsAndShowsWhatRecvKept) {
  // b allows a, so a's messages land in inbox/.
  ASSERT_EQ(Run(b, {"peer", "allow", a.address}).status, 0);
  const std::string first = Send(a, b, "first <&> \u2028");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  client::Fields f;
  f.Subject = "not in the headers";
  const std::string second = Send(a, b, "second", f);
  ASSERT_EQ(Receive(b).Delivered.size(), 2u);
  // Files that are no kept line are left out of the listing.
  {
    std::ofstream(b.inbox() + "/" + std::string(64, 'f') + ".json") << "{\"v\":1}";
    std::ofstream(b.inbox() + "/notes.txt") << "mine";
  }
  for (const char* name : {"/ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff.json", "/notes.txt"}) {
    ASSERT_EQ(chmod((b.inbox() + name).c_str(), 0600), 0);
  }

  e2e::Ran list = Run(b, {"inbox", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> lines = list.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Oldest first, each exactly as recv keeps it: the file's bytes spliced.
  EXPECT_EQ(lines[0], "{\"type\":\"message\",\"id\":\"" + first + "\",\"envelope\":" +
                          Slurp(b.inbox() + "/" + first + ".json") + "}");
  EXPECT_EQ(lines[1], "{\"type\":\"message\",\"id\":\"" + second + "\",\"envelope\":" +
                          Slurp(b.inbox() + "/" + second + ".json") + "}");
  EXPECT_EQ(Field(lines[0], ".envelope.body"), "first <&> \u2028");

  // The headers: checked fields and the body's size, no body or subject.
  e2e::Ran headers = Run(b, {"inbox", "list", "--headers"});
  ASSERT_EQ(headers.status, 0) << headers.err;
  lines = headers.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Field(lines[1], "[.type, .id, (.envelope | keys_unsorted), .body_size] | tostring"),
            "[\"message_headers\",\"" + second + "\",[\"v\",\"from\",\"to\",\"sent_at\",\"msg_id\"],8]");
  EXPECT_EQ(Field(lines[1], ".envelope.from + \" \" + .envelope.to"), a.address + " " + b.address);
  EXPECT_EQ(lines[1].find("subject"), std::string::npos);

  // show prints the listed line; an alias names the sender from then on.
  ASSERT_EQ(Run(b, {"alias", "add", "alice", a.address}).status, 0);
  e2e::Ran show = Run(b, {"inbox", "show", first});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "{\"type\":\"message\",\"id\":\"" + first + "\",\"alias\":\"alice\",\"envelope\":" +
                          Slurp(b.inbox() + "/" + first + ".json") + "}\n");
  show.Lines();
  // The file's [inbox.show] sets --headers; the command line wins.
  {
    std::ofstream(b.configFile(), std::ios::app) << "\n[inbox.show]\nheaders = true\n";
  }
  EXPECT_EQ(Types(Run(b, {"inbox", "show", first}).out), std::vector<std::string>{"message_headers"});
  EXPECT_EQ(Types(Run(b, {"inbox", "show", "--headers=false", first}).out), std::vector<std::string>{"message"});
  // A kept line longer than a batch goes out from where it lies, the same line.
  const std::string longer = Send(a, b, std::string(100 * 1024, 'L'));
  ASSERT_EQ(Receive(b).Delivered.size(), 1u);
  e2e::Ran big = Run(b, {"inbox", "show", "--headers=false", longer});
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out, "{\"type\":\"message\",\"id\":\"" + longer + "\",\"alias\":\"alice\",\"envelope\":" +
                         Slurp(b.inbox() + "/" + longer + ".json") + "}\n");

  // An id no file has, and the foreign file, are refusals.
  for (const std::string& id : {std::string(64, 'e'), std::string(64, 'f')}) {
    e2e::Ran missing = Run(b, {"inbox", "show", id});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(Fields(missing.err, ".type"), std::vector<std::string>{"error"});
  }
}

TEST_F(Lists, ClearFailedCountsWhatInboxStillLists) {
  ASSERT_EQ(Run(b, {"peer", "allow", a.address}).status, 0);
  const std::string kept = Send(a, b, "kept");
  const std::string gone = Send(a, b, "gone");
  ASSERT_EQ(Receive(b).Delivered.size(), 2u);
  {
    // Two callbacks that gave up; one message's file was deleted since.
    std::unique_ptr<client::Mailbox> m = b.Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
                   return m->update([&](client::Store& s) -> Error {
                     NEVRIK_TRY(s.put("gave-up", kept, ""));
                     return s.put("gave-up", gone, "");
                   });
                 }).ok());
  }
  std::filesystem::remove(b.inbox() + "/" + gone + ".json");
  e2e::Ran r = Run(b, {"inbox", "clear-failed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"failed_cleared\",\"count\":1}\n");
  r.Lines();
  EXPECT_EQ(Run(b, {"inbox", "clear-failed"}).out, "{\"type\":\"failed_cleared\",\"count\":0}\n");
  EXPECT_TRUE(std::filesystem::exists(b.inbox() + "/" + kept + ".json"));
}

TEST_F(Lists, HeldThenAllowedOrBlocked) {
  // a's first message is the first one held: a's line comes first.
  // Each first message is a second before the rest: one drain lands a
  // page's files within the file system's clock tick, so messages of one
  // second list by id, not in the order they came.
  const std::string a1 = Send(a, b, "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string c1 = Send(c, b, "from c");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string a2 = Send(a, b, "two");
  const std::string c2 = Send(c, b, "again");
  const std::string c3 = Send(c, b, "and again");
  ASSERT_EQ(Receive(b).Held.size(), 5u);

  e2e::Ran held = Run(b, {"held", "list"});
  ASSERT_EQ(held.status, 0) << held.err;
  ASSERT_EQ(held.Lines().size(), 2u);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (const std::string& id : v) out += (out.empty() ? "" : ",") + id;
    return out;
  };
  EXPECT_EQ(Fields(held.out, "[.type, .from, (.ids | sort | join(\",\"))] | join(\" \")"),
            (std::vector<std::string>{"unknown_sender " + a.address + " " + sorted({a1, a2}),
                                      "unknown_sender " + c.address + " " + sorted({c1, c2, c3})}));
  EXPECT_EQ(Fields(held.out, ".ids[0]"), (std::vector<std::string>{a1, c1}));
  EXPECT_EQ(Fields(held.out, "keys_unsorted | join(\",\")"),
            std::vector<std::string>(2, "type,from,ids,first_sent_at,last_sent_at"));

  // allow by the link: the held messages move to inbox/ with their lines.
  e2e::Ran allow = Run(b, {"peer", "allow", a.link});
  ASSERT_EQ(allow.status, 0) << allow.err;
  std::vector<std::string> lines = allow.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(sorted(Fields(allow.out, ".id // empty")), sorted({a1, a2}));
  for (size_t i = 0; i < 2; ++i) {
    const std::string id = Field(lines[i], ".id").value_or("");
    EXPECT_EQ(lines[i], "{\"type\":\"message\",\"id\":\"" + id + "\",\"envelope\":" +
                            Slurp(b.inbox() + "/" + id + ".json") + "}");
    EXPECT_FALSE(std::filesystem::exists(b.held() + "/" + id + ".json"));
  }
  EXPECT_EQ(lines[2], "{\"type\":\"allowed\",\"address\":\"" + a.address + "\"}");
  EXPECT_EQ(sorted(Fields(Run(b, {"inbox", "list"}).out, ".id")), sorted({a1, a2}));

  // block: c's three held messages go, and the server refuses c from now on.
  w.server().ClearLog();
  e2e::Ran block = Run(b, {"peer", "block", c.address});
  ASSERT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(block.out, "{\"type\":\"blocked\",\"address\":\"" + c.address + "\",\"deleted\":3}\n");
  block.Lines();
  EXPECT_EQ(Requests(testserver::kRoutePutACL), 1u);
  EXPECT_EQ(Run(b, {"held", "list"}).out, "");
  std::unique_ptr<client::Mailbox> cm = c.Open();
  ASSERT_NE(cm, nullptr);
  Partial<std::optional<client::Sent>> refused =
      client::SendWith(*cm, Context::Background(), "let me in", *client::Destination(*cm, b.address), {});
  const auto* api = As<client::APIError>(refused.error);
  ASSERT_NE(api, nullptr) << refused.error.message();
  EXPECT_EQ(api->Problem.Code.str(), "sender_not_allowed");

  // Allowing a blocked sender is refused and moves nothing.
  e2e::Ran again = Run(b, {"peer", "allow", c.address});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
}

// recv's lines for a message from a sender not allowed and one from a
// sender blocked after it was posted: each is said, neither is delivered,
// and neither makes the run need a look.
TEST_F(Lists, RecvSaysHeldAndDroppedWithStatusZero) {
  const std::string held = Send(a, b, "not allowed yet");
  const std::string dropped = Send(c, b, "blocked after posting");
  e2e::Ran block = Run(b, {"peer", "block", c.address});
  ASSERT_EQ(block.status, 0) << block.err;

  e2e::Ran r = Run(b, {"recv"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got = Fields(r.out, "[.type, .id, .from // \"-\"] | join(\" \")");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"dropped " + dropped + " -", "held " + held + " " + a.address}));
  EXPECT_TRUE(std::filesystem::exists(b.held() + "/" + held + ".json"));
  EXPECT_EQ(Run(b, {"inbox", "list"}).out, "");
  // Both are off the server: a second pass says nothing.
  e2e::Ran again = Run(b, {"recv"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
}

TEST_F(Lists, BlockWhoseSyncFailsSaysWhatItDeleted) {
  for (const char* text : {"1", "2", "3"}) Send(c, b, text);
  ASSERT_EQ(Receive(b).Held.size(), 3u);
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePutACL);
  f.status = 500;
  f.body = "down";
  f.count = 10;
  ASSERT_TRUE(w.server().AddFault(f).ok());
  e2e::Ran block = Run(b, {"peer", "block", c.address});
  EXPECT_EQ(block.status, 1);
  EXPECT_EQ(block.out, "");
  std::vector<std::string> err = block.ErrLines();
  ASSERT_EQ(err.size(), 1u);
  std::optional<std::string> detail = Field(err[0], ".detail");
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->ends_with("(3 messages held from it were deleted)")) << *detail;
  EXPECT_EQ(Run(b, {"held", "list"}).out, "");
  // The block stands: the next list shows it.
  EXPECT_EQ(Fields(Run(b, {"peer", "list", "--blocked"}).out, ".address"), std::vector<std::string>{c.address});
}

TEST_F(Lists, PeerListAllowedBeforeBlocked) {
  ASSERT_EQ(Run(b, {"alias", "add", "zed", a.address}).status, 0);
  ASSERT_EQ(Run(b, {"peer", "allow", c.address}).status, 0);
  ASSERT_EQ(Run(b, {"peer", "block", "zed"}).status, 0);

  e2e::Ran list = Run(b, {"peer", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The allowed list keeps its own order (by address); every "allowed" line
  // comes before the first "blocked".
  std::vector<std::string> got = Fields(list.out, "[.type, .address, (.alias // \"-\")] | join(\" \")");
  ASSERT_EQ(got.size(), 3u);
  std::sort(got.begin(), got.begin() + 2);
  std::vector<std::string> want = {"allowed " + a.address + " zed", "allowed " + c.address + " -"};
  std::sort(want.begin(), want.end());
  want.push_back("blocked " + a.address + " zed");
  EXPECT_EQ(got, want);
  EXPECT_EQ(Fields(Run(b, {"peer", "list", "--allowed"}).out, ".type"), std::vector<std::string>(2, "allowed"));
  EXPECT_EQ(Fields(Run(b, {"peer", "list", "--blocked"}).out, ".type"), std::vector<std::string>{"blocked"});
  EXPECT_EQ(Types(Run(b, {"peer", "list", "--allowed", "--blocked"}).out).size(), 3u);
}

TEST_F(Lists, RebuildAddsBackAndStillSyncs) {
  // A policy that admits only the allowed makes the list the server holds
  // depend on the allowed file.
  {
    std::ofstream(b.configFile(), std::ios::app) << "\n[policy]\nadmit = \"allowed\"\n";
  }
  w.server().ClearLog();
  e2e::Ran none = Run(b, {"peer", "allow", "--rebuild"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"type\":\"allowed_rebuilt\",\"added\":0}\n");
  none.Lines();
  EXPECT_EQ(Requests(testserver::kRoutePutACL), 1u);

  // An alias and a sent/ record name two addresses; the allowed file was lost.
  ASSERT_EQ(Run(b, {"alias", "add", "al", a.address}).status, 0);
  Send(b, c, "hello");
  std::filesystem::remove(b.base + "/allowed");
  e2e::Ran two = Run(b, {"peer", "allow", "--rebuild"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(Field(two.Lines().at(0), ".added"), "2");

  // A failed sync after the rebuild: the line, then the error.
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePutACL);
  f.status = 500;
  f.body = "down";
  f.count = 10;
  ASSERT_TRUE(w.server().AddFault(f).ok());
  {
    std::ofstream(b.base + "/allowed", std::ios::trunc) << "";
  }
  ASSERT_EQ(Run(b, {"alias", "rm", "al"}).status, 0);
  e2e::Ran failed = Run(b, {"peer", "allow", "--rebuild"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(Types(failed.out), std::vector<std::string>{"allowed_rebuilt"});
  EXPECT_EQ(Fields(failed.err, ".type"), std::vector<std::string>{"error"});
}

TEST_F(Lists, Aliases) {
  // A bad name is refused before the destination is read.
  for (const std::string& name : {std::string(33, 'a'), std::string(".dot")}) {
    e2e::Ran bad = Run(b, {"alias", "add", name, "no destination at all"});
    EXPECT_EQ(bad.status, 1);
    std::optional<std::string> detail = Field(bad.ErrLines().at(0), ".detail");
    ASSERT_TRUE(detail);
    EXPECT_NE(detail->find(name), std::string::npos) << *detail;
  }
  EXPECT_TRUE(Run(b, {"alias", "add", std::string(32, 'a'), a.link}).status == 0);

  e2e::Ran add = Run(b, {"alias", "add", "carol", c.link});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "{\"type\":\"alias\",\"name\":\"carol\",\"address\":\"" + c.address + "\"}\n");
  add.Lines();
  // The name resolves wherever a destination is taken, and allows its peer.
  std::unique_ptr<client::Mailbox> bm = b.Open();
  ASSERT_NE(bm, nullptr);
  Result<protocol::Address> to = client::Destination(*bm, "carol");
  ASSERT_TRUE(to.ok());
  EXPECT_EQ(to->String(), c.address);
  bm.reset();
  EXPECT_EQ(Fields(Run(b, {"alias", "list"}).out, "[.type, .name, .address] | join(\" \")"),
            (std::vector<std::string>{"alias " + std::string(32, 'a') + " " + a.address,
                                      "alias carol " + c.address}));
  EXPECT_EQ(Run(b, {"peer", "allow", "carol"}).status, 0);

  w.server().ClearLog();
  e2e::Ran rm = Run(b, {"alias", "rm", "carol"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "{\"type\":\"alias_removed\",\"name\":\"carol\"}\n");
  EXPECT_TRUE(w.server().Log().empty());
  EXPECT_EQ(Run(b, {"alias", "rm", "carol"}).status, 1);
  EXPECT_EQ(Fields(Run(b, {"alias", "list"}).out, ".name"), std::vector<std::string>{std::string(32, 'a')});
}

// A FIFO in the place of a list file, which nothing will ever write: the
// command that reads it fails at once, under its lock, and the next
// command of the mailbox has the lock.
TEST_F(Lists, AFifoInPlaceOfAListFailsAtOnce) {
  ASSERT_EQ(Run(b, {"alias", "list"}).status, 0);  // the folders made
  struct Case {
    const char* file;
    std::vector<std::string> args;
  } cases[] = {
      {"aliases", {"alias", "add", "carol", c.link}},
      {"allowed", {"peer", "list"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string fifo = b.base + "/" + k.file;
    unlink(fifo.c_str());  // the list an earlier case wrote
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    e2e::Ran r = w.Run(b, k.args, e2e::RunOptions().Timeout(std::chrono::seconds(20)));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Fields(r.err, ".type"), std::vector<std::string>{"error"}) << r.err;
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    e2e::Ran next = w.Run(b, {"peer", "allow", a.address}, e2e::RunOptions().Timeout(std::chrono::seconds(20)));
    EXPECT_EQ(next.status, 0) << next.err;
  }
}

TEST_F(Lists, RefusedListAndRemove) {
  const std::string id1(64, '1'), id2(64, '2');
  {
    std::unique_ptr<client::Mailbox> m = b.Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->lockedDo(Context::Background(), [&]() -> Error {
                   for (const std::string& id : {id2, id1}) {
                     protocol::MessageInfo listed{id, 3, "2026-01-01T00:00:00Z", "not a time"};
                     client::Refusal r{id, "invalid_signature", "a <signature> & more", {}};
                     NEVRIK_TRY(client::keepRefused(*m, listed, AsBytes(std::string_view("abc")), r));
                   }
                   return {};
                 }).ok());
  }
  e2e::Ran list = Run(b, {"refused", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> lines = list.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The record as the library writes it, "<", ">" and "&" escaped, "type" first.
  EXPECT_EQ(lines[0], "{\"type\":\"refused\",\"id\":\"" + id1 +
                          "\",\"code\":\"invalid_signature\",\"detail\":\"a \\u003csignature\\u003e \\u0026 "
                          "more\",\"received_at\":\"2026-01-01T00:00:00Z\"}");
  EXPECT_EQ(Field(lines[1], ".id"), id2);

  // An id refused/ does not keep removes nothing, not even the ones it does.
  e2e::Ran unknown = Run(b, {"refused", "rm", id1, std::string(64, '3')});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(Run(b, {"refused", "list"}).Lines().size(), 2u);

  e2e::Ran rm = Run(b, {"refused", "rm", id1});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "{\"type\":\"removed\",\"id\":\"" + id1 + "\"}\n");
  e2e::Ran all = Run(b, {"refused", "rm", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Fields(all.out, ".type + \" \" + .id"), std::vector<std::string>{"removed " + id2});
  EXPECT_FALSE(std::filesystem::exists(b.refused() + "/" + id2 + ".json"));
  // --all on an empty folder prints nothing.
  e2e::Ran empty = Run(b, {"refused", "rm", "--all"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(Run(b, {"refused", "list"}).out, "");
}

// Bad input: each case's line and status, with nothing changed in the
// mailbox's files and no request made.
TEST_F(Lists, BadInput) {
  const std::string id(64, 'a');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string type;
    std::string detail;  // a part of the detail; "" any
  } cases[] = {
      {{"inbox"}, 2, "usage_error", "nevrik inbox takes a command: nevrik inbox --help lists them"},
      {{"inbox", "lsit"}, 2, "usage_error", "did you mean list?"},
      {{"inbox", "list", "x"}, 2, "usage_error", "nevrik inbox list takes no arguments, and was given 1"},
      {{"inbox", "clear-failed", id}, 2, "usage_error", "nevrik inbox clear-failed takes no arguments"},
      {{"inbox", "show"}, 2, "usage_error", "nevrik inbox show takes 1 argument, and was given 0"},
      {{"inbox", "show", std::string(64, 'A')}, 2, "usage_error",
       "nevrik inbox show takes a message's id, 64 lowercase hex, as recv prints it"},
      {{"inbox", "show", std::string(63, 'a')}, 2, "usage_error", "64 lowercase hex"},
      {{"inbox", "show", id, id}, 2, "usage_error", "takes 1 argument, and was given 2"},
      {{"refused", "rm"}, 2, "usage_error", "nevrik refused rm takes the ids to delete, or --all"},
      {{"refused", "rm", "--all", id}, 2, "usage_error", "nevrik refused rm takes ids or --all, not both"},
      {{"refused", "rm", id, "x"}, 2, "usage_error",
       "nevrik refused rm takes messages' ids, 64 lowercase hex, as nevrik refused list prints them"},
      {{"refused", "rm", id}, 1, "error", ""},
      {{"refused", "list", "x"}, 2, "usage_error", "takes no arguments"},
      {{"held", "list", "x"}, 2, "usage_error", "takes no arguments"},
      {{"peer", "allow"}, 2, "usage_error", "nevrik peer allow takes 1 argument, and was given 0"},
      {{"peer", "allow", "x", "y"}, 2, "usage_error", "nevrik peer allow takes 1 argument, and was given 2"},
      {{"peer", "allow", "--rebuild", "x"}, 2, "usage_error",
       "nevrik peer allow --rebuild takes no sender: it adds back every address an alias names or sent/ shows"},
      {{"peer", "allow", "not an address"}, 1, "error", ""},
      {{"peer", "allow", "nosuchalias"}, 1, "error", ""},
      {{"peer", "block"}, 2, "usage_error", "nevrik peer block takes 1 argument, and was given 0"},
      {{"peer", "block", "https://elsewhere.example/to/x"}, 1, "error", ""},
      {{"peer", "list", "x"}, 2, "usage_error", "takes no arguments"},
      {{"peer", "list", "--allowed=maybe"}, 2, "usage_error", ""},
      {{"alias", "add", "x"}, 2, "usage_error", "nevrik alias add takes 2 arguments, and was given 1"},
      {{"alias", "add", "Upper", "x"}, 1, "error", "Upper"},
      {{"alias", "add", "_x", "x"}, 1, "error", "_x"},
      {{"alias", "add", "ok", "not an address"}, 1, "error", ""},
      // Outside input of any length comes back cut, quoted.
      {{"alias", "add", std::string(100000, 'z'), "x"}, 1, "error",
       "not an alias: \"" + std::string(40, 'z') + "\" (1 to 32"},
      {{"alias", "add", "ok", std::string(100000, 'z')}, 1, "error",
       "or an alias: \"" + std::string(80, 'z') + "\""},
      {{"alias", "rm"}, 2, "usage_error", "nevrik alias rm takes 1 argument, and was given 0"},
      {{"alias", "rm", "nosuch"}, 1, "error", ""},
      {{"alias", "list", "x"}, 2, "usage_error", "takes no arguments"},
  };
  // One lock run first makes what every writer makes once.
  ASSERT_EQ(Run(b, {"alias", "list"}).status, 0);
  const std::map<std::string, std::string> before = Tree(b.dir);
  w.server().ClearLog();
  for (const Case& k : cases) {
    std::string words;
    for (const std::string& a1 : k.args) words += " " + a1;
    SCOPED_TRACE(words);
    e2e::Ran r = Run(b, k.args);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = r.ErrLines();
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(Field(err[0], ".type"), k.type);
    std::optional<std::string> detail = Field(err[0], ".detail");
    ASSERT_TRUE(detail);
    EXPECT_NE(detail->find(k.detail), std::string::npos) << *detail;
    EXPECT_TRUE(w.server().Log().empty());
    EXPECT_EQ(Tree(b.dir), before);
  }

  // A usage error comes before any file is read: none is needed.
  e2e::Home bare = w.NewHome("bare");
  e2e::Ran r = w.Run(bare, {"inbox", "show", std::string(64, 'A')});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Fields(r.err, ".type"), std::vector<std::string>{"usage_error"});
  EXPECT_EQ(Fields(w.Run(bare, {"inbox", "show", id}).err, ".type"), std::vector<std::string>{"config_error"});
}

// Reply fields show only in a message id's form.
TEST(ListsLines, HeadersLeaveOutReplyFieldsOfAnotherForm) {
  client::Delivery d;
  d.ID = std::string(64, 'a');
  auto signer = ssh::GenerateEd25519Signer();
  ASSERT_TRUE(signer.ok());
  d.Envelope.From = protocol::IdentityOf((*signer)->public_key())->Address();
  d.Envelope.To = d.Envelope.From;
  d.Envelope.SentAt = Time(std::chrono::seconds(1767225600));
  d.Envelope.MsgID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  d.Envelope.InReplyTo = "not a message id";
  d.Envelope.Supersedes = "1f8fad5b-d9cb-469f-a165-70867728950e";
  d.Envelope.Body = "{\"a\":[1,2]}";
  d.Envelope.Subject = "hidden";
  const std::string from = d.Envelope.From.String();
  EXPECT_EQ(messageHeaders({{d.Envelope.From, "me"}}, d),
            "{\"type\":\"message_headers\",\"id\":\"" + d.ID + "\",\"alias\":\"me\",\"envelope\":{\"v\":1,\"from\":\"" +
                from + "\",\"to\":\"" + from +
                "\",\"sent_at\":\"2026-01-01T00:00:00Z\",\"msg_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\","
                "\"supersedes\":\"1f8fad5b-d9cb-469f-a165-70867728950e\"},\"body_size\":11}\n");
}

// A kept message's lines, built from the line and where its members
// stand, are the lines of the delivery whose envelope the line holds.
TEST(ListsLines, AKeptMessageShowsAsItsDelivery) {
  auto signer = ssh::GenerateEd25519Signer();
  auto other = ssh::GenerateEd25519Signer();
  ASSERT_TRUE(signer.ok() && other.ok());
  const protocol::Address from = protocol::IdentityOf((*signer)->public_key())->Address();
  const protocol::Address to = protocol::IdentityOf((*other)->public_key())->Address();
  struct Case {
    const char* name;
    std::string subject, in_reply_to, supersedes;
    bool named;
  } cases[] = {
      {"bare", "", "", "", false},
      {"named, with all three", "a \"subject\" \xE2\x80\x8B", "0f8fad5b-d9cb-469f-a165-70867728950e",
       "1f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"replies of another form", "", "not a message id", "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"a subject alone", "only", "", "", true},
  };
  for (const Case& c : cases) {
    Result<protocol::Envelope> e = protocol::NewJSONEnvelope(R"({"a": [1, 2]})", FromUnixSeconds(1767225600), from, to);
    ASSERT_TRUE(e.ok());
    e->Subject = c.subject;
    e->InReplyTo = c.in_reply_to;
    e->Supersedes = c.supersedes;
    Result<std::string> line = client::keptLineOf(*e);
    ASSERT_TRUE(line.ok());
    std::optional<client::KeptLine> read = client::keptLine(*line, to);
    ASSERT_TRUE(read.has_value()) << c.name;
    client::Delivery d;
    d.ID = std::string(64, 'a');
    d.Envelope = read->Env;
    d.Line = read->Line;
    client::keptMessage k;
    k.ID = d.ID;
    k.Line = *line;
    int64_t sent = 0;
    std::optional<client::KeptSpans> spans = client::keptForm(*line, to.String(), &k.From, &sent);
    ASSERT_TRUE(spans.has_value()) << c.name;
    k.spans = *spans;
    EXPECT_EQ(sent, 1767225600) << c.name;
    const Names names = c.named ? Names{{from, "me"}} : Names{};
    std::string got;
    appendMessage(&got, names, k);
    EXPECT_EQ(got, message(names, d)) << c.name;
    got.clear();
    appendMessageHeaders(&got, names, k, to);
    EXPECT_EQ(got, messageHeaders(names, d)) << c.name;
  }
}

// The helps of these groups and their commands, as golden text; the
// commands' own texts stay within 80 columns (the groups' are given, and
// a flag table has one unwrapped line per flag).
TEST(ListsHelp, GoldenWithin80Columns) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");
  std::string all;
  for (const char* c : {"inbox", "inbox list", "inbox show", "inbox clear-failed", "held", "held list", "peer", "peer allow",
                        "peer block", "peer list", "alias", "alias add", "alias rm", "alias list", "refused",
                        "refused list", "refused rm"}) {
    std::vector<std::string> args;
    std::istringstream words(c);
    for (std::string word; words >> word;) args.push_back(word);
    args.push_back("--help");
    e2e::Ran r = w.Run(h, args);
    EXPECT_EQ(r.status, 0) << c;
    all += "==> nevrik " + std::string(c) + " --help\n" + r.out;
    if (args.size() < 3) continue;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
      if (!l.starts_with("      --")) {
        EXPECT_LE(l.size(), 80u) << c << ": " << l;
      }
    }
  }
  EXPECT_EQ(all, Slurp(std::string(NEVRIK_SOURCE_DIR) + "/tests/cmd/nevrik/golden/lists_help.txt"));
}

}  // namespace
}  // namespace nevrik::cmd
