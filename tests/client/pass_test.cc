// The whole receive pass end to end against the test server: A sends to B,
// B's pass lands the message, records it and acknowledges it; a renewal
// that is due comes before the drain; a lost prekey file stops the pass
// before any server call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "client/api.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/follow.h"
#include "client/kept.h"
#include "client/prekeys.h"
#include "client/readfile_internal.h"
#include "client/recv.h"
#include "client/rekey.h"
#include "client/send.h"
#include "client/senders.h"
#include "client/transient.h"
#include "client/transport.h"
#include "crypto/hash.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"
#include "http/curl.h"
#include "server/server.h"
#include "served_testing.h"

namespace nevrik::client {
namespace {

class PassTest : public testing::TwoMailboxes {
 protected:
  // B's prekey 1 as its key file, where the pass reads it.
  void KeepKeyFile() {
    const std::string path = prekeyFile(*b.m, 1);
    ASSERT_TRUE(makeDir(path.substr(0, path.rfind('/'))).ok());
    crypto::SecretBuffer secret = b.prekeys.at(0).String();
    std::string text = "# created: 2026-01-01T00:00:00Z\n";
    text.append(AsText(secret.span()));
    text += '\n';
    Error e = writeKey(path, text);
    ASSERT_TRUE(e.ok()) << e.message();
  }

  void Start() {
    ResetPair();
    ASSERT_TRUE(a.Publish(1, true).ok());
    ASSERT_TRUE(b.Publish(1, false).ok());
    KeepKeyFile();
    ASSERT_TRUE(a.Register(1).ok());
    ASSERT_TRUE(b.Register(1).ok());
    for (const char* folder : {"inbox", "held", "refused"}) ASSERT_TRUE(makeDir(b.m->Path({folder})).ok());
    ASSERT_TRUE(addTo(*b.m, "allowed", *a.m->Address()).ok());
  }

  Partial<std::optional<Received>> Receive() {
    Partial<std::optional<Received>> got{std::nullopt, Error()};
    Error e = b.Locked([&] {
      got = receive(*b.m, Context::Background(), false);
      return Error();
    });
    EXPECT_TRUE(e.ok()) << e.message();
    return got;
  }

  // A's message to B: its ciphertext's id (msgID keeps its msg_id).
  std::string SendOne(std::string_view text) {
    Partial<std::optional<Sent>> sent = SendWith(*a.m, Context::Background(), text, *b.m->Address(), {});
    EXPECT_TRUE(sent.ok()) << sent.error.message();
    if (!sent.value) return "";
    msgID = sent.value->MsgID;
    return sent.value->Receipt.ID;
  }

  size_t Routed(std::string_view route) {
    size_t n = 0;
    for (const testserver::LogEntry& e : server_->Log()) n += e.route == route ? 1u : 0u;
    return n;
  }

  std::string msgID;
};

TEST_F(PassTest, ASentMessageLandsInTheInboxOnceAndIsAcknowledged) {
  Start();
  const std::string id = SendOne("hello B");
  ASSERT_FALSE(id.empty());
  server_->ClearLog();

  Partial<std::optional<Received>> first = Receive();
  ASSERT_TRUE(first.ok()) << first.error.message();
  ASSERT_TRUE(first.value.has_value());
  ASSERT_EQ(first.value->Delivered.size(), 1u);
  const Delivery& d = first.value->Delivered[0];
  EXPECT_EQ(d.ID, id);
  EXPECT_EQ(d.Envelope.From, *a.m->Address());
  EXPECT_EQ(d.Envelope.MsgID, msgID);
  EXPECT_EQ(d.Envelope.Body, "\"hello B\"");
  EXPECT_FALSE(first.value->Renewed.has_value());
  EXPECT_TRUE(first.value->RenewErr.ok()) << first.value->RenewErr.message();
  EXPECT_TRUE(first.value->ACLErr.ok()) << first.value->ACLErr.message();
  EXPECT_FALSE(first.value->More);
  EXPECT_GT(first.value->receiveWithin, Duration::zero());

  // The file holds exactly the kept line of the envelope as opened, and
  // the server no longer has the message.
  Result<FileBytes> file = readFile(b.m->Path({"inbox", id + ".json"}));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->data, d.Line);
  EXPECT_EQ(file->data, keptLineOf(d.Envelope).value_or("?"));
  EXPECT_EQ(Routed(testserver::kRouteDelete), 1u);
  EXPECT_EQ(server_->Mailbox(b.m->Address()->String()).messages, 0u);
  EXPECT_TRUE(b.Get("seen", id).has_value());

  // A second pass finds nothing and fetches nothing.
  server_->ClearLog();
  Partial<std::optional<Received>> second = Receive();
  ASSERT_TRUE(second.ok()) << second.error.message();
  ASSERT_TRUE(second.value.has_value());
  EXPECT_TRUE(second.value->Delivered.empty());
  EXPECT_TRUE(second.value->Refused.empty());
  EXPECT_EQ(Routed(testserver::kRouteFetch), 0u);
  EXPECT_EQ(Routed(testserver::kRouteDelete), 0u);
}

TEST_F(PassTest, ADueRenewalComesBeforeTheDrainAndTheOldPrekeyStillOpens) {
  Start();
  // A day and a minute later, prekey 1 (seven days long) is due.
  clock_->Set(testing::KeysEpoch() + std::chrono::hours(24) + std::chrono::minutes(1));
  const std::string id = SendOne("sealed to prekey 1");
  server_->ClearLog();
  ASSERT_FALSE(id.empty());

  Partial<std::optional<Received>> got = Receive();
  ASSERT_TRUE(got.ok()) << got.error.message();
  ASSERT_TRUE(got.value.has_value());
  ASSERT_TRUE(got.value->Renewed.has_value()) << got.value->RenewErr.message();
  EXPECT_TRUE(got.value->ACLErr.ok()) << got.value->ACLErr.message();
  ASSERT_EQ(got.value->Delivered.size(), 1u);
  EXPECT_EQ(got.value->Delivered[0].ID, id);
  // The renewal was sent before the list was asked for.
  std::vector<std::string> routes;
  for (const testserver::LogEntry& e : server_->Log()) routes.push_back(e.route);
  auto list = std::find(routes.begin(), routes.end(), testserver::kRouteList);
  ASSERT_NE(list, routes.end());
  EXPECT_NE(std::find_if(routes.begin(), list, [](const std::string& r) { return r.find("prekey") != std::string::npos; }),
            list);
}

TEST_F(PassTest, ALostPrekeyFileRefusesThePassBeforeAnyCall) {
  Start();
  ASSERT_FALSE(SendOne("kept for later").empty());
  const std::string lost = prekeyFile(*b.m, 1);
  ASSERT_EQ(::unlink(lost.c_str()), 0);
  server_->ClearLog();

  Partial<std::optional<Received>> got = Receive();
  EXPECT_FALSE(got.value.has_value());
  const RefusedError* r = As<RefusedError>(got.error);
  ASSERT_NE(r, nullptr) << got.error.message();
  EXPECT_NE(r->Reason.find("prekey 1, which is not at " + lost), std::string::npos);
  EXPECT_TRUE(server_->Log().empty());
  EXPECT_EQ(server_->Mailbox(b.m->Address()->String()).messages, 1u);
}

// What one pass decoded from the state is not trusted by the next once
// another writer changed the state between them: here another Mailbox of
// the same directory records a prekey whose key file is missing, which the
// next pass must refuse.  The state may also have been put back to an
// older copy first, so that the change brings it to the very commit count
// the last pass saw: a copy renamed into place is another file, and one
// copied over the state's own file changed it.
enum class Before { kNothing, kCopyRenamedIn, kCopyWrittenOver };

class PassAfterAnotherWriter : public PassTest, public ::testing::WithParamInterface<Before> {};

TEST_P(PassAfterAnotherWriter, SeesTheChange) {
  Start();
  Result<std::unique_ptr<Mailbox>> other = Open(b.m->dir, b.options(b.m->base));
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto change = [&](const std::function<Error(Store&)>& f) {
    Error e = (*other)->lockedDo(Context::Background(), [&] { return (*other)->update(f); });
    EXPECT_TRUE(e.ok()) << e.message();
  };
  for (int i = 0; i < 2; i++) ASSERT_TRUE(Receive().ok());

  const std::string state = b.m->Path({"state"});
  const std::string copy = b.m->Path({"state-copy"});
  if (GetParam() != Before::kNothing) {
    std::filesystem::copy_file(state, copy);
    change([](Store& s) { return s.put("box", "test-mark", "1"); });
    ASSERT_TRUE(Receive().ok());
    if (GetParam() == Before::kCopyRenamedIn) {
      std::filesystem::rename(copy, state);
    } else {
      std::filesystem::copy_file(copy, state, std::filesystem::copy_options::overwrite_existing);
    }
  }
  change([](Store& s) -> Error {
    Result<std::optional<PrekeyRecord>> r = prekeyIn(s, 1);
    if (!r.ok()) return r.error();
    return putPrekey(s, 7, **r);
  });

  Partial<std::optional<Received>> got = Receive();
  const RefusedError* r = As<RefusedError>(got.error);
  ASSERT_NE(r, nullptr) << got.error.message();
  EXPECT_NE(r->Reason.find("prekey 7, which is not at " + prekeyFile(*b.m, 7)), std::string::npos) << r->Reason;
}

INSTANTIATE_TEST_SUITE_P(Ways, PassAfterAnotherWriter,
                         ::testing::Values(Before::kNothing, Before::kCopyRenamedIn, Before::kCopyWrittenOver));

TEST_F(PassTest, AMailboxNotFoundIsMendedByARenewalAndASecondDrain) {
  Start();
  const std::string id = SendOne("after the server forgot B's prekey");
  testserver::Fault f;
  f.route = std::string(testserver::kRouteList);
  f.problem = "mailbox_not_found";
  f.count = 1;
  ASSERT_TRUE(server_->AddFault(std::move(f)).ok());

  Partial<std::optional<Received>> got = Receive();
  ASSERT_TRUE(got.ok()) << got.error.message();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_TRUE(got.value->Renewed.has_value()) << got.value->RenewErr.message();
  ASSERT_EQ(got.value->Delivered.size(), 1u);
  EXPECT_EQ(got.value->Delivered[0].ID, id);
}

TEST_F(PassTest, ADrainCutByItsTimeBoundIsNoFailure) {
  Start();
  ASSERT_FALSE(SendOne("left for the next pass").empty());
  b.m->drainTime = std::chrono::nanoseconds(1);

  Partial<std::optional<Received>> got = Receive();
  ASSERT_TRUE(got.ok()) << got.error.message();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_TRUE(got.value->More);
  EXPECT_TRUE(got.value->Delivered.empty());
  EXPECT_EQ(server_->Mailbox(b.m->Address()->String()).messages, 1u);
}

// A message signed under a certificate its sender revoked, learnt from
// the server's revocation record: refused as certificate_revoked after one
// lookup, a second message of the sender refused with none, each kept in
// refused/ with its record, acknowledged, and never seen.
TEST_F(PassTest, AMessageUnderARevokedCertificateIsRefused) {
  Start();
  const std::string first = SendOne("signed under certificate 1");
  const std::string second = SendOne("signed under it too");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(a.Locked([&] {
    protocol::Revocations r;
    r.Identity = json::Bytes(AsBytes(a.m->id->Document()));
    protocol::RevokedCertificates rc = *protocol::NewRevokedCertificates(*a.m->Address(), 1);
    r.RevokedCertificates = json::Bytes(AsBytes(rc.Statement()));
    r.RevokedCertificatesSignature = json::Bytes(AsBytes(*a.m->identity->RevokedCertificates(rc)));
    return call(*a.m, Context::Background(), "PUT", mailboxPath(*a.m, "/revocation"), Send::Record(r), nullptr,
                Into::None())
        .error;
  }).ok());
  server_->ClearLog();

  Partial<std::optional<Received>> got = Receive();
  ASSERT_TRUE(got.ok()) << got.error.message();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_TRUE(got.value->Delivered.empty());
  ASSERT_EQ(got.value->Refused.size(), 2u);
  for (const Refusal& r : got.value->Refused) {
    EXPECT_EQ(r.Code, kCertificateRevoked);
    // A signature under a revoked certificate proves nothing.
    EXPECT_FALSE(r.Findings.Signed);
    EXPECT_EQ(r.Findings.Rank, 0u);
    EXPECT_EQ(r.Findings.Identity, *a.m->Address());
  }
  EXPECT_EQ(Routed(testserver::kRouteRevocation), 1u);
  EXPECT_EQ(Routed(testserver::kRouteDelete), 2u);
  EXPECT_EQ(server_->Mailbox(b.m->Address()->String()).messages, 0u);
  std::vector<RefusedMalformedMessage> listed = RefusedMessages(Context::Background(), *b.m).value;
  ASSERT_EQ(listed.size(), 2u);
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(exists(b.m->Path({"refused", id + ".json"})));
    EXPECT_TRUE(b.Get("refused", id).has_value());
    EXPECT_FALSE(b.Get("seen", id).has_value());
    EXPECT_FALSE(exists(b.m->Path({"inbox", id + ".json"})));
  }
  for (const RefusedMalformedMessage& l : listed) EXPECT_EQ(l.Code, kCertificateRevoked);
}

// The acknowledgement is taken by the server and its answer lost: the
// message is landed and seen once, and the next pass finds nothing to take
// again.
TEST_F(PassTest, AnAcknowledgementWhoseAnswerIsLostLandsOnce) {
  Start();
  const std::string id = SendOne("acknowledged in the dark");
  ASSERT_FALSE(id.empty());
  testserver::Fault lost;
  lost.route = std::string(testserver::kRouteDelete);
  lost.action = "lose_answer";
  lost.count = 1;
  ASSERT_TRUE(server_->AddFault(std::move(lost)).ok());
  server_->ClearLog();

  Partial<std::optional<Received>> first = Receive();
  ASSERT_TRUE(first.value.has_value()) << first.error.message();
  EXPECT_EQ(server_->Mailbox(b.m->Address()->String()).messages, 0u);
  EXPECT_TRUE(exists(b.m->Path({"inbox", id + ".json"})));
  EXPECT_TRUE(b.Get("seen", id).has_value());

  server_->ClearLog();
  Partial<std::optional<Received>> second = Receive();
  ASSERT_TRUE(second.ok()) << second.error.message();
  ASSERT_TRUE(second.value.has_value());
  const size_t delivered = first.value->Delivered.size() + second.value->Delivered.size();
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(Routed(testserver::kRouteFetch), 0u);
  Result<std::vector<std::string>> inbox = matching(b.m->Path({"inbox"}) + "/*.json");
  ASSERT_TRUE(inbox.ok());
  EXPECT_EQ(inbox->size(), 1u);
}

// An owing pass owes each inbox delivery its callback: the records are
// numbered from 1 in the order of landing, the next pass goes on from the
// last, and each holds its message's id.
TEST_F(PassTest, AnOwingPassNumbersItsOwedRecords) {
  Start();
  const std::string first = SendOne("one");
  const std::string second = SendOne("two");
  auto owing = [&] {
    Partial<std::optional<Received>> got{std::nullopt, Error()};
    EXPECT_TRUE(b.Locked([&] {
      got = receive(*b.m, Context::Background(), true);
      return Error();
    }).ok());
    EXPECT_TRUE(got.ok()) << got.error.message();
    return got.value.value_or(Received{});
  };
  Received r = owing();
  ASSERT_EQ(r.Delivered.size(), 2u);
  const std::string third = SendOne("three");
  Received again = owing();
  ASSERT_EQ(again.Delivered.size(), 1u);
  const Delivery* order[] = {&r.Delivered[0], &r.Delivered[1], &again.Delivered[0]};
  const std::string ids[] = {first, second, third};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(order[i]->ID, ids[i]);
    EXPECT_EQ(order[i]->owed, serialKey(i + 1));
    EXPECT_EQ(b.Get(kOwedBucket, serialKey(i + 1)), ids[i]);
  }
  // A pass that is not owing writes none.
  SendOne("four");
  Partial<std::optional<Received>> plain = Receive();
  ASSERT_TRUE(plain.value.has_value());
  ASSERT_EQ(plain.value->Delivered.size(), 1u);
  EXPECT_TRUE(plain.value->Delivered[0].owed.empty());
  EXPECT_FALSE(b.Get(kOwedBucket, serialKey(4)).has_value());
}

// The renewal that would mend a refused drain fails: in a way a wait may
// mend (the pass's error is then RenewalOwed), in a way it does not (the
// drain's error as it is), or it is taken and the drain after it is
// refused again.  The message stays on the server, and the failure is held
// so that the next pass does not renew at once.
struct FailedMend {
  const char* what;
  uint64_t lists;      // list answers refused as mailbox_not_found
  std::string prekey;  // the problem of the renewal's PUT; "" taken
  bool owed, renewed;
};

class MendFails : public PassTest, public ::testing::WithParamInterface<FailedMend> {};

TEST_P(MendFails, AndTheMessageStays) {
  const FailedMend& c = GetParam();
  Start();
  ASSERT_FALSE(SendOne("waits for a mended prekey").empty());
  testserver::Fault list;
  list.route = std::string(testserver::kRouteList);
  list.problem = "mailbox_not_found";
  list.count = c.lists;
  ASSERT_TRUE(server_->AddFault(std::move(list)).ok());
  if (!c.prekey.empty()) {
    testserver::Fault put;
    put.route = std::string(testserver::kRoutePrekey);
    put.problem = c.prekey;
    put.count = 10;
    ASSERT_TRUE(server_->AddFault(std::move(put)).ok());
  }

  Partial<std::optional<Received>> got = Receive();
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.value.has_value()) << got.error.message();
  const APIError* api = As<APIError>(got.error);
  ASSERT_NE(api, nullptr) << got.error.message();
  EXPECT_EQ(api->Problem.Code.str(), "mailbox_not_found");
  EXPECT_EQ(As<RenewalOwed>(got.error) != nullptr, c.owed) << got.error.message();
  EXPECT_EQ(Transient(got.error), c.owed) << got.error.message();
  EXPECT_EQ(got.value->Renewed.has_value(), c.renewed);
  EXPECT_EQ(got.value->RenewErr.ok(), c.renewed) << got.value->RenewErr.message();
  if (!c.renewed) {
    EXPECT_EQ(Transient(got.value->RenewErr), c.owed) << got.value->RenewErr.message();
  }
  EXPECT_TRUE(got.value->Delivered.empty());
  EXPECT_EQ(server_->Mailbox(b.m->Address()->String()).messages, 1u);
  Error held;
  ASSERT_TRUE(b.Locked([&] {
    held = heldFailure(*b.m);
    return Error();
  }).ok());
  EXPECT_FALSE(held.ok());
}

INSTANTIATE_TEST_SUITE_P(PassTest, MendFails,
                         ::testing::Values(FailedMend{"unavailable", 1, "unavailable", true, false},
                                           FailedMend{"refused", 1, "invalid_key", false, false},
                                           FailedMend{"refused again after it", 2, "", false, true}),
                         [](const ::testing::TestParamInfo<FailedMend>& i) {
                           std::string name = i.param.what;
                           for (char& ch : name) ch = ch == ' ' ? '_' : ch;
                           return name;
                         });

TEST(RenewalOwedTest, IsTransientAndKeepsItsCause) {
  const Error cause = refuseRenews("sealed to a prekey this mailbox no longer has");
  const Error owed = MakeError<RenewalOwed>(cause);
  EXPECT_TRUE(Transient(owed));
  EXPECT_FALSE(Transient(cause));
  EXPECT_TRUE(Is(owed, cause));
  EXPECT_TRUE(renewalMends(owed));
}

}  // namespace
}  // namespace nevrik::client
