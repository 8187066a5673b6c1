// The drain against the test server, every answer scripted through its
// fault seam: the list pages, the fetches (cut, resumed, mislabelled) and
// the acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/syserror.h"
#include "client/files.h"
#include "client/kept.h"
#include "client/mailbox.h"
#include "client/partial.h"
#include "client/peer.h"
#include "client/readfile_internal.h"
#include "client/recv.h"
#include "client/senders.h"
#include "client/store.h"
#include "client/transport.h"
#include "client_testing.h"
#include "http/curl.h"
#include "protocol/address.h"
#include "protocol/identity.h"
#include "sender_testing.h"
#include "client/faults_internal.h"
#include "server/server.h"
#include "served_testing.h"

namespace nevrik::client {
namespace {

using testing::TempDir;
using testing::TestSender;

using testing::FixedClock;
using testing::kNow;

std::string Text(const Buffer& b) { return std::string(b.begin(), b.end()); }

// The receiving options of every drain here: ciphertexts are the
// plaintexts, and the senders' identities come from lookups.
void Judging(Receiving* with, std::set<protocol::Address>* lookups) {
  with->judging.decrypt.load = [] { return Error(); };
  with->judging.decrypt.open = [](ByteSpan c, const age::OpenedWatch&) -> Result<RawBuffer> {
    return RawBuffer::Of(c);
  };
  // A large download is read as it comes, as the pass reads it: a chunk
  // at a time once it is in, then opened as a test sets open to.
  with->judging.decrypt.openArriving = [with](ByteSpan c, const age::OpenedWatch& watch,
                                              const age::Arriving& arriving) -> Result<RawBuffer> {
    for (size_t n = 0; n < c.size();) {
      n = std::min(c.size(), n + age::kChunkSize);
      if (!arriving(n)) return age::StoppedArriving();
    }
    return with->judging.decrypt.open(c, watch);
  };
  with->judging.pin = client::pin;
  with->judging.lookups = lookups;
  with->owe = nullptr;
}

class Drain : public testing::ServedSuite<false> {
 protected:

  void SetUp() override {
    server_->ClearFaults();
    server_->ClearLog();
    Fresh(t.path());
  }

  // A mailbox in dir, ready to receive from the test senders.
  void Fresh(const std::string& dir) {
    m = MailboxAt(dir, mine, std::make_shared<FixedClock>());
    own = mine.Address();

    lookups = {known.identity.Address(), stranger.identity.Address(), blocked.identity.Address()};
    Judging(&with, &lookups);
    for (const char* folder : {"inbox", "held", "refused"}) ASSERT_TRUE(makeDir(m->Path({folder})).ok());
    ASSERT_TRUE(addTo(*m, "allowed", known.identity.Address()).ok());
    ASSERT_TRUE(addTo(*m, "blocked", blocked.identity.Address()).ok());
  }

  Error Locked(const std::function<Error()>& f) { return m->lockedDo(Context::Background(), f); }

  Error Pass(Received* out) {
    return Locked([&] { return drain(*m, Context::Background(), with, out); });
  }

  void Fault(testserver::Fault f) { ASSERT_TRUE(server_->AddFault(std::move(f)).ok()); }
  // One list page as the server would answer it.
  void List(std::vector<std::pair<std::string, uint64_t>> messages, std::vector<std::string> headers = {"Retry-After: 60"},
            std::string cursor = "") {
    std::string body = "{\"total_count\":" + std::to_string(messages.size()) + ",\"messages\":[";
    for (size_t i = 0; i < messages.size(); i++) {
      if (i) body += ',';
      body += "{\"id\":\"" + messages[i].first + "\",\"size\":" + std::to_string(messages[i].second) +
              ",\"received_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"2026-01-31T00:00:00Z\"}";
    }
    body += "]";
    if (!cursor.empty()) body += ",\"next_cursor\":\"" + cursor + "\"";
    body += "}";
    testserver::Fault f;
    f.route = std::string(testserver::kRouteList);
    f.status = 200;
    f.body = body;
    f.headers = std::move(headers);
    Fault(f);
  }
  void Serve(const Buffer& c, int status = 200, std::vector<std::string> headers = {}, std::string action = "",
             uint64_t bytes = 0) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteFetch);
    f.status = status;
    f.body = Text(c);
    f.headers = std::move(headers);
    f.action = std::move(action);
    f.bytes = bytes;
    Fault(f);
  }
  void Acks(uint64_t n) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteDelete);
    f.count = n;
    f.status = 204;
    f.body = "";
    Fault(f);
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const testserver::LogEntry& e : server_->Log()) {
      std::string r = e.method + " " + e.target.substr(e.target.rfind('/') + 1);
      if (std::string range = e.Header("Range"); !range.empty()) r += " " + range;
      out.push_back(r);
    }
    return out;
  }
  std::optional<std::string> Get(std::string_view bucket, std::string_view key) {
    std::optional<std::string> v;
    EXPECT_TRUE(Locked([&] {
      return m->view([&](Store& s) -> Error {
        v = s.get(bucket, key);
        return {};
      });
    }).ok());
    return v;
  }
  std::string Read(const std::string& path) {
    Result<FileBytes> f = readFile(path);
    return f.ok() ? f->data : std::string();
  }

  TempDir t;
  std::unique_ptr<Mailbox> m;
  protocol::Identity mine = testing::NewIdentity();
  protocol::Address own;
  TestSender known{FromUnixSeconds(kNow - 60)}, stranger{FromUnixSeconds(kNow - 60)},
      blocked{FromUnixSeconds(kNow - 60)};
  std::set<protocol::Address> lookups;
  Receiving with;
};

TEST_F(Drain, LandsRecordsAndAcknowledgesEachOutcome) {
  const Buffer inbox = known.Seal(own);
  const Buffer held = stranger.Seal(own);
  const Buffer dropped = blocked.Seal(own);
  const Buffer mislabelled = known.Seal(own, {}, "1f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string listedWrong(64, 'e');
  const std::string upper = std::string(63, 'A') + "A";
  List({{messageID(inbox), inbox.size()},
        {upper, 10},
        {messageID(held), held.size()},
        {messageID(dropped), dropped.size()},
        {listedWrong, mislabelled.size()}});
  for (const Buffer* c : {&inbox, &held, &dropped, &mislabelled}) Serve(*c);
  Acks(4);

  Received r;
  Error e = Pass(&r);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_FALSE(r.More);
  EXPECT_EQ(r.PollAfter, 60u);

  ASSERT_EQ(r.Delivered.size(), 1u);
  const std::string id = messageID(inbox);
  EXPECT_EQ(r.Delivered[0].ID, id);
  Result<std::string> line = keptLineOf(r.Delivered[0].Envelope);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(Read(m->Path({"inbox"}) + "/" + id + ".json"), *line);
  Partial<Delivery> back = InboxMessage(Context::Background(), *m, id);
  ASSERT_TRUE(back.ok()) << back.error.message();
  EXPECT_EQ(back.value.Line, *line);
  EXPECT_EQ(Get("seen", id), std::to_string(kNow - 60) + " " + known.identity.Address().String() +
                                 " 0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(Get("seen-sender", known.identity.Address().String() + " 0f8fad5b-d9cb-469f-a165-70867728950e"), id);

  // The sender of every message taken is pinned, with its identity only.
  for (const testing::TestSender* s : {&known, &stranger}) {
    PeerRecord p;
    p.Identity = json::Bytes(AsBytes(s->identity.Document()));
    EXPECT_EQ(Get(kPeersBucket, s->identity.Address().String()), json::Marshal(p));
  }

  ASSERT_EQ(r.Held.size(), 1u);
  EXPECT_TRUE(exists(m->Path({"held"}) + "/" + messageID(held) + ".json"));
  Partial<std::vector<UnknownSender>> groups = HeldMessages(Context::Background(), *m);
  ASSERT_EQ(groups.value.size(), 1u);
  EXPECT_EQ(groups.value[0].From, stranger.identity.Address().String());

  EXPECT_EQ(r.Blocked, std::vector<std::string>{messageID(dropped)});
  EXPECT_TRUE(Get("seen", messageID(dropped)).has_value());
  EXPECT_FALSE(exists(m->Path({"held"}) + "/" + messageID(dropped) + ".json"));
  EXPECT_FALSE(exists(m->Path({"inbox"}) + "/" + messageID(dropped) + ".json"));

  // Kept under the SHA-256 of its ciphertext, acknowledged under the
  // server's id, and never recorded as seen.
  ASSERT_EQ(r.Refused.size(), 1u);
  EXPECT_EQ(r.Refused[0].Code, kIDMismatch);
  EXPECT_EQ(r.Refused[0].ID, messageID(mislabelled));
  EXPECT_FALSE(Get("seen", messageID(mislabelled)).has_value());
  Partial<std::vector<RefusedMalformedMessage>> refused = RefusedMessages(Context::Background(), *m);
  ASSERT_EQ(refused.value.size(), 1u);
  EXPECT_EQ(refused.value[0].ID, messageID(mislabelled));
  EXPECT_EQ(refused.value[0].Detail, "the server's id for it is not the SHA-256 of its ciphertext");

  // The page's fetches first; its acknowledgements once its records are
  // durable, in the list's order.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET messages", "GET " + id, "GET " + messageID(held),
                                                   "GET " + messageID(dropped), "GET " + listedWrong, "DELETE " + id,
                                                   "DELETE " + messageID(held), "DELETE " + messageID(dropped),
                                                   "DELETE " + listedWrong}));
  EXPECT_FALSE(exists(m->Path({"partial"})));

  // Again: a seen id is acknowledged unfetched; a second ciphertext of one
  // sender's msg_id is a duplicate, acknowledged, nothing written.
  server_->ClearLog();
  const Buffer second = known.Seal(own, [](protocol::Envelope& env) { env.Body = R"("flushed again")"; });
  List({{id, inbox.size()}, {messageID(second), second.size()}});
  Serve(second);
  Acks(2);
  Received again;
  ASSERT_TRUE(Pass(&again).ok());
  EXPECT_TRUE(again.Delivered.empty());
  EXPECT_EQ(again.Duplicates, std::vector<std::string>{messageID(second)});
  EXPECT_FALSE(Get("seen", messageID(second)).has_value());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET messages", "GET " + messageID(second), "DELETE " + id,
                                                   "DELETE " + messageID(second)}));
}

TEST_F(Drain, ACutDownloadResumesAndADamagedPrefixIsFetchedAgain) {
  const Buffer c = known.Seal(own, [](protocol::Envelope& e) { e.Body = "\"" + std::string(300000, 'x') + "\""; });
  const std::string id = messageID(c);
  const std::string size = std::to_string(c.size());

  // Cut after 100000 bytes of the answer (its head included).
  List({{id, c.size()}});
  Serve(c, 200, {}, "close_after_bytes", 100000);
  Received r;
  EXPECT_FALSE(Pass(&r).ok());
  Result<PartialRecord> rec = Error::New("");
  ASSERT_TRUE(Locked([&] {
    rec = partialRecord(*m);
    return Error();
  }).ok());
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->id, id);
  const uint64_t kept = rec->count;
  ASSERT_GT(kept, 90000u);
  ASSERT_LT(kept, 100000u);

  // The rest under a Range; the partial file's first byte is damaged, so
  // the whole fails its id and is fetched once more from byte 0.
  {
    std::fstream f(m->Path({"partial"}), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
  server_->ClearLog();
  List({{id, c.size()}});
  const Buffer rest(c.begin() + static_cast<ptrdiff_t>(kept), c.end());
  Serve(rest, 206,
        {"Content-Range: bytes " + std::to_string(kept) + "-" + std::to_string(c.size() - 1) + "/" + size});
  Serve(c);
  Acks(1);
  Received again;
  Error e = Pass(&again);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(again.Delivered.size(), 1u);
  EXPECT_TRUE(again.Refused.empty());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET messages", "GET " + id + " bytes=" + std::to_string(kept) + "-",
                                                   "GET " + id, "DELETE " + id}));
  EXPECT_FALSE(exists(m->Path({"partial"})));
  EXPECT_FALSE(Get("box", "partial").has_value());
}

TEST_F(Drain, AMislabelledFetchDropsThePartialAndFailsThePass) {
  const Buffer c = known.Seal(own);
  const std::string id = messageID(c);
  struct Case {
    const char* what;
    int status;
    std::vector<std::string> headers;
    Buffer body;
  } cases[] = {
      {"an unasked 206", 206, {"Content-Range: bytes 0-" + std::to_string(c.size() - 1) + "/" + std::to_string(c.size())}, c},
      {"one byte too many", 200, {}, [&] {
         Buffer b = c;
         b.push_back('!');
         return b;
       }()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    List({{id, c.size()}});
    Serve(k.body, k.status, k.headers);
    Received r;
    Error e = Pass(&r);
    EXPECT_NE(e.message().find("is not the " + std::to_string(c.size()) + " bytes of ciphertext the list gives"),
              std::string::npos)
        << e.message();
    EXPECT_FALSE(exists(m->Path({"partial"})));
    EXPECT_FALSE(Get("seen", id).has_value());
  }
}

TEST_F(Drain, ListTagsAndPollIntervals) {
  // An empty list with a weak tag keeps it; the next poll sends it, and a
  // 304 with the same value without W/ ends the drain after one request.
  List({}, {"Retry-After: 90000", "ETag: W/\"q1\""});
  Received r;
  ASSERT_TRUE(Pass(&r).ok());
  EXPECT_EQ(r.PollAfter, 86400u);
  EXPECT_EQ(Get("box", "etag"), "W/\"q1\"");

  server_->ClearLog();
  testserver::Fault same;
  same.route = std::string(testserver::kRouteList);
  same.status = 304;
  same.body = "";
  same.headers = {"Retry-After: 30", "ETag: \"q1\""};
  Fault(same);
  Received unchanged;
  ASSERT_TRUE(Pass(&unchanged).ok());
  EXPECT_EQ(unchanged.PollAfter, 30u);
  std::vector<testserver::LogEntry> log = server_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("If-None-Match"), "W/\"q1\"");

  // A 304 about another tag fails and drops the kept one.
  testserver::Fault other = same;
  other.headers = {"Retry-After: 30", "ETag: \"q2\""};
  Fault(other);
  Received changed;
  Error e = Pass(&changed);
  EXPECT_NE(e.message().find("a 304 about another tag than the one the poll sent"), std::string::npos) << e.message();
  EXPECT_FALSE(Get("box", "etag").has_value());

  // So does a 304 to a poll that sent no tag.
  Fault(same);
  Received untagged;
  e = Pass(&untagged);
  EXPECT_NE(e.message().find("a 304 about another tag than the one the poll sent"), std::string::npos) << e.message();

  // A list answer without Retry-After fails.
  List({}, {"Retry-After:"});
  Received bare;
  EXPECT_FALSE(Pass(&bare).ok());
}

TEST_F(Drain, LimitsEndTheDrainWithMore) {
  // 1001 messages already seen: 1000 are acknowledged, the last is left.
  std::vector<std::pair<std::string, uint64_t>> listed;
  ASSERT_TRUE(Locked([&] {
    return m->update([&](Store& s) -> Error {
      for (int i = 0; i < 1001; i++) {
        char hex[65];
        snprintf(hex, sizeof hex, "%064x", i + 1);
        listed.emplace_back(hex, 100);
        NEVRIK_TRY(s.put("seen", hex, "0 x m"));
      }
      return {};
    });
  }).ok());
  List(listed);
  Acks(1000);
  Received r;
  ASSERT_TRUE(Pass(&r).ok());
  EXPECT_TRUE(r.More);
  EXPECT_EQ(server_->Log().size(), 1001u);

  // The 101st page is not asked for.
  server_->ClearLog();
  for (int i = 0; i < 100; i++) List({}, {"Retry-After: 60"}, "c" + std::to_string(i));
  Received pages;
  ASSERT_TRUE(Pass(&pages).ok());
  EXPECT_TRUE(pages.More);
  EXPECT_EQ(server_->Log().size(), 100u);
}

// A queue of every outcome, the message landed in the inbox large enough
// to be cut within its download.  Each pass is scripted afresh: the list
// of the messages not yet acknowledged, a fetch of each not yet seen, and
// an acknowledgement for every one.
class DrainInterrupted : public Drain {
 protected:
  struct Listed {
    std::string id;
    const Buffer* bytes;
  };

  void SetUp() override {
    Drain::SetUp();
    // Large enough that a cut download of it takes many reads and is
    // written out in more than one.
    inbox = known.Seal(own, [](protocol::Envelope& e) { e.Body = "\"" + std::string((1u << 20) + 200000, 'i') + "\""; });
    dup = known.Seal(own, [](protocol::Envelope& env) { env.Body = R"("again")"; });
    held = stranger.Seal(own);
    dropped = blocked.Seal(own);
    wrong = known.Seal(own, {}, "2f8fad5b-d9cb-469f-a165-70867728950e");
    small = known.Seal(own, {}, "6f8fad5b-d9cb-469f-a165-70867728950e");
    queue = {{messageID(inbox), &inbox},   {messageID(dup), &dup},         {messageID(held), &held},
             {messageID(small), &small},   {messageID(dropped), &dropped}, {std::string(64, 'e'), &wrong}};
  }

  // The queue not yet acknowledged, listed in pages of perPage messages.
  // A fetch of the large message after a recorded partial download is
  // answered with the rest (206); with cut, one with none is cut short
  // halfway, so that the pass fails there having made it durable.
  void Script(bool cut = false) {
    server_->ClearFaults();
    server_->ClearLog();
    std::vector<std::pair<std::string, uint64_t>> listed;
    for (const Listed& l : queue) {
      if (!acked.contains(l.id)) listed.emplace_back(l.id, l.bytes->size());
    }
    for (size_t at = 0; at < listed.size() || at == 0; at += perPage) {
      const size_t end = std::min(listed.size(), at + perPage);
      List({listed.begin() + static_cast<ptrdiff_t>(at), listed.begin() + static_cast<ptrdiff_t>(end)},
           {"Retry-After: 60"}, end < listed.size() ? "p" + std::to_string(end) : "");
    }
    Result<PartialRecord> rec = PartialRecord{};
    EXPECT_TRUE(Locked([&] {
      rec = partialRecord(*m);
      return Error();
    }).ok());
    ASSERT_TRUE(rec.ok());
    for (const Listed& l : queue) {
      if (acked.contains(l.id) || Get("seen", l.id)) continue;
      if (l.bytes != &inbox) {
        Serve(*l.bytes);
      } else if (rec->id == l.id) {
        const uint64_t kept = rec->count;
        resumed++;
        Serve(Buffer(inbox.begin() + static_cast<ptrdiff_t>(kept), inbox.end()), 206,
              {"Content-Range: bytes " + std::to_string(kept) + "-" + std::to_string(inbox.size() - 1) + "/" +
               std::to_string(inbox.size())});
      } else {
        Serve(inbox, 200, {}, cut ? "close_after_bytes" : "", cut ? inbox.size() / 2 : 0);
      }
    }
    Acks(queue.size());
  }
  // Every DELETE the server logged was taken (answered 204), whether or
  // not its answer reached the pass.
  void NoteAcked() {
    for (const testserver::LogEntry& e : server_->Log()) {
      if (e.method == "DELETE") acked.insert(e.target.substr(e.target.rfind('/') + 1));
    }
  }
  // What a child needs to drain m as a pass here does (DrainChild), then
  // the role's own arguments.
  std::vector<std::string> ChildArgs(std::initializer_list<std::string> more) {
    std::vector<std::string> args{m->dir, server_->http_url(), mine.Document()};
    for (const protocol::Address& a : lookups) args.push_back(a.String());
    args.insert(args.end(), more);
    return args;
  }
  bool There(std::string_view folder, const Buffer& b) {
    return exists(m->Path({folder}) + "/" + messageID(b) + ".json");
  }

  // A last pass runs uninterrupted and completes the queue: each message
  // is in one place, and nothing of a download is left.
  void ExpectCompletedByALastPass() {
    Script();
    Received r;
    Error e = Pass(&r);
    ASSERT_TRUE(e.ok()) << e.message();
    // Then what the receive pass does after a whole drain: a partial file
    // that a pass ended while making it left unrecorded goes.
    ASSERT_FALSE(r.More);
    ASSERT_TRUE(Locked([&] { return dropPartials(*m); }).ok());
    NoteAcked();
    EXPECT_EQ(acked.size(), queue.size());
    for (const Delivery& d : r.Delivered) delivered.push_back(d.ID);

    for (const Buffer* b : {&inbox, &small}) EXPECT_TRUE(There("inbox", *b) && !There("held", *b));
    EXPECT_TRUE(There("held", held) && !There("inbox", held));
    for (const Buffer* b : {&inbox, &small, &held, &dropped}) EXPECT_TRUE(Get("seen", messageID(*b)).has_value());
    for (const Buffer* b : {&dup, &dropped}) {
      EXPECT_FALSE(There("inbox", *b) || There("held", *b) || There("refused", *b));
    }
    EXPECT_FALSE(Get("seen", messageID(dup)).has_value());
    EXPECT_TRUE(There("refused", wrong));
    EXPECT_TRUE(Get("refused", messageID(wrong)).has_value());
    EXPECT_FALSE(Get("seen", messageID(wrong)).has_value());
    EXPECT_FALSE(exists(m->Path({"partial"})));
    EXPECT_FALSE(Get("box", "partial").has_value());
    // No message is in two passes' deliveries.
    std::set<std::string> once(delivered.begin(), delivered.end());
    EXPECT_EQ(once.size(), delivered.size());
  }

  void EndedAtEachDurableStep();
  void KilledAtRandomTimes(const std::string& home);

  Buffer inbox, dup, held, small, dropped, wrong;
  std::vector<Listed> queue;
  size_t perPage = 100;
  bool cutLarge = false;  // the interrupted passes' Script(cut)
  size_t resumed = 0;     // fetches Script answered with the rest
  std::set<std::string> acked;
  std::vector<std::string> delivered;  // by every pass that returned
};

// In a child: the mailbox and the receiving options of a DrainInterrupted
// pass, from its ChildArgs (the directory, the server, the mailbox's
// identity, the three looked-up addresses); the role's own arguments follow.
struct DrainChild {
  static constexpr size_t kOwn = 6;  // where the role's own arguments begin
  std::set<protocol::Address> lookups;
  Receiving with;
  std::unique_ptr<Mailbox> m;

  explicit DrainChild(const std::vector<std::string>& args) {
    Result<protocol::Identity> id = protocol::ParseIdentity(args.at(2));
    if (!id.ok()) std::exit(3);
    for (size_t i = 3; i < kOwn; i++) {
      Result<protocol::Address> a = protocol::ParseAddress(args.at(i));
      if (!a.ok()) std::exit(3);
      lookups.insert(*a);
    }
    Judging(&with, &lookups);
    m = testing::MailboxAtServer(args.at(0), args.at(1), *id, std::make_shared<FixedClock>());
  }
  Error Pass(Received* out) {
    return m->lockedDo(Context::Background(), [&] { return drain(*m, Context::Background(), with, out); });
  }
};

// A pass ended with exit status 77 at its durable step args[kOwn].
NEVRIK_CHILD_ROLE("drain.pass_ended_at", args) {
  DrainChild c(args);
  const int k = std::stoi(args.at(DrainChild::kOwn));
  faults::SetHook([k, steps = 0](faults::Step, std::string_view) mutable -> Error {
    if (steps++ == k) _exit(77);
    return {};
  });
  Received r;
  return c.Pass(&r).ok() ? 0 : 1;
}

// A pass that, once it finishes, appends the IDs it delivered to the file
// args[kOwn]; it says it is ready just before it begins.
NEVRIK_CHILD_ROLE("drain.pass_reporting", args) {
  DrainChild c(args);
  nevrik::testing::SignalReady();
  Received r;
  if (!c.Pass(&r).ok()) return 1;
  std::ofstream out(args.at(DrainChild::kOwn), std::ios::app);
  for (const Delivery& d : r.Delivered) out << d.ID << '\n';
  return out.good() ? 0 : 2;
}

// A child receiving the queue, in one page and in pages of two, is ended
// at each durable step in turn; a new pass then completes it.
TEST_F(DrainInterrupted, AtEachDurableStep) {
  for (size_t page : {size_t{100}, size_t{2}}) {
    perPage = page;
    EndedAtEachDurableStep();
    if (HasFailure()) return;
  }
}

// The same with the large message's download cut short halfway: the pass
// writes out what came, flushes and records it, and is ended at each of
// those steps in turn; the next pass resumes under a Range what was
// recorded, or starts afresh, and completes the queue.
TEST_F(DrainInterrupted, ACutLargeDownloadAtEachDurableStep) {
  cutLarge = true;
  for (size_t page : {size_t{100}, size_t{2}}) {
    perPage = page;
    resumed = 0;
    EndedAtEachDurableStep();
    if (HasFailure()) return;
    // The passes that got past the record resumed under a Range.
    EXPECT_GT(resumed, 0u);
  }
}

// The same with each durable step failing in turn, in process: the pass
// fails, and a new pass completes the queue.
TEST_F(DrainInterrupted, AtEachFailedStep) {
  for (size_t page : {size_t{100}, size_t{2}}) {
    perPage = page;
    for (int k = 0;; k++) {
      SCOPED_TRACE("page of " + std::to_string(page) + ", failed at durable step " + std::to_string(k));
      TempDir dir;
      Fresh(dir.path());
      acked.clear();
      delivered.clear();
      Script();
      bool failed = false;
      {
        int steps = 0;
        faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
          if (steps++ != k) return {};
          failed = true;
          return SysError(std::string(faults::StepName(s)), EIO, std::string(path));
        });
        Received r;
        Error e = Pass(&r);
        EXPECT_EQ(e.ok(), !failed) << e.message();
        for (const Delivery& d : r.Delivered) delivered.push_back(d.ID);
      }
      NoteAcked();
      ExpectCompletedByALastPass();
      if (!failed || HasFailure()) break;
    }
  }
}

void DrainInterrupted::EndedAtEachDurableStep() {
  for (int k = 0;; k++) {
    SCOPED_TRACE("page of " + std::to_string(perPage) + ", ended at durable step " + std::to_string(k));
    TempDir dir;
    Fresh(dir.path());
    acked.clear();
    delivered.clear();
    Script(cutLarge);
    const int status = nevrik::testing::RunRole("drain.pass_ended_at", ChildArgs({std::to_string(k)}),
                                                "the pass ended at its step");
    // A pass whose download was cut fails once past its last step.
    ASSERT_TRUE(status == 0 || status == 77 || (cutLarge && status == 1)) << status;
    NoteAcked();
    ExpectCompletedByALastPass();
    if (status != 77 || HasFailure()) break;
  }
}

// Children killed by SIGKILL at random times over many passes, each
// reporting its deliveries when it finishes first; then a last pass.  The
// queue comes in pages of one, two and all its messages, and in pages of
// two with the large download cut short whenever it starts afresh.
TEST_F(DrainInterrupted, BySIGKILLAtRandomTimes) {
  const struct {
    size_t page;
    bool cut;
  } rounds[] = {{1, false}, {2, false}, {100, false}, {2, true}};
  for (const auto& [page, cut] : rounds) {
    SCOPED_TRACE("pages of " + std::to_string(page) + (cut ? ", the large download cut" : ""));
    perPage = page;
    cutLarge = cut;
    TempDir round;
    Fresh(round.path());
    acked.clear();
    delivered.clear();
    KilledAtRandomTimes(round.path());
    if (HasFailure()) return;
  }
}

void DrainInterrupted::KilledAtRandomTimes(const std::string& home) {
  std::chrono::microseconds span{0};
  TempDir reports;
  const std::string report = reports.path() + "/delivered";
  auto takeReport = [&] {
    std::ifstream in(report);
    for (std::string id; std::getline(in, id);) delivered.push_back(id);
    (void)::unlink(report.c_str());
  };
  std::vector<std::unique_ptr<TempDir>> rounds;
  // The kills fall within one and a half times an uninterrupted pass.
  {
    TempDir scratch;
    Fresh(scratch.path());
    Script();
    const auto began = std::chrono::steady_clock::now();
    Received r;
    ASSERT_TRUE(Pass(&r).ok());
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began) * 3 / 2;
    Fresh(home);
    acked.clear();
  }
  std::mt19937_64 random(20260316);
  const int passes = testing::LongTests() ? 200 : 24;
  for (int i = 0; i < passes; i++) {
    Script(cutLarge);
    nevrik::testing::SpawnOptions o;
    o.ready = true;
    nevrik::testing::ChildProcess pass = nevrik::testing::StartRole("drain.pass_reporting", ChildArgs({report}), o);
    ASSERT_TRUE(pass.AwaitReady("the pass to begin"));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<uint64_t>(span.count() + 1)));
    pass.Signal(SIGKILL);
    const int status = pass.Wait("the pass killed at a random time");
    ASSERT_TRUE(status == 0 || status == 1 || status == 128 + SIGKILL) << status;
    // A request the pass sent just before it died may reach the server
    // only now; handled after the next Script, it would take an answer
    // scripted for the next pass.
    ASSERT_TRUE(server_->Settle()) << "the killed pass's connections to end";
    NoteAcked();
    if (acked.size() == queue.size()) {
      // The queue is done: start it afresh in a new mailbox, so that the
      // kills keep landing inside passes that have work.
      takeReport();
      ExpectCompletedByALastPass();
      if (HasFailure()) return;
      rounds.push_back(std::make_unique<TempDir>());
      Fresh(rounds.back()->path());
      acked.clear();
      delivered.clear();
    }
  }
  takeReport();
  ExpectCompletedByALastPass();
}

// What the disk must do for a page: one flush of each landed file's data,
// and a constant for the page (the inbox folder once, one commit of every
// seen record, the first contact's pin).  Counted through the durable
// steps: a commit flushes twice (its pages, then its meta).
TEST_F(Drain, OneFlushAMessagePlusAConstantAPage) {
  std::vector<uint64_t> beyond;
  for (int n : {1, 4, 12}) {
    SCOPED_TRACE(std::to_string(n) + " messages");
    TempDir dir;
    Fresh(dir.path());
    server_->ClearFaults();
    std::vector<Buffer> sealed;
    std::vector<std::pair<std::string, uint64_t>> listed;
    for (int i = 0; i < n; i++) {
      char msgID[37];
      snprintf(msgID, sizeof msgID, "%08x-d9cb-469f-a165-70867728950e", i + 0x10);
      sealed.push_back(known.Seal(own, {}, msgID));
      listed.emplace_back(messageID(sealed.back()), sealed.back().size());
    }
    List(listed);
    for (const Buffer& c : sealed) Serve(c);
    Acks(static_cast<uint64_t>(n));
    // The first lock makes the state file: not the pass's work.
    ASSERT_TRUE(Locked([] { return Error(); }).ok());
    uint64_t flushes = 0;
    std::string steps;
    {
      faults::ScopedHook count([&](faults::Step s, std::string_view path) -> Error {
        if (s == faults::Step::kFsync || s == faults::Step::kDirFsync) flushes++;
        if (s == faults::Step::kCommit) flushes += 2;
        steps += std::string(faults::StepName(s)) + " " + std::string(path) + "\n";
        return {};
      });
      Received r;
      ASSERT_TRUE(Pass(&r).ok());
      ASSERT_EQ(r.Delivered.size(), static_cast<size_t>(n));
    }
    ASSERT_GE(flushes, static_cast<uint64_t>(n));
    beyond.push_back(flushes - static_cast<uint64_t>(n));
    EXPECT_LE(beyond.back(), 5u) << steps;
  }
  EXPECT_EQ(beyond, std::vector<uint64_t>(3, beyond[0]));
}

// A crash after a kept-line file and before its seen records, then a
// change of where the sender lands: the next landing removes the first
// copy, so the message is in one folder.
TEST_F(Drain, ALandingRemovesTheCopyInTheOtherFolder) {
  const Buffer c = known.Seal(own);
  const std::string id = messageID(c);
  ASSERT_TRUE(writeFile(m->Path({"held"}) + "/" + id + ".json", "an earlier landing").ok());
  List({{id, c.size()}});
  Serve(c);
  Acks(1);
  Received r;
  ASSERT_TRUE(Pass(&r).ok());
  ASSERT_EQ(r.Delivered.size(), 1u);
  EXPECT_TRUE(exists(m->Path({"inbox"}) + "/" + id + ".json"));
  EXPECT_FALSE(exists(m->Path({"held"}) + "/" + id + ".json"));
}

// A landing whose seen records a crash lost, and then a second copy of the
// same sender's msg_id (its sender's flush posted it again) listed before
// it: the copy lands and is recorded, and the first, now a duplicate, has
// its file removed, so that the message is kept once whatever order the
// server lists its copies in.
TEST_F(Drain, ADuplicateRemovesTheFileItsLostLandingLeft) {
  struct Case {
    const char* folder;
    TestSender* from;
  } cases[] = {{"inbox", &known}, {"held", &stranger}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.folder);
    TempDir dir;
    Fresh(dir.path());
    server_->ClearFaults();
    const Buffer first = k.from->Seal(own);
    const Buffer again = k.from->Seal(own, [](protocol::Envelope& e) { e.SentAt += std::chrono::seconds(1); });
    const std::string a = messageID(first);
    const std::string b = messageID(again);
    const std::string landed = m->Path({k.folder}) + "/" + a + ".json";

    // The first pass lands the first copy and fails at the update of its
    // seen records.
    List({{a, first.size()}});
    Serve(first);
    {
      faults::ScopedHook crash([&](faults::Step s, std::string_view) -> Error {
        return s == faults::Step::kCommit && exists(landed) ? Error::New("the crash") : Error();
      });
      Received r;
      ASSERT_FALSE(Pass(&r).ok());
    }
    ASSERT_TRUE(exists(landed));
    ASSERT_FALSE(Get("seen", a).has_value());

    List({{b, again.size()}, {a, first.size()}});
    Serve(again);
    Serve(first);
    Acks(2);
    Received r;
    Error e = Pass(&r);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(r.Duplicates, std::vector<std::string>{a});
    EXPECT_EQ(r.Delivered.size() + r.Held.size(), 1u);
    EXPECT_TRUE(exists(m->Path({k.folder}) + "/" + b + ".json"));
    EXPECT_FALSE(exists(landed));
    EXPECT_TRUE(Get("seen", b).has_value());
  }
}

// With owing, an inbox delivery's owed record is written in the update of
// its seen records; held and dropped ones get none.
TEST_F(Drain, OnlyInboxDeliveriesAreOwed) {
  const Buffer inbox = known.Seal(own);
  const Buffer held = stranger.Seal(own);
  const Buffer dropped = blocked.Seal(own);
  std::vector<std::string> owed;
  with.owe = [&](Store& s, std::string_view id) -> Result<std::string> {
    EXPECT_TRUE(s.get("seen", id).has_value());  // the same update
    owed.emplace_back(id);
    NEVRIK_TRY(s.put("owed", id, ""));
    return std::string("key ") + std::string(id);
  };
  List({{messageID(inbox), inbox.size()}, {messageID(held), held.size()}, {messageID(dropped), dropped.size()}});
  for (const Buffer* b : {&inbox, &held, &dropped}) Serve(*b);
  Acks(3);
  Received r;
  r.owing = true;
  ASSERT_TRUE(Pass(&r).ok());
  EXPECT_EQ(owed, std::vector<std::string>{messageID(inbox)});
  ASSERT_EQ(r.Delivered.size(), 1u);
  EXPECT_EQ(r.Delivered[0].owed, "key " + messageID(inbox));
  ASSERT_EQ(r.Held.size(), 1u);
  EXPECT_TRUE(r.Held[0].owed.empty());
  EXPECT_TRUE(Get("owed", messageID(inbox)).has_value());
}

// A large message cut at random points over several passes: each fetch
// asks for the bytes after the recorded count, and the message lands whole
// under its id.
TEST_F(Drain, ALargeMessageCutAtRandomLandsWhole) {
  const size_t body = testing::LongTests() ? 15u << 20 : 1u << 20;
  const Buffer c = known.Seal(own, [&](protocol::Envelope& e) { e.Body = "\"" + std::string(body, 'y') + "\""; });
  const std::string id = messageID(c);
  std::mt19937_64 random(20260101);
  uint64_t kept = 0;
  int passes = 0;
  for (;; passes++) {
    ASSERT_LT(passes, 50);
    server_->ClearFaults();
    server_->ClearLog();
    List({{id, c.size()}});
    const Buffer rest(c.begin() + static_cast<ptrdiff_t>(kept), c.end());
    std::vector<std::string> range;
    if (kept > 0) {
      range = {"Content-Range: bytes " + std::to_string(kept) + "-" + std::to_string(c.size() - 1) + "/" +
               std::to_string(c.size())};
    }
    // The last pass gets the whole rest; the others are cut within it.
    const bool last = passes == 4;
    const uint64_t cut = 1000 + random() % (rest.size() / 2);
    Serve(rest, kept > 0 ? 206 : 200, range, last ? "" : "close_after_bytes", last ? 0 : cut);
    Acks(1);
    Received r;
    Error e = Pass(&r);
    std::vector<testserver::LogEntry> log = server_->Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].Header("Range"), kept > 0 ? "bytes=" + std::to_string(kept) + "-" : "");
    if (last) {
      ASSERT_TRUE(e.ok()) << e.message();
      ASSERT_EQ(r.Delivered.size(), 1u);
      EXPECT_EQ(r.Delivered[0].ID, id);
      break;
    }
    EXPECT_FALSE(e.ok());
    Result<PartialRecord> rec = Error::New("");
    ASSERT_TRUE(Locked([&] {
      rec = partialRecord(*m);
      return Error();
    }).ok());
    ASSERT_TRUE(rec.ok());
    if (rec->count > 0) {
      ASSERT_EQ(rec->id, id);
      ASSERT_GT(rec->count, kept);
      ASSERT_LT(rec->count, kept + cut);  // the answer's head came first
    }
    kept = rec->count;
  }
  EXPECT_TRUE(exists(m->Path({"inbox"}) + "/" + id + ".json"));
  EXPECT_FALSE(exists(m->Path({"partial"})));
}

// A large message's kept file is written from its envelope while the judge
// still checks it: one that lands is in its sender's folder as exactly its
// kept line, with nothing else left there; one the judge does not land (a
// broken signature, a sender's msg_id seen before, a blocked sender)
// leaves no file at all, and a body the line escapes lands as escaped.
TEST_F(Drain, ALargeMessageWrittenAheadLandsAsItsLineOrNotAtAll) {
  const std::string ys = "\"" + std::string(1u << 20, 'y') + "\"";
  struct Case {
    const char* name;
    TestSender* from;
    std::string body;
    const char* msgID;
    bool broken;         // a byte of its body changed after signing
    const char* folder;  // where it lands; none
  } cases[] = {
      {"from a known sender", &known, ys, "1f8fad5b-d9cb-469f-a165-70867728950e", false, "inbox"},
      {"from a stranger", &stranger, ys, "2f8fad5b-d9cb-469f-a165-70867728950e", false, "held"},
      {"escaped", &known, "\"\xE2\x80\x8B" + ys.substr(1), "3f8fad5b-d9cb-469f-a165-70867728950e", false, "inbox"},
      {"broken", &known, ys, "4f8fad5b-d9cb-469f-a165-70867728950e", true, nullptr},
      {"a msg_id seen", &known, ys + " ", "1f8fad5b-d9cb-469f-a165-70867728950e", false, nullptr},
      {"from a blocked sender", &blocked, ys, "5f8fad5b-d9cb-469f-a165-70867728950e", false, nullptr},
  };
  auto files = [&] {
    std::vector<std::string> out;
    for (const char* folder : {"inbox", "held", "refused"}) {
      for (const auto& e : std::filesystem::directory_iterator(m->Path({folder}))) out.push_back(e.path());
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer sealed = c.from->Seal(own, [&](protocol::Envelope& e) { e.Body = c.body; }, c.msgID);
    if (c.broken) sealed[sealed.size() / 2] = 'z';
    const std::string id = messageID(sealed);
    server_->ClearFaults();
    List({{id, sealed.size()}});
    Serve(sealed);
    Acks(1);
    Received r;
    const std::vector<std::string> before = files();
    ASSERT_TRUE(Pass(&r).ok());
    std::vector<std::string> made = files();
    std::erase_if(made, [&](const std::string& f) { return std::find(before.begin(), before.end(), f) != before.end(); });
    if (c.folder == nullptr) {
      // A broken one is kept as refused (its ciphertext), nothing else.
      ASSERT_EQ(made.size(), c.broken ? 1u : 0u) << (made.empty() ? "" : made[0]);
      if (c.broken) {
        EXPECT_EQ(made[0], m->Path({"refused"}) + "/" + id + ".json");
      }
      continue;
    }
    const std::vector<Delivery>& landed = std::string_view(c.folder) == "inbox" ? r.Delivered : r.Held;
    ASSERT_EQ(landed.size(), 1u);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], m->Path({c.folder}) + "/" + id + ".json");
    const std::string kept = nevrik::testing::Slurp(made[0]);
    EXPECT_TRUE(kept == landed[0].Line) << kept.substr(0, 200);
    Result<std::string> line = keptLineOf(landed[0].Envelope);
    ASSERT_TRUE(line.ok());
    EXPECT_TRUE(kept == *line);
  }
}

// A download of the largest size is read to its end, not only to its
// size, so that its connection stays for the acknowledgement: fetched
// afresh, and resumed after a cut but answered with the whole body.  (Its
// padding is past what the stub decrypts.)
TEST_F(Drain, TheLargestDownloadKeepsItsConnection) {
  const Buffer plain = known.Seal(own);
  Buffer c = plain;
  c.resize(kMaxCiphertext, '.');
  with.judging.decrypt.open = [n = plain.size()](ByteSpan b, const age::OpenedWatch&) -> Result<RawBuffer> {
    return RawBuffer::Of(b.first(std::min(n, b.size())));
  };
  const std::string id = messageID(c);
  TempDir dirs[2];
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    Fresh(dirs[resumed].path());
    if (resumed) {
      List({{id, c.size()}});
      Serve(c, 200, {}, "close_after_bytes", 5000);
      Received cut;
      EXPECT_FALSE(Pass(&cut).ok());
      server_->ClearFaults();
    }
    server_->ClearLog();
    List({{id, c.size()}});
    Serve(c);
    Acks(1);
    Received r;
    ASSERT_TRUE(Pass(&r).ok());
    ASSERT_EQ(r.Delivered.size(), 1u);
    std::map<std::string, testserver::LogEntry> last;
    for (const testserver::LogEntry& e : server_->Log()) last[e.route] = e;
    const testserver::LogEntry& fetch = last[std::string(testserver::kRouteFetch)];
    EXPECT_EQ(fetch.Header("Range").empty(), !resumed);
    EXPECT_EQ(last[std::string(testserver::kRouteDelete)].connection, fetch.connection);
  }
}

// A sender not yet looked up in this pass is asked about once; a failed
// lookup leaves the message on the server, as a failure about another
// mailbox.
TEST_F(Drain, ASenderIsAskedAboutOncePerPass) {
  lookups.clear();
  const Buffer first = stranger.Seal(own);
  const Buffer second = stranger.Seal(own, {}, "3f8fad5b-d9cb-469f-a165-70867728950e");
  testserver::Fault none;
  none.route = std::string(testserver::kRouteRevocation);
  none.problem = "revocation_not_found";
  Fault(none);
  List({{messageID(first), first.size()}, {messageID(second), second.size()}});
  Serve(first);
  Serve(second);
  Acks(2);
  Received r;
  Error e = Pass(&r);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(r.Held.size(), 2u);
  int asked = 0;
  for (const testserver::LogEntry& l : server_->Log()) asked += l.route == testserver::kRouteRevocation;
  EXPECT_EQ(asked, 1);

  lookups.clear();
  server_->ClearFaults();
  server_->ClearLog();
  const Buffer third = stranger.Seal(own, {}, "4f8fad5b-d9cb-469f-a165-70867728950e");
  testserver::Fault fails;
  fails.route = std::string(testserver::kRouteRevocation);
  fails.status = 503;
  fails.body = "";
  Fault(fails);
  List({{messageID(third), third.size()}});
  Serve(third);
  Received failed;
  e = Pass(&failed);
  EXPECT_NE(e.message().find("whether its sender is revoked could not be asked, so the message stays on the server"),
            std::string::npos)
      << e.message();
  EXPECT_NE(As<AboutOther>(e), nullptr);
  EXPECT_FALSE(renewalMends(e));
  for (const testserver::LogEntry& l : server_->Log()) EXPECT_NE(l.method, "DELETE");
  EXPECT_FALSE(Get("seen", messageID(third)).has_value());
}

// Refusals through the drain: each lands refused/<sha>.json with its
// record, is acknowledged under its listed id, and gets no seen records.
TEST_F(Drain, RefusalsAreKeptAndAcknowledged) {
  static constexpr Sentinel kForeign{"sealed to another key"};
  with.judging.decrypt.open = [](ByteSpan c, const age::OpenedWatch&) -> Result<RawBuffer> {
    if (AsText(c).starts_with("age-encryption")) return kForeign;
    return RawBuffer::Of(c);
  };
  const Buffer landed = known.Seal(own);
  const Buffer foreign = ToBuffer("age-encryption.org/v1 for someone else");
  const Buffer expired = known.Seal(own, [](protocol::Envelope& e) { e.SentAt = FromUnixSeconds(kNow - 8 * 86400); },
                                    "5f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string replayedAs(64, 'd');  // the landed ciphertext again, under another id
  List({{messageID(landed), landed.size()},
        {messageID(foreign), foreign.size()},
        {messageID(expired), expired.size()},
        {replayedAs, landed.size()}});
  for (const Buffer* b : {&landed, &foreign, &expired, &landed}) Serve(*b);
  Acks(4);
  Received r;
  Error e = Pass(&r);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(r.Refused.size(), 3u);
  std::vector<RefusedMalformedMessage> listed = RefusedMessages(Context::Background(), *m).value;
  std::map<std::string, std::string> codes;
  for (const RefusedMalformedMessage& l : listed) codes[l.ID] = l.Code + ": " + l.Detail;
  EXPECT_EQ(codes[messageID(foreign)], "decrypt_error: it does not decrypt with this mailbox's prekeys");
  EXPECT_EQ(codes[messageID(expired)].substr(0, 17), "message_expired: ");
  // The replay is refused under the SHA-256 of its ciphertext, which is
  // the landed message's id; the landed copy stays.
  EXPECT_EQ(codes[messageID(landed)],
            "message_already_received: message_already_received: this ciphertext was already received");
  EXPECT_TRUE(exists(m->Path({"inbox"}) + "/" + messageID(landed) + ".json"));
  for (const Buffer* b : {&foreign, &expired}) EXPECT_FALSE(Get("seen", messageID(*b)).has_value());
  int deletes = 0;
  for (const testserver::LogEntry& l : server_->Log()) deletes += l.method == "DELETE";
  EXPECT_EQ(deletes, 4);
}

}  // namespace
}  // namespace nevrik::client
