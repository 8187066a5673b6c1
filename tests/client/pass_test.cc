// The whole receive pass end to end against the test server: A sends to B,
// B's pass lands the message, records it and acknowledges it; a renewal
// that is due comes before the drain; a lost prekey file stops the pass
// before any server call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "client/errors.h"
#include "client/files.h"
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
#include "http/curl.h"
#include "keys_testing.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using testing::KeyedMailbox;

class PassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testserver::Options o;
    o.clock = clock_ = std::make_shared<FakeClock>(testing::KeysEpoch());
    server_ = new testserver::Server(o);
    ASSERT_TRUE(server_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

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
    server_->ResetState();
    server_->ClearFaults();
    clock_->Set(testing::KeysEpoch());
    for (KeyedMailbox* k : {&a, &b}) {
      k->clock = clock_;
      k->Reopen(server_->http_url());
      k->m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
    }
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

  static testserver::Server* server_;
  static std::shared_ptr<FakeClock> clock_;
  KeyedMailbox a, b;
  std::string msgID;
};
testserver::Server* PassTest::server_ = nullptr;
std::shared_ptr<FakeClock> PassTest::clock_;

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
