// Peers and the account against the test server: A resolves B, whose
// record it pins; a kept position refuses a rollback; A joins and leaves
// an account.
#include "client/peer.h"

#include <gtest/gtest.h>

#include "client/account.h"
#include "client/api.h"
#include "client/errors.h"
#include "client/revocation.h"
#include "client/send.h"
#include "client/store.h"
#include "protocol/revokedcerts.h"
#include "server/server.h"
#include "served_testing.h"

namespace nevrik::client {
namespace {

using protocol::Address;
using testing::KeyedMailbox;

// A is the one who looks up and B the peer looked up. What A keeps of B is one raw record in A's
// kPeersBucket under B's address, which the helpers read and write around the client code, so a
// test can plant a state and then compare it byte for byte. Each test begins with both mailboxes
// registered at serial 1, signed by their identities and not under a certificate, and with nothing
// yet resolved.
class PeerTest : public testing::TwoMailboxes {
 protected:
  void SetUp() override {
    ResetPair();
    ASSERT_TRUE(a.Publish(1, false).ok());
    ASSERT_TRUE(a.Register(1).ok());
    ASSERT_TRUE(b.Publish(1, false).ok());
    ASSERT_TRUE(b.Register(1).ok());
    // The registrations are dropped from the log here, so the request counts in the tests cover
    // only what the test itself did.
    server_->ClearLog();
  }

  Address B() { return b.m->id->Address(); }

  Result<resolvedPrekey> Resolve() {
    // Starts as an error so that a body that never ran can't pass for a resolved prekey. A failure
    // of resolve travels in out, while e carries only a failure around it, such as the lock's.
    Result<resolvedPrekey> out = Error::New("not run");
    Error e = a.Locked([&]() -> Error {
      out = resolve(*a.m, Context::Background(), nullptr, B());
      return {};
    });
    if (!e.ok()) return e;
    return out;
  }

  // Nullopt when A keeps nothing of B. A record that doesn't read as B's also gives nullopt, but
  // fails the test first.
  std::optional<PeerRecord> Kept() {
    std::optional<std::string> raw = a.Get(kPeersBucket, B().String());
    if (!raw) return std::nullopt;
    Result<PeerRecord> r = readPeer(*raw, B());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::optional<PeerRecord>(*r) : std::nullopt;
  }

  // The value goes in as raw text with no check, which lets a test plant records that readPeer
  // refuses.
  void Put(std::string_view key, std::string_view value) {
    Error e = a.Locked([&] { return a.m->update([&](Store& s) { return s.put(kPeersBucket, key, value); }); });
    ASSERT_TRUE(e.ok()) << e.message();
  }

  void Keep(PeerRecord r) { Put(B().String(), json::Marshal(r)); }

  // A record with an identity and no position: serial and rank stay 0 and there is no prekey. This
  // is also exactly what pin writes at first contact.
  PeerRecord Of(const KeyedMailbox& k) {
    PeerRecord r;
    r.Identity = json::Bytes(AsBytes(k.m->id->Document()));
    return r;
  }

 public:
  // Public because Requests is a free function and can't reach the fixture's server_ itself.
  static testserver::Server* server() { return server_; }
};

bool Refused(const Error& e) { return As<RefusedError>(e) != nullptr; }
// The refusal's reason; "" for any other error.
std::string Reason(const Error& e) {
  const RefusedError* r = As<RefusedError>(e);
  return r == nullptr ? "" : r->Reason;
}

TEST_F(PeerTest, FirstContactPinsTheServedStatement) {
  ASSERT_FALSE(Kept());
  Result<resolvedPrekey> r = Resolve();
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::optional<PeerRecord> kept = Kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(AsText(kept->Identity.span()), b.m->id->Document());
  EXPECT_EQ(kept->Serial, 1u);
  EXPECT_EQ(kept->Rank, 0u);
  // The pin holds the very statement text that resolve returned, not a re-encoding of it.
  EXPECT_EQ(AsText(kept->Prekey.span()), r->statement);
  EXPECT_FALSE(kept->PrekeySignature.span().empty());

  // A renewal under a certificate rises above the pin and moves it; the
  // same position again is taken.
  ASSERT_TRUE(b.Publish(4, true).ok());
  ASSERT_TRUE(b.Register(4, true).ok());
  ASSERT_TRUE(Resolve().ok());
  // The second lookup meets a pin equal to what is served, rank 4 and serial 4. Were equality
  // refused, a peer could be resolved only once per renewal.
  ASSERT_TRUE(Resolve().ok());
  kept = Kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Rank, 4u);
  EXPECT_EQ(kept->Serial, 4u);
}

TEST_F(PeerTest, AStatementBelowThePinIsRefusedAndThePinKept) {
  PeerRecord high = Of(b);
  // Only the serial is raised. The rank stays 0, equal to that of the served statement, so the
  // serials decide: 1 is below 900.
  high.Serial = 900;
  Keep(high);
  const std::optional<std::string> before = a.Get(kPeersBucket, B().String());
  Result<resolvedPrekey> r = Resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Reason(r.error()), "rollback: " + B().String() + "'s prekey serial 1 is below 900, already seen");
  EXPECT_EQ(a.Get(kPeersBucket, B().String()), before);
}

TEST_F(PeerTest, AStatementMustRunAndEndWithinWhatAServerTakes) {
  // 694800 seconds is 8 days (691200) and an hour (3600), so the statement is exactly as long as
  // the limit allows.
  ASSERT_TRUE(b.Publish(2, false, std::chrono::hours(24 * 30), std::chrono::seconds(694800)).ok());
  ASSERT_TRUE(b.Register(2, true).ok());
  const Time made = clock_->Now();
  const std::string w = B().String();
  struct Case {
    // One second before the making, the end lies 694801 seconds ahead, one too many. At the making
    // it is 694800 and taken. At 694800 seconds after it, the clock stands on the end itself,
    // which already counts as expired.
    Duration at;  // A's clock, from the statement's making
    std::string words;
  } cases[] = {
      {-std::chrono::seconds(1), w + "'s prekey ends further ahead than any server takes, 8 days and an hour"},
      {Duration::zero(), ""},
      {std::chrono::seconds(694800), w + "'s prekey has expired: its owner must publish a new one"},
  };
  for (const Case& c : cases) {
    clock_->Set(made + c.at);
    Result<resolvedPrekey> r = Resolve();
    if (c.words.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      EXPECT_EQ(r.ok() ? "" : Reason(r.error()), c.words);
    }
  }
}

TEST_F(PeerTest, AStatementUnderARevokedCertificateIsRefused) {
  ASSERT_TRUE(b.Publish(4, true).ok());
  ASSERT_TRUE(b.Register(4, true).ok());
  std::string statement, signature;
  ASSERT_TRUE(b.Locked([&]() -> Error {
                 protocol::RevokedCertificates rc = *protocol::NewRevokedCertificates(B(), 4);
                 statement = rc.Statement();
                 Result<std::string> sig = b.m->identity->RevokedCertificates(rc);
                 if (!sig.ok()) return sig.error();
                 signature = *sig;
                 return {};
               }).ok());
  // B signs the list under its own lock, and A is handed it directly without the server. It names
  // certificate 4, the one the prekey just registered is signed under.
  ASSERT_TRUE(a.Locked([&] { return keepRevokedCerts(*a.m, b.m->id->Document(), statement, signature, B()); }).ok());
  // Read after keepRevokedCerts, so the comparison below shows only what the refused lookup did to
  // the record.
  const std::optional<std::string> before = a.Get(kPeersBucket, B().String());
  Result<resolvedPrekey> r = Resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Reason(r.error()), B().String() +
                                   "'s prekey is signed under a certificate its identity has revoked: its owner must "
                                   "publish a new one");
  EXPECT_EQ(a.Get(kPeersBucket, B().String()), before);
}

// The rank is compared first and the serial only between equal ranks. Against a pin of 3/900,
// 2/5000 is refused despite its higher serial and 4/10 is taken despite its lower one. Rank 0
// means signed by the identity itself, and gets its own wording.
TEST(Rollback, AgainstAPinnedPosition) {
  const Address x = protocol::AddressOf(AsBytes(std::string_view("x")));
  const std::string w = x.String();
  struct Case {
    uint64_t rank, serial;
    std::string words;  // "" when taken
  } cases[] = {
      {3, 899, "rollback: " + w + "'s prekey serial 899 is below 900, already seen"},
      {2, 5000, "rollback: " + w + "'s prekey is under certificate 2, below certificate 3, already seen"},
      {0, 5000, "rollback: " + w + "'s prekey is signed by its identity, below certificate 3, already seen"},
      {4, 10, ""},
      {3, 900, ""},
      {3, 901, ""},
  };
  for (const Case& c : cases) {
    Error e = rollbackRefusal(x, 3, 900, c.rank, c.serial);
    if (c.words.empty()) {
      EXPECT_TRUE(e.ok()) << c.rank << "/" << c.serial << ": " << e.message();
    } else {
      EXPECT_EQ(Reason(e), c.words) << c.rank << "/" << c.serial;
    }
  }
}

// Without a pin the served document must be there and hash to the address asked for; A's document
// is well formed but hashes to A's address. Once B is pinned, the served text no longer matters,
// be it empty, another's or unreadable.
TEST_F(PeerTest, ThePinnedIdentityWinsOverTheServedOne) {
  const std::string w = B().String();
  struct Case {
    std::string served;
    std::string words;
  } unpinned[] = {
      {"", "the server has no identity for " + w},
      {a.m->id->Document(), "the identity for " + w + " does not hash to it"},
  };
  Error e = a.Locked([&]() -> Error {
    for (const Case& c : unpinned) {
      Result<protocol::Identity> id = identityOf(*a.m, c.served, B());
      EXPECT_FALSE(id.ok());
      if (!id.ok()) {
        EXPECT_EQ(Reason(id.error()), c.words);
      }
    }
    Result<protocol::Identity> served = identityOf(*a.m, b.m->id->Document(), B());
    EXPECT_TRUE(served.ok());
    return {};
  });
  ASSERT_TRUE(e.ok()) << e.message();

  Keep(Of(b));
  e = a.Locked([&]() -> Error {
    for (const std::string& served : {std::string(), a.m->id->Document(), std::string("junk")}) {
      Result<protocol::Identity> id = identityOf(*a.m, served, B());
      EXPECT_TRUE(id.ok() && id->Document() == b.m->id->Document()) << served;
    }
    return {};
  });
  ASSERT_TRUE(e.ok()) << e.message();
}

TEST_F(PeerTest, AKeptRecordNotOfItsAddressFailsEveryLookupUntouched) {
  // In turn: another mailbox's identity under B's address, JSON cut short, and a record with no
  // identity.
  for (std::string bad : {json::Marshal(Of(a)), std::string("{"), std::string(R"({"serial":1})")}) {
    Put(B().String(), bad);
    Result<resolvedPrekey> r = Resolve();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("what the mailbox's state file keeps of " + B().String() +
                                       " is not a peer's record"),
              std::string::npos)
        << r.error().message();
    // pin must fail too and not write a new record over the bad one, since a new record would hold
    // no position to refuse a rollback by.
    Error e = a.Locked([&] { return pin(*a.m, *b.m->id); });
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(a.Get(kPeersBucket, B().String()), bad);
  }
}

TEST_F(PeerTest, PinMakesARecordOnceAndKeepsAPosition) {
  ASSERT_TRUE(a.Locked([&] { return pin(*a.m, *b.m->id); }).ok());
  std::optional<PeerRecord> kept = Kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::Marshal(*kept), json::Marshal(Of(b)));

  ASSERT_TRUE(Resolve().ok());
  const std::optional<std::string> resolved = a.Get(kPeersBucket, B().String());
  // The record now holds serial 1 and the prekey. Had pin written it anew, the serial would fall
  // back to 0 and the rollback check would have nothing to compare with.
  ASSERT_TRUE(a.Locked([&] { return pin(*a.m, *b.m->id); }).ok());
  EXPECT_EQ(a.Get(kPeersBucket, B().String()), resolved);
  EXPECT_TRUE(server_->Log().size() == 1u);  // only the resolve's GET
}

// ---- The account. ----

crypto::SecretBuffer Key(std::string_view k) { return crypto::SecretBuffer(AsBytes(k)); }

// Counts since the log was last cleared, which in these tests is at the end of SetUp.
size_t Requests(std::string_view route) {
  size_t n = 0;
  for (const testserver::LogEntry& e : PeerTest::server()->Log()) n += e.route == route ? 1u : 0u;
  return n;
}

TEST_F(PeerTest, JoinAndLeaveAnAccount) {
  server_->AddAdoptKey("adk1_secretpart", "acme-2");
  Result<std::string> name = Adopt(*a.m, Context::Background(), Key("adk1_secretpart"));
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "acme-2");
  EXPECT_EQ(server_->Mailbox(a.m->id->Address().String()).account, "acme-2");
  EXPECT_EQ(Requests(testserver::kRouteAdopt), 1u);

  ASSERT_TRUE(Leave(*a.m, Context::Background()).ok());
  EXPECT_EQ(server_->Mailbox(a.m->id->Address().String()).account, "");
  EXPECT_EQ(Requests(testserver::kRouteLeave), 1u);
}

// The first adopt request is answered with invalid_pass and the second goes through, so Adopt
// succeeds with two requests on the route.
TEST_F(PeerTest, ARefusedPassIsRetriedOnceWithANewOne) {
  server_->AddAdoptKey("adk1_kk", "acme");
  testserver::Fault f;
  f.route = std::string(testserver::kRouteAdopt);
  f.problem = "invalid_pass";
  ASSERT_TRUE(server_->AddFault(f).ok());
  Result<std::string> name = Adopt(*a.m, Context::Background(), Key("adk1_kk"));
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(Requests(testserver::kRouteAdopt), 2u);
}

// The length runs from 1 to 32: 32 letters are taken and 33 are not. Capitals, spaces and a
// trailing newline are refused, digits and hyphens are taken.
TEST_F(PeerTest, AnAccountNameMustBeTheProtocols) {
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {
      {"a", true}, {std::string(32, 'z'), true}, {"0-9-a", true},
      {"Acme", false}, {"", false}, {std::string(33, 'a'), false}, {"acme\n", false}, {"ac me", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAccountName(c.name), c.taken) << c.name;
  }
  // The test server does hand out this name, so it is the client that turns the answer down, with
  // a RefusedError and not an API error.
  server_->AddAdoptKey("adk1_cap", "Acme");
  Result<std::string> name = Adopt(*a.m, Context::Background(), Key("adk1_cap"));
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(Refused(name.error()));
}

TEST_F(PeerTest, ARefusedAdoptKeyIsNotInTheError) {
  const std::string key = "adk1_Zq3secretSECRET";
  // The key was never added to the server, hence the invalid_adopt_key answer.
  Result<std::string> name = Adopt(*a.m, Context::Background(), Key(key));
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(code(name.error()), "invalid_adopt_key");
  const std::string words = name.error().message();
  // Looks for every run of six characters of the key, from "adk1_Z" to "SECRET", so a key that is
  // shortened or partly masked is caught as well. The five-character prefix "adk1_" alone may
  // appear, but the plain word "secret" may not, being a run of this key.
  for (size_t i = 0; i + 6 <= key.size(); ++i) EXPECT_EQ(words.find(key.substr(i, 6)), std::string::npos) << words;
}

}  // namespace
}  // namespace nevrik::client
