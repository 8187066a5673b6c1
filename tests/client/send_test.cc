// Sending end to end against the test server: A sends to B, and B's queued
// ciphertext is fetched, decrypted with B's prekey and examined; then the
// outcomes of a post, the flush, and what a refused send leaves.
#include "client/send.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "age/age.h"
#include "age/interop/node_peer.h"
#include "client/acl.h"
#include "client/api.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/keyfile.h"
#include "client/readfile_internal.h"
#include "client/senders.h"
#include "client/transport.h"
#include "crypto/hash.h"
#include "http/curl.h"
#include "http/transport.h"
#include "protocol/pad.h"
#include "protocol/signed.h"
#include "server/server.h"
#include "served_testing.h"
#include "support/child.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using protocol::Address;
using testing::KeyedMailbox;

// A download read whole.
class Download final : public Ciphertext {
 public:
  ByteSpan bytes() const override { return {}; }
  std::pair<Error, Error> read(const Answer&, http::Body& body) override {
    got.clear();
    return {http::ReadAll(body, &got), {}};
  }
  Buffer got;
};

std::string Read(const std::string& path) {
  Result<FileBytes> f = readFile(path);
  return f.ok() ? f->data : "<missing>";
}

size_t Count(const std::string& pattern) {
  Result<std::vector<std::string>> m = matching(pattern);
  return m.ok() ? m->size() : 0;
}

class SendTest : public testing::TwoMailboxes {
 protected:
  void SetUp() override {
    ResetPair();
    ASSERT_TRUE(a.Publish(1, true).ok());
    ASSERT_TRUE(b.Publish(1, false).ok());
    Register(a);
    Register(b);
    server_->ClearLog();
  }

  void Register(KeyedMailbox& k) {
    Error e = k.Locked([&]() -> Error {
      PrekeyRecord r;
      NEVRIK_TRY(json::Unmarshal(k.Get(kPrekeysBucket, serialKey(1)).value_or(""), &r));
      protocol::RegisterRequest req;
      req.Identity = json::Bytes(AsBytes(k.m->id->Document()));
      req.Prekey = r.Statement;
      req.PrekeySignature = r.Signature;
      return owner(*k.m, Context::Background(), "PUT", mailboxPath(*k.m, ""), Send::Record(req), Into::None())
          .error;
    });
    ASSERT_TRUE(e.ok()) << e.message();
  }

  // B's queued ciphertexts, oldest first.
  std::vector<Buffer> Queued() {
    std::vector<Buffer> out;
    Error e = b.Locked([&]() -> Error {
      protocol::MessageList list;
      NEVRIK_TRY(owner(*b.m, Context::Background(), "GET", mailboxPath(*b.m, "/messages"), Send::None(),
                       Into::Record(&list))
                     .error);
      for (const protocol::MessageInfo& info : list.Messages) {
        Download d;
        NEVRIK_TRY(owner(*b.m, Context::Background(), "GET", mailboxPath(*b.m, "/messages/" + info.ID),
                         Send::None(), Into::Cipher(d))
                       .error);
        out.push_back(std::move(d.got));
      }
      return {};
    });
    EXPECT_TRUE(e.ok()) << e.message();
    return out;
  }

  // Opens a ciphertext as B does.  The plaintext is held until the next
  // Open, since the answer's line and signature view it.
  Result<protocol::Signed> Open(const Buffer& c) {
    Result<Buffer> plain = age::Decrypt(b.prekeys.at(0), c);
    if (!plain.ok()) return plain.error();
    EXPECT_EQ(protocol::PlaintextSize(c.size()), plain->size());  // padded to its bucket
    opened_ = std::move(*plain);
    protocol::Findings findings;
    return protocol::Examine(opened_, clock_->Now(), *b.m->Address(), &findings);
  }

  size_t Posts() {
    size_t n = 0;
    for (const testserver::LogEntry& e : server_->Log()) n += e.route == testserver::kRoutePost ? 1u : 0u;
    return n;
  }
  void Fault(testserver::Fault f) { ASSERT_TRUE(server_->AddFault(std::move(f)).ok()); }
  Partial<std::optional<Sent>> Send(std::string_view text, const Fields& f = {}) {
    return SendWith(*a.m, Context::Background(), text, B(), f);
  }
  Address B() { return b.m->id->Address(); }
  std::string Outbox() { return a.m->Path({"outbox"}); }

  Buffer opened_;  // the last plaintext Open examined
};

TEST_F(SendTest, TextAndJSONReachTheRecipientAsSent) {
  const std::string reply = "0b9e4c1a-6f2d-4e8a-9c3b-5d7f1e2a4b6c";
  struct Case {
    bool json;
    std::string body;
    Fields fields;
    std::string wantBody;
  } cases[] = {
      {false, "hello \u200b there", {"tea\u200b", reply, ""}, "\"hello \u200b there\""},
      {true, "{ \"n\": [1, 2] }", {"", "", reply}, "{\"n\":[1,2]}"},
      // The line escapes what the body holds raw.
      {true, "\"x\u2028y\"", {}, "\"x\\u2028y\""},
      // A big body: the line's read-back takes it over, not a copy.
      {false, std::string(2u << 20, 'x'), {}, "\"" + std::string(2u << 20, 'x') + "\""},
      // Big ones whose record is begun from the line: one the line escapes
      // (then as the line holds it), and one the record escapes (then
      // written whole once the receipt is in).
      {true, "\"" + std::string(1u << 20, 'x') + "\u2028\"", {"s", reply, reply},
       "\"" + std::string(1u << 20, 'x') + "\\u2028\""},
      {false, std::string(1u << 20, 'x') + "\u00e9\u200b", {}, "\"" + std::string(1u << 20, 'x') + "\u00e9\u200b\""},
  };
  size_t queued = 0;
  for (const Case& c : cases) {
    Partial<std::optional<Sent>> sent = c.json ? SendJSON(*a.m, Context::Background(), c.body, B(), c.fields)
                                               : Send(c.body, c.fields);
    ASSERT_TRUE(sent.ok()) << sent.error.message();
    ASSERT_TRUE(sent.value.has_value());
    EXPECT_TRUE(sent.value->ACLErr.ok());
    std::vector<Buffer> got = Queued();
    ASSERT_EQ(got.size(), ++queued);
    const Buffer& c1 = got.back();
    EXPECT_EQ(sent.value->Receipt.ID, HexEncode(crypto::Sha256(c1)));

    Result<protocol::Signed> opened = Open(c1);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const protocol::Envelope& env = opened->Envelope;
    EXPECT_EQ(env.From, *a.m->Address());
    EXPECT_EQ(env.Body, c.wantBody);
    EXPECT_EQ(env.Subject, c.fields.Subject);
    EXPECT_EQ(env.InReplyTo, c.fields.InReplyTo);
    EXPECT_EQ(env.Supersedes, c.fields.Supersedes);
    EXPECT_EQ(env.MsgID, sent.value->MsgID);
    EXPECT_EQ(opened->Signer.Rank(), 1u);  // under A's working certificate

    // The sent record is the posted envelope with the receipt; the entry is gone.
    const std::string record =
        a.m->Path({"sent"}) + "/" + B().String() + "." + sent.value->MsgID + ".json";
    EXPECT_EQ(Read(record), sentRecord(env, sent.value->Receipt).value_or("?"));
    EXPECT_EQ(Count(Outbox() + "/*.P"), 0u);
  }
  EXPECT_EQ(addresses(*a.m, kAllowed).value_or({}), std::vector<Address>{B()});
  EXPECT_EQ(server_->Mailbox(B().String()).messages, std::size(cases));
}

TEST_F(SendTest, RefusedSendsWriteNothing) {
  struct Case {
    Fields f;
  } cases[] = {{{"bad \xff", "", ""}}, {{"", std::string(64, 'a'), ""}}};
  for (const Case& c : cases) {
    Partial<std::optional<Sent>> sent = Send("hi", c.f);
    EXPECT_NE(As<RefusedError>(sent.error), nullptr);
    EXPECT_EQ(Read(a.m->Path({kAllowed})), "<missing>");
    EXPECT_EQ(Count(Outbox() + "/*"), 0u);
  }
  EXPECT_TRUE(server_->Log().empty());

  // A bad line in allowed fails the send, naming it, before the entry.
  ASSERT_TRUE(writeFile(a.m->Path({kAllowed}), "\nfriend\n").ok());
  Partial<std::optional<Sent>> sent = Send("hi");
  EXPECT_NE(sent.error.message().find(a.m->Path({kAllowed}) + ", line 2"), std::string::npos)
      << sent.error.message();
  EXPECT_EQ(Count(Outbox() + "/*"), 0u);
}

TEST_F(SendTest, PrekeySupersededSealsOnceMore) {
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePost);
  f.problem = "prekey_superseded";
  Fault(f);
  Partial<std::optional<Sent>> sent = Send("hi");
  ASSERT_TRUE(sent.ok()) << sent.error.message();
  EXPECT_EQ(Posts(), 2u);
  // The scripted answer came after the server stored the first.
  EXPECT_EQ(Queued().size(), 2u);

  server_->ClearLog();
  f.count = 2;
  Fault(f);
  sent = Send("again");
  EXPECT_EQ(code(sent.error), "prekey_superseded");
  EXPECT_FALSE(sent.value.has_value());
  EXPECT_EQ(Posts(), 2u);
  EXPECT_EQ(Count(Outbox() + "/*.P"), 1u);
}

// B renews its prekey while A's post is held at the server: the answer is
// prekey_superseded, and the one re-sealing reads B's new record.
TEST_F(SendTest, ARenewalDuringThePostIsMetByOneReseal) {
  testserver::Fault hold;
  hold.route = std::string(testserver::kRoutePost);
  hold.action = "hold";
  hold.hold = "post";
  Fault(hold);
  Partial<std::optional<Sent>> sent;
  std::thread sender([&] { sent = Send("across a renewal"); });
  ASSERT_TRUE(server_->WaitHeld("post"));

  ASSERT_TRUE(b.Publish(2, false).ok());
  Error renewed = b.Locked([&]() -> Error {
    PrekeyRecord r;
    NEVRIK_TRY(json::Unmarshal(b.Get(kPrekeysBucket, serialKey(2)).value_or(""), &r));
    protocol::PrekeyRequest req;
    req.Prekey = r.Statement;
    req.PrekeySignature = r.Signature;
    return owner(*b.m, Context::Background(), "PUT", mailboxPath(*b.m, "/prekey"), Send::Record(req), Into::None())
        .error;
  });
  server_->Release("post");
  sender.join();
  ASSERT_TRUE(renewed.ok()) << renewed.message();
  ASSERT_TRUE(sent.ok()) << sent.error.message();
  EXPECT_EQ(Posts(), 2u);
  std::vector<Buffer> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(age::Decrypt(b.prekeys.at(1), queued[0]).ok());
}

TEST_F(SendTest, AnEntryNotMadeHereIsRefusedBeforeAnyCall) {
  ASSERT_TRUE(makeDir(Outbox()).ok());
  auto entry = [&](const std::string& identity, bool lf, const Address& to) {
    Result<protocol::Envelope> e = protocol::NewEnvelope("x", clock_->Now(), a.m->id->Address(), to);
    EXPECT_TRUE(e.ok());
    e->Identity = identity;
    std::string line = *e->Line();
    if (!lf) line.pop_back();
    EXPECT_TRUE(writeEntry(entryOf(*a.m, B(), e->MsgID), line).ok());
  };
  entry(b.m->id->Document(), true, B());
  entry(a.m->id->Document(), false, B());
  entry(a.m->id->Document(), true, a.m->id->Address());
  Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
  EXPECT_TRUE(flushed.value.empty());
  const std::string words = flushed.error.message();
  size_t refusals = 0;
  for (size_t at = 0; (at = words.find("the outbox entry is not an envelope this mailbox made for that address", at)) !=
                      std::string::npos;
       ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 3u) << words;
  EXPECT_EQ(Count(Outbox() + "/*.P"), 3u);
  for (const testserver::LogEntry& e : server_->Log()) EXPECT_NE(e.route, testserver::kRouteMailbox);
  EXPECT_EQ(Posts(), 0u);
}

TEST_F(SendTest, OutcomesOfAPost) {
  auto problem = [](std::string_view route, std::string code) {
    testserver::Fault f;
    f.route = std::string(route);
    f.problem = std::move(code);
    return f;
  };
  testserver::Fault status500;
  status500.route = std::string(testserver::kRoutePost);
  status500.status = 500;
  status500.body = "oops";
  testserver::Fault cut;
  cut.route = std::string(testserver::kRoutePost);
  cut.action = "close_before";
  testserver::Fault otherBytes;
  otherBytes.route = std::string(testserver::kRoutePost);
  otherBytes.status = 201;
  otherBytes.headers = {"Content-Type: application/json"};
  otherBytes.body = R"({"id":")" + std::string(64, 'a') +
                    R"(","received_at":"2026-03-01T12:00:00Z","expires_at":"2026-03-31T12:00:00Z"})";
  struct Case {
    std::string name;
    testserver::Fault fault;
    bool failed;  // moved to outbox/failed/; else kept
    std::string kind;  // "api", "lookup", "refused", "transport"
  } cases[] = {
      {"invalid_address", problem(testserver::kRoutePost, "invalid_address"), true, "api"},
      {"content_too_large", problem(testserver::kRoutePost, "content_too_large"), true, "api"},
      {"sender_not_allowed", problem(testserver::kRoutePost, "sender_not_allowed"), true, "api"},
      {"rate_limited", problem(testserver::kRoutePost, "rate_limited"), false, "api"},
      {"500", status500, false, "api"},
      {"transport", cut, false, "transport"},
      {"lookup", problem(testserver::kRouteMailbox, "unavailable"), false, "lookup"},
      {"other bytes", otherBytes, false, "refused"},
  };
  for (const Case& c : cases) {
    server_->ClearFaults();
    Fault(c.fault);
    Partial<std::optional<Sent>> sent = Send("hi " + c.name);
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_FALSE(sent.value.has_value()) << c.name;
    const Error& e = sent.error;
    const std::string& words = e.message();
    const bool kind = c.kind == "api"      ? As<APIError>(e) != nullptr
                      : c.kind == "lookup"   ? As<LookupError>(e) != nullptr
                      : c.kind == "refused"  ? As<RefusedError>(e) != nullptr
                                             : As<TransportError>(e) != nullptr;
    EXPECT_TRUE(kind) << c.name << ": " << words;
    EXPECT_EQ(Count(Outbox() + "/failed/*.P"), c.failed ? 1u : 0u) << c.name;
    EXPECT_EQ(Count(Outbox() + "/*.P"), c.failed ? 0u : 1u) << c.name;
    EXPECT_TRUE(words.ends_with(c.failed ? " (it can never be delivered: moved to outbox/failed/)"
                                         : " (kept in the outbox: retry with nevrik outbox flush)"))
        << c.name << ": " << words;
    // Clear the outbox for the next case.
    for (const std::string& p : matching(Outbox() + "/*.P").value_or({})) (void)removeIfExists(p);
    for (const std::string& p : matching(Outbox() + "/failed/*.P").value_or({})) (void)removeIfExists(p);
  }
}

TEST_F(SendTest, FlushPostsInNameOrderAfterOneSync) {
  // An empty outbox: no request at all.
  Partial<std::vector<Sent>> none = Flush(*a.m, Context::Background());
  ASSERT_TRUE(none.ok()) << none.error.message();
  EXPECT_TRUE(server_->Log().empty());

  // Two entries kept by failed posts, an old one, and a file that is no entry.
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePost);
  f.action = "close_before";
  f.count = 2;
  Fault(f);
  ASSERT_FALSE(Send("one").ok());
  ASSERT_FALSE(Send("two").ok());
  ASSERT_TRUE(writeFile(Outbox() + "/notes.P", "mine").ok());
  Result<protocol::Envelope> old =
      protocol::NewEnvelope("old", clock_->Now() - 7 * 24h - 1s, *a.m->Address(), B());
  ASSERT_TRUE(old.ok());
  old->Identity = a.m->id->Document();
  ASSERT_TRUE(writeEntry(entryOf(*a.m, B(), old->MsgID), *old->Line()).ok());
  // A blocked sender makes the sync send; it is sent once.
  ASSERT_TRUE(writeFile(a.m->Path({kBlocked}), testing::NewIdentity().Address().String() + "\n").ok());
  server_->ClearLog();

  Partial<std::vector<Sent>> sent = Flush(*a.m, Context::Background());
  ASSERT_EQ(sent.value.size(), 2u);
  EXPECT_LT(sent.value[0].MsgID, sent.value[1].MsgID);  // name order
  ASSERT_FALSE(sent.ok());
  const std::string& words = sent.error.message();
  EXPECT_NE(words.find("notes.P: not an outbox entry"), std::string::npos) << words;
  EXPECT_NE(words.find(B().String() + "." + old->MsgID + ".P: REFUSED: it was written more than 7 days ago"),
            std::string::npos)
      << words;
  EXPECT_EQ(Read(Outbox() + "/notes.P"), "mine");
  EXPECT_EQ(Count(Outbox() + "/*.P"), 1u);
  EXPECT_EQ(Count(Outbox() + "/failed/*.P"), 1u);
  size_t puts = 0;
  for (const testserver::LogEntry& e : server_->Log()) puts += e.route == testserver::kRoutePutACL ? 1u : 0u;
  EXPECT_EQ(puts, 1u);
  EXPECT_EQ(Posts(), 2u);  // none for the old entry
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_F(SendTest, AFailedSyncWaitsOnlyWhenTheTakenListRefusesTheReply) {
  // The server last took a list that denies B; then B's line is deleted by
  // hand, and the sync that would admit B fails: nothing is posted.
  ASSERT_TRUE(writeFile(a.m->Path({kBlocked}), B().String() + "\n").ok());
  ASSERT_TRUE(SyncACL(*a.m, Context::Background()).ok());
  ASSERT_TRUE(writeFile(a.m->Path({kBlocked}), "").ok());
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePutACL);
  f.action = "close_before";
  f.count = 4;
  Fault(f);
  server_->ClearLog();
  Partial<std::optional<Sent>> sent = Send("hi");
  EXPECT_NE(As<TransportError>(sent.error), nullptr) << sent.error.message();
  EXPECT_TRUE(sent.error.message().ends_with(
      ": nothing is posted, so that no reply is refused; kept in the outbox, nevrik outbox flush sends it"))
      << sent.error.message();
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(Count(Outbox() + "/*.P"), 1u);

  // A flush waits the same way; once the list taken admits B (another
  // sender blocked by hand), the post goes ahead and reports the sync.
  Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
  EXPECT_TRUE(flushed.value.empty());
  EXPECT_NE(flushed.error.message().find(".P: "), std::string::npos);
  EXPECT_EQ(Posts(), 0u);
  server_->ClearFaults();
  const Address other = testing::NewIdentity().Address();
  ASSERT_TRUE(writeFile(a.m->Path({kBlocked}), other.String() + "\n").ok());
  ASSERT_TRUE(SyncACL(*a.m, Context::Background()).ok());
  ASSERT_TRUE(writeFile(a.m->Path({kBlocked}), "").ok());
  Fault(f);
  flushed = Flush(*a.m, Context::Background());
  ASSERT_TRUE(flushed.ok()) << flushed.error.message();
  ASSERT_EQ(flushed.value.size(), 1u);
  EXPECT_NE(As<TransportError>(flushed.value[0].ACLErr), nullptr);
  EXPECT_EQ(Count(Outbox() + "/*.P"), 0u);
}

// A send of args[5] from the mailbox of ReopenArgs to the address args[4],
// ended with exit status 9 at durable step args[6] (from 0).
NEVRIK_CHILD_ROLE("send.stopped_at", args) {
  testing::Reopened r(args);
  Result<Address> to = protocol::ParseAddress(args.at(4));
  if (!to.ok()) return 3;
  testing::ExitAtStep(std::stoul(args.at(6)));
  return SendWith(*r.m, Context::Background(), args.at(5), *to, {}).ok() ? 0 : 1;
}

// A send of args[5] from the mailbox of ReopenArgs to the address args[4],
// ended with exit status 9 once the entry's temporary file is written,
// before it is flushed.
NEVRIK_CHILD_ROLE("send.stopped_in_outbox_temp", args) {
  testing::Reopened r(args);
  Result<Address> to = protocol::ParseAddress(args.at(4));
  if (!to.ok()) return 3;
  faults::SetHook([](faults::Step step, std::string_view path) -> Error {
    if (step == faults::Step::kFsync && path.find("/outbox/.tmp-") != std::string_view::npos) _exit(9);
    return {};
  });
  return SendWith(*r.m, Context::Background(), args.at(5), *to, {}).ok() ? 0 : 1;
}

// A child killed at each durable step of a send leaves nothing posted and
// no entry, the entry, the entry and its record, or the record; a flush then
// leaves one record, no entry, and at most two copies on the server.
TEST_F(SendTest, AKilledSendIsCompletedByTheNextFlush) {
  // A blocked sender makes the send sync its list too.
  ASSERT_TRUE(writeFile(a.m->Path({kBlocked}), testing::NewIdentity().Address().String() + "\n").ok());
  const std::string sent = a.m->Path({"sent"}) + "/*.json", entries = Outbox() + "/*.P";
  bool finished = false;
  bool postedKept = false, bothKept = false;  // the kills reached past the post
  for (int at = 1; !finished && at < 100; ++at) {
    SCOPED_TRACE("killed at durable step " + std::to_string(at));
    server_->ResetState();
    for (KeyedMailbox* k : {&a, &b}) {
      (void)k->Locked([&] { return k->m->update([](Store& st) { return st.del("box", "acl"); }); });
    }
    Register(a);
    Register(b);
    for (const std::string& p : matching(sent).value_or({})) ASSERT_TRUE(removeIfExists(p).ok());
    (void)removeIfExists(a.m->Path({kAllowed}));

    std::vector<std::string> args = testing::ReopenArgs(a, server_->http_url());
    // ExitAtStep counts from 0, at from 1.
    args.insert(args.end(), {B().String(), "hi", std::to_string(at - 1)});
    const int status = nevrik::testing::RunRole("send.stopped_at", args, "the send stopped at its step");
    finished = status == 0;
    ASSERT_TRUE(finished || status == 9) << status;
    const size_t records = Count(sent), kept = Count(entries), posted = server_->Mailbox(B().String()).messages;
    EXPECT_LE(records + kept, 2u);
    EXPECT_LE(posted, 1u);
    EXPECT_FALSE(posted == 1 && records + kept == 0) << "a posted message with neither an entry nor a record";
    postedKept = postedKept || (posted == 1 && kept == 1 && records == 0);
    bothKept = bothKept || (kept == 1 && records == 1);

    a.Reopen(server_->http_url());
    a.m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
    Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
    ASSERT_TRUE(flushed.ok()) << flushed.error.message();
    EXPECT_EQ(Count(entries), 0u);
    EXPECT_EQ(Count(sent), records + kept == 0 ? 0u : 1u);
    EXPECT_LE(server_->Mailbox(B().String()).messages, 2u);
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(postedKept);
  EXPECT_TRUE(bothKept);

  // The server stores the post and the answer is lost: the entry stays, and
  // the flush posts a second copy, by design.
  for (const std::string& p : matching(sent).value_or({})) ASSERT_TRUE(removeIfExists(p).ok());
  server_->ResetState();
  Register(a);
  Register(b);
  (void)a.Locked([&] { return a.m->update([](Store& st) { return st.del("box", "acl"); }); });
  testserver::Fault lose;
  lose.route = std::string(testserver::kRoutePost);
  lose.action = "lose_answer";
  Fault(lose);
  EXPECT_NE(As<TransportError>(Send("lost").error), nullptr);
  EXPECT_EQ(Count(entries), 1u);
  Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
  ASSERT_TRUE(flushed.ok()) << flushed.error.message();
  EXPECT_EQ(Count(sent), 1u);
  EXPECT_EQ(Count(entries), 0u);
  EXPECT_EQ(server_->Mailbox(B().String()).messages, 2u);
}

// Another user (uid 65534) at work in a child: "put" writes an entry file
// (args: outbox/, name, line) as a program of its own would; "swap" first
// moves outbox/ aside and makes one of its own in its place.
NEVRIK_CHILD_ROLE("send.another_user", args) {
  if (args.size() != 4 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  const std::string& outbox = args[1];
  if (args[0] == "swap" &&
      (::rename(outbox.c_str(), (outbox + ".old").c_str()) != 0 || ::mkdir(outbox.c_str(), 0755) != 0))
    return 3;
  const int fd = ::open((outbox + "/" + args[2]).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 4;
  const bool whole = ::write(fd, args[3].data(), args[3].size()) == static_cast<ssize_t>(args[3].size());
  return ::close(fd) == 0 && whole ? 0 : 5;
}

// Another user on this machine who can write to outbox/, or to the base
// directory above it, gets nothing signed: the flush refuses before any
// request, naming the place and its mend.
TEST_F(SendTest, AnotherUsersEntryIsNeverSigned) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  ASSERT_TRUE(makeDir(Outbox()).ok());
  // The other user may pass through every directory down to outbox/.
  const std::string tmpRoot = std::filesystem::temp_directory_path().string();
  for (std::string d = a.m->Path({}); d.size() > tmpRoot.size() && d.starts_with(tmpRoot); d = dirOf(d))
    ASSERT_EQ(::chmod(d.c_str(), 0711), 0) << d;
  Result<protocol::Envelope> forged = protocol::NewEnvelope("from the attacker", clock_->Now(), *a.m->Address(), B());
  ASSERT_TRUE(forged.ok());
  forged->Identity = a.m->id->Document();  // public: anyone may copy it
  const std::string line = *forged->Line();
  const std::string entry = entryOf(*a.m, B(), forged->MsgID) + ".P";
  const std::string name = entry.substr(entry.rfind('/') + 1);
  auto another = [&](const char* op) {
    return nevrik::testing::RunRole("send.another_user", {op, Outbox(), name, line}, "the other user");
  };
  auto refusedNaming = [&](const std::string& place, const std::string& mend) {
    server_->ClearLog();
    Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
    EXPECT_TRUE(flushed.value.empty());
    EXPECT_NE(As<FileRefused>(flushed.error), nullptr) << flushed.error.message();
    EXPECT_NE(flushed.error.message().find(place), std::string::npos) << flushed.error.message();
    EXPECT_NE(flushed.error.message().find(mend), std::string::npos) << flushed.error.message();
    EXPECT_TRUE(server_->Log().empty());
  };

  // outbox/ open to all: the entry goes in, and the flush refuses.
  ASSERT_EQ(::chmod(Outbox().c_str(), 0777), 0);
  ASSERT_EQ(another("put"), 0);
  refusedNaming("the mailbox's directory " + Outbox() + " is writable by others", "chmod go-w");
  ASSERT_EQ(::chmod(Outbox().c_str(), 0700), 0);

  // The entry the other user left is not sealed even once outbox/ is
  // private again; one of the user's own, written open to others, neither.
  Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
  EXPECT_TRUE(flushed.value.empty());
  EXPECT_NE(flushed.error.message().find("is owned by another user (uid 65534)"), std::string::npos)
      << flushed.error.message();
  EXPECT_EQ(Posts(), 0u);
  ASSERT_EQ(::chown(entry.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(entry.c_str(), 0666), 0);
  flushed = Flush(*a.m, Context::Background());
  EXPECT_NE(flushed.error.message().find("is writable by others (mode 0666)"), std::string::npos)
      << flushed.error.message();
  EXPECT_EQ(Posts(), 0u);
  ASSERT_TRUE(removeIfExists(entry).ok());

  // Only the base directory open: the other user swaps in an outbox/ of
  // its own.  The base is refused, and so is the swapped folder once the
  // base is private again.
  const std::string base = a.m->Path({});
  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
  ASSERT_EQ(another("swap"), 0);
  refusedNaming("the mailbox's directory " + base + " is writable by others", "chmod go-w");
  ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
  refusedNaming("the mailbox's directory " + Outbox() + " is owned by another user (uid 65534)", "chown");

  // The state's relaxation relaxes these too.
  a.m->unsafeState = true;
  flushed = Flush(*a.m, Context::Background());
  EXPECT_TRUE(flushed.ok()) << flushed.error.message();
  EXPECT_EQ(Posts(), 1u);
}

// A send stopped after its entry's temporary file was written leaves that
// file; the next write lock sweeps it once it is old enough, and not before.
TEST_F(SendTest, ATemporaryFileLeftByAKilledSendIsSwept) {
  std::vector<std::string> args = testing::ReopenArgs(a, server_->http_url());
  args.insert(args.end(), {B().String(), "hi"});
  const int status = nevrik::testing::RunRole("send.stopped_in_outbox_temp", args, "the send stopped in its temporary file");
  ASSERT_EQ(status, 9);
  Result<std::vector<std::string>> left = matching(Outbox() + "/.tmp-*");
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  const std::string tmp = left->front();
  EXPECT_NE(Read(tmp).find(a.m->Address()->String()), std::string::npos);  // the envelope, in plain text

  ASSERT_TRUE(testing::SetAge(tmp, std::chrono::seconds(kStaleTemp) - 30s));  // a write that may still be running
  ASSERT_TRUE(Flush(*a.m, Context::Background()).ok());
  EXPECT_NE(Read(tmp), "<missing>");
  ASSERT_TRUE(testing::SetAge(tmp, std::chrono::seconds(kStaleTemp) + 1s));
  ASSERT_TRUE(Flush(*a.m, Context::Background()).ok());
  EXPECT_EQ(Read(tmp), "<missing>");
}

// The entry's removal after its sent record is flushed before the send
// reports, and a flush of several entries flushes outbox/ once.
TEST_F(SendTest, TheEntrysRemovalIsFlushedOnceBeforeTheReport) {
  std::vector<std::pair<faults::Step, std::string>> steps;
  auto record = [&](faults::Step step, std::string_view path) -> Error {
    if (step == faults::Step::kRemove || step == faults::Step::kDirFsync) steps.emplace_back(step, std::string(path));
    return {};
  };
  auto outboxFlushes = [&] {
    size_t n = 0;
    for (const auto& [step, path] : steps) n += step == faults::Step::kDirFsync && path == Outbox() ? 1u : 0u;
    return n;
  };
  {
    faults::ScopedHook hook(record);
    ASSERT_TRUE(Send("one").ok());
  }
  ASSERT_FALSE(steps.empty());
  auto removal = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.first == faults::Step::kRemove; });
  ASSERT_NE(removal, steps.end());
  EXPECT_TRUE(std::any_of(removal, steps.end(),
                          [&](const auto& s) { return s.first == faults::Step::kDirFsync && s.second == Outbox(); }));

  for (const char* text : {"two", "three", "four"}) {
    Result<protocol::Envelope> e = protocol::NewEnvelope(text, clock_->Now(), *a.m->Address(), B());
    ASSERT_TRUE(e.ok());
    e->Identity = a.m->id->Document();
    ASSERT_TRUE(writeEntry(entryOf(*a.m, B(), e->MsgID), *e->Line()).ok());
  }
  steps.clear();
  {
    faults::ScopedHook hook(record);
    Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
    ASSERT_TRUE(flushed.ok()) << flushed.error.message();
    EXPECT_EQ(flushed.value.size(), 3u);
  }
  EXPECT_EQ(outboxFlushes(), 1u);
  EXPECT_EQ(Count(Outbox() + "/*.P"), 0u);
}

// B's signed revocation of its own address.
std::string RevocationOf(KeyedMailbox& k) {
  std::string sig;
  Error e = k.Locked([&]() -> Error {
    Result<std::string> r = k.m->identity->Revocation(*k.m->Address());
    if (!r.ok()) return r.error();
    sig = *r;
    return {};
  });
  EXPECT_TRUE(e.ok()) << e.message();
  return sig;
}

TEST_F(SendTest, Revocations) {
  const std::string bRevoked = RevocationOf(b);

  // B's revocation published on the server during the post: the lookup
  // meets it, the entry can never be delivered.
  protocol::Revocations rec;
  rec.Type = std::string(protocol::kRevocationRecordType);
  rec.Identity = json::Bytes(AsBytes(b.m->id->Document()));
  rec.RevocationSignature = json::Bytes(AsBytes(bRevoked));
  ASSERT_TRUE(exchange(*b.m, Context::Background(), "PUT", "/v1/" + B().String() + "/revocation",
                       Send::Record(rec), nullptr, Into::None())
                  .ok());
  Partial<std::optional<Sent>> sent = Send("hi");
  const RevokedError* r = As<RevokedError>(sent.error);
  ASSERT_NE(r, nullptr) << sent.error.message();
  EXPECT_EQ(r->Address, B());
  EXPECT_FALSE(r->Own);
  EXPECT_EQ(Count(Outbox() + "/failed/*.P"), 1u);
  EXPECT_EQ(Posts(), 0u);

  // Now kept: the next send writes nothing, allowed included.
  ASSERT_TRUE(removeIfExists(a.m->Path({kAllowed})).ok());
  sent = Send("again");
  ASSERT_NE(As<RevokedError>(sent.error), nullptr) << sent.error.message();
  EXPECT_EQ(Read(a.m->Path({kAllowed})), "<missing>");
  EXPECT_EQ(Count(Outbox() + "/*.P"), 0u);
}

TEST_F(SendTest, TheOwnRevocationMetInTheSyncMovesTheEntry) {
  // A's revocation is published elsewhere; this mailbox meets it when its
  // sync is refused, and the entry can never be delivered.
  protocol::Revocations rec;
  rec.Type = std::string(protocol::kRevocationRecordType);
  rec.Identity = json::Bytes(AsBytes(a.m->id->Document()));
  rec.RevocationSignature = json::Bytes(AsBytes(RevocationOf(a)));
  ASSERT_TRUE(exchange(*a.m, Context::Background(), "PUT", "/v1/" + a.m->id->Address().String() + "/revocation",
                       Send::Record(rec), nullptr, Into::None())
                  .ok());
  ASSERT_TRUE(writeFile(a.m->Path({kBlocked}), testing::NewIdentity().Address().String() + "\n").ok());
  server_->ClearLog();
  Partial<std::optional<Sent>> sent = Send("hi");
  const RevokedError* r = As<RevokedError>(sent.error);
  ASSERT_NE(r, nullptr) << sent.error.message();
  EXPECT_TRUE(r->Own);
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(Count(Outbox() + "/*.P"), 0u);
  EXPECT_EQ(Count(Outbox() + "/failed/*.P"), 1u);
}

TEST_F(SendTest, ARevokedMailboxFlushesEveryEntryToFailed) {
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePost);
  f.action = "close_before";
  Fault(f);
  ASSERT_FALSE(Send("one").ok());
  ASSERT_TRUE(writeFile(Outbox() + "/notes.P", "mine").ok());
  const std::string own = RevocationOf(a);
  // The wrapper that kept it answers with the mailbox's ending.
  Error kept = a.Locked([&] { return keepRevocation(*a.m, *a.m->id, own); });
  ASSERT_NE(As<RevokedError>(kept), nullptr) << kept.message();
  server_->ClearLog();

  // A send is refused before anything; a flush moves every entry.
  EXPECT_NE(As<RevokedError>(Send("two").error), nullptr);
  Partial<std::vector<Sent>> flushed = Flush(*a.m, Context::Background());
  const RevokedError* r = As<RevokedError>(flushed.error);
  ASSERT_NE(r, nullptr) << flushed.error.message();
  EXPECT_TRUE(r->Own);
  EXPECT_TRUE(flushed.value.empty());
  EXPECT_EQ(Count(Outbox() + "/*.P"), 0u);
  EXPECT_EQ(Count(Outbox() + "/failed/*.P"), 2u);
  const std::string words = flushed.error.message();
  EXPECT_EQ(std::count(words.begin(), words.end(), '\n'), 2) << words;
  EXPECT_NE(words.find("\nnotes.P: "), std::string::npos) << words;
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(SendTest, TheSigningCertificateIsCheckedBeforeTheLookup) {
  // A's certificate runs from an hour before the epoch for 30 days.
  const Time began = testing::KeysEpoch() - 1h, ends = began + 30 * 24h;
  struct Case {
    Time now;
    std::string starts;
  } cases[] = {
      {began + 59min, "this mailbox's certificate began less than an hour ago"},
      {ends - 7 * 24h, "this mailbox's certificate ends within 7 days"},
  };
  for (const Case& c : cases) {
    clock_->Set(c.now);
    server_->ClearLog();
    Partial<std::optional<Sent>> sent = Send("hi");
    const RefusedError* r = As<RefusedError>(sent.error);
    ASSERT_NE(r, nullptr) << sent.error.message();
    EXPECT_TRUE(r->Reason.starts_with(c.starts)) << r->Reason;
    EXPECT_TRUE(sent.error.message().ends_with("(kept in the outbox: retry with nevrik outbox flush)"));
    EXPECT_TRUE(server_->Log().empty());
  }
  EXPECT_EQ(Count(Outbox() + "/*.P"), 2u);
}

TEST_F(SendTest, AllowAndBlockSyncTheList) {
  const Context& ctx = Context::Background();
  const Address x = testing::NewIdentity().Address();
  Partial<int> n = Block(*a.m, ctx, x);
  ASSERT_TRUE(n.ok()) << n.error.message();
  EXPECT_EQ(n.value, 0);
  protocol::ACL want;
  want.Allow.Any = true;
  want.Deny = protocol::NewACLList(false, std::vector<Address>{x});
  EXPECT_EQ(a.Locked([&]() -> Error {
              Result<std::optional<protocol::ACL>> took = tookACL(*a.m);
              if (!took.ok()) return took.error();
              return *took && protocol::SameLists(&**took, &want) ? Error() : Error::New("not taken");
            }).message(),
            "");

  // A blocked address is refused by Allow; the server's failure comes back
  // beside what was done.
  EXPECT_NE(As<RefusedError>(Allow(*a.m, ctx, x).error), nullptr);
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePutACL);
  f.problem = "unavailable";
  f.count = 4;
  Fault(f);
  a.m->policySet.Server = "allowed";
  Partial<std::vector<keptMessage>> moved = Allow(*a.m, ctx, B());
  EXPECT_EQ(code(moved.error), "unavailable");
  EXPECT_EQ(addresses(*a.m, kAllowed).value_or({}), std::vector<Address>{B()});
}

// The same message opened by real peers: the npm age package decrypts it
// with B's prekey identity, and ssh-keygen verifies the signature over the
// line under B's message namespace.
TEST_F(SendTest, RealPeersOpenWhatWasSent) {
  std::string why;
  std::filesystem::path node = age::interop::NodePeer::Install(&why);
  if (node.empty()) GTEST_SKIP() << why;
  Partial<std::optional<Sent>> sent = Send("to real peers", {"tea", "", ""});
  ASSERT_TRUE(sent.ok()) << sent.error.message();
  std::vector<Buffer> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  Result<protocol::Signed> opened = Open(queued[0]);
  ASSERT_TRUE(opened.ok()) << opened.error().message();

  nevrik::testing::TempDir t;
  const std::string in = t.path() + "/msg.age", out = t.path() + "/msg.txt", id = t.path() + "/prekey.txt";
  ASSERT_TRUE(writeFile(in, AsText(queued[0])).ok());
  const crypto::SecretBuffer text = b.prekeys.at(0).String();
  ASSERT_TRUE(writeFile(id, std::string_view(reinterpret_cast<const char*>(text.data()), text.size())).ok());
  nevrik::testing::RunResult r = age::interop::NodePeer(node)(
      "decrypt \"$(cat " + nevrik::testing::ShellQuote(id) + ")\" " + nevrik::testing::ShellQuote(in) + " " +
      nevrik::testing::ShellQuote(out));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string plain = Read(out);
  EXPECT_TRUE(plain.starts_with(std::string(opened->Line) + std::string(opened->Signature))) << plain.substr(0, 200);

  const std::string line = t.path() + "/line", sig = t.path() + "/line.sig";
  ASSERT_TRUE(writeFile(line, opened->Line).ok());
  ASSERT_TRUE(writeFile(sig, opened->Signature).ok());
  r = nevrik::testing::RunCommand("ssh-keygen -Y check-novalidate -n " +
                                  nevrik::testing::ShellQuote("nevrik-msg-v1:" + B().String()) + " -s " +
                                  nevrik::testing::ShellQuote(sig) + " < " + nevrik::testing::ShellQuote(line) +
                                  " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace nevrik::client
