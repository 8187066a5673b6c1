// Revoking earlier certificates and renewing above them, against the test
// server on the mailbox's own clock.
#include "client/remedy.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/prekeys.h"
#include "client/rekey.h"
#include "client/revocation.h"
#include "keys_testing.h"
#include "protocol/revocation.h"

namespace nevrik::client {
namespace {

using testing::ServedMailbox;
namespace ts = testserver;

// The first serial a renewal may take at the mailbox's clock.
uint64_t Now(ServedMailbox& s) { return static_cast<uint64_t>(UnixSeconds(s.clock->Now())); }

// The own revocation record of the parts asked for, signed by the
// mailbox's identity.
protocol::Revocations Record(ServedMailbox& s, bool address, uint64_t through) {
  Mailbox& m = s.m();
  protocol::Revocations r;
  r.Identity = json::Bytes(AsBytes(m.id->Document()));
  if (address) r.RevocationSignature = json::Bytes(AsBytes(*m.identity->Revocation(*m.Address())));
  if (through != 0) {
    protocol::RevokedCertificates rc = *protocol::NewRevokedCertificates(*m.Address(), through);
    r.RevokedCertificates = json::Bytes(AsBytes(rc.Statement()));
    r.RevokedCertificatesSignature = json::Bytes(AsBytes(*m.identity->RevokedCertificates(rc)));
  }
  return r;
}

// That record put straight to the server: nothing of it is kept here.
void Put(ServedMailbox& s, bool address, uint64_t through) {
  Mailbox& m = s.m();
  protocol::Revocations r = Record(s, address, through);
  Error e = s.k->Locked([&] { return publishRecord(m, Context::Background(), r, *m.Address()); });
  ASSERT_TRUE(e.ok()) << e.message();
  s.server.ClearLog();
}

// A mailbox published under a working key's certificate, every request
// from here counted.
struct Certified : ServedMailbox {
  Certified() : ServedMailbox(true) { m().met->markRead(); }
  ts::MailboxState state() { return server.Mailbox(m().Address()->String()); }
  uint64_t kept() {
    uint64_t through = 0;
    Error e = k->Locked([&]() -> Error {
      Result<std::optional<protocol::RevokedCertificates>> r = revokedCerts(m(), *m().Address());
      if (!r.ok()) return r.error();
      if (*r) through = (*r)->Through;
      return {};
    });
    EXPECT_TRUE(e.ok()) << e.message();
    return through;
  }
  size_t count(std::string_view route) {
    size_t n = 0;
    for (const ts::LogEntry& l : server.Log()) n += l.route == route;
    return n;
  }
};

// An answer of the problem alone: the server does nothing of the request.
ts::Fault Unhandled(std::string_view route, std::string problem) {
  ts::Fault f;
  f.route = std::string(route);
  f.action = "unhandled";
  f.problem = std::move(problem);
  return f;
}

Partial<std::optional<Remedy>> Remediate(ServedMailbox& s) { return RenewAndRevoke(s.m(), Context::Background()); }

TEST(Remedy, RevokesEveryEarlierCertificateAndRenewsAtBelow) {
  Certified s;
  const uint64_t b = Now(s);
  Partial<std::optional<Remedy>> r = Remediate(s);
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value);
  const Remedy& remedy = *r.value;
  EXPECT_EQ(remedy.Below, b);
  ASSERT_TRUE(remedy.Revoked);
  EXPECT_EQ(remedy.Revoked->Through, b - 1);
  ASSERT_TRUE(remedy.Prekey);
  EXPECT_EQ(remedy.Prekey->Serial, b);
  EXPECT_EQ(remedy.Prekey->Rank, b);  // under a certificate of serial Below
  EXPECT_TRUE(remedy.NotRenewed.ok() && remedy.NotRevoked.ok() && remedy.Unread.ok());
  EXPECT_EQ(s.state().revoked_through, b - 1);
  EXPECT_EQ(s.state().prekey_serial, b);
  EXPECT_EQ(s.state().prekey_rank, b);
  EXPECT_EQ(s.kept(), b - 1);
  EXPECT_EQ(s.count(ts::kRoutePutRevocation), 1u);
  EXPECT_EQ(s.count(ts::kRoutePrekey), 1u);
}

TEST(Remedy, RefusedBeforeAnythingIsWritten) {
  {
    SCOPED_TRACE("an identity-signed mailbox, with no request");
    ServedMailbox s(false);
    s.m().met->markRead();
    Partial<std::optional<Remedy>> r = Remediate(s);
    EXPECT_FALSE(r.value);
    const RefusedError* refused = As<RefusedError>(r.error);
    ASSERT_NE(refused, nullptr) << r.error.message();
    EXPECT_TRUE(refused->Reason.starts_with("this mailbox's identity signs, and it has no certificate to revoke"));
    EXPECT_TRUE(s.targets().empty());
    // Nothing below 2 to revoke: no request either.
    Error below2 = s.k->Locked([&]() -> Error {
      Partial<std::optional<protocol::RevokedCertificates>> none = revokeBelow(s.m(), Context::Background(), 1);
      if (!none.ok()) return none.error;
      return none.value ? Error::New("a revocation was made") : Error();
    });
    EXPECT_TRUE(below2.ok()) << below2.message();
    EXPECT_TRUE(s.targets().empty());
  }
  {
    SCOPED_TRACE("the own address revoked: the error, no remedy");
    Certified s;
    Put(s, true, 0);
    Partial<std::optional<Remedy>> r = Remediate(s);
    EXPECT_FALSE(r.value);
    ASSERT_NE(As<RevokedError>(r.error), nullptr) << r.error.message();
    EXPECT_TRUE(As<RevokedError>(r.error)->Own);
    EXPECT_EQ(s.count(ts::kRoutePrekey), 0u);
  }
}

TEST(Remedy, AHigherRevocationOnTheServer) {
  {
    // It reaches the server while the server's gate holds this mailbox's
    // own revocation, which the server then answers serial_too_low.
    SCOPED_TRACE("one that verifies: taken, and Below moves above it");
    Certified s;
    const uint64_t t = Now(s) + 100;
    const protocol::Revocations higher = Record(s, false, t);
    // Another mailbox puts it, on its own lock and connections.
    testing::KeyedMailbox other(s.server.http_url(), s.clock);
    ts::Fault held;
    held.route = std::string(ts::kRoutePutRevocation);
    held.action = "hold";
    held.hold = "revocation";
    s.fault(held);
    std::future<Partial<std::optional<Remedy>>> running =
        std::async(std::launch::async, [&] { return Remediate(s); });
    const bool wasHeld = s.server.WaitHeld("revocation");
    if (wasHeld) {
      Error put = other.Locked([&] { return publishRecord(*other.m, Context::Background(), higher, *s.m().Address()); });
      EXPECT_TRUE(put.ok()) << put.message();
    }
    s.server.Release("revocation");
    Partial<std::optional<Remedy>> r = running.get();
    ASSERT_TRUE(wasHeld);

    // The held PUT came first and was answered serial_too_low; the other's was taken.
    std::vector<std::string> puts;
    for (const ts::LogEntry& l : s.server.Log())
      if (l.route == ts::kRoutePutRevocation) puts.push_back(std::to_string(l.status) + " " + l.problem);
    EXPECT_EQ(puts, (std::vector<std::string>{"409 serial_too_low", "200 "}));
    ASSERT_TRUE(r.ok()) << r.error.message();
    ASSERT_TRUE(r.value);
    ASSERT_TRUE(r.value->Revoked && r.value->Prekey)
        << r.value->NotRenewed.message() << " / " << r.value->NotRevoked.message();
    EXPECT_EQ(r.value->Revoked->Statement(), AsText(higher.RevokedCertificates.span()));
    EXPECT_EQ(r.value->Revoked->Through, t);
    EXPECT_EQ(r.value->Below, t + 1);
    EXPECT_EQ(r.value->Prekey->Serial, t + 1);
    EXPECT_EQ(r.value->Prekey->Rank, t + 1);
    EXPECT_EQ(s.state().revoked_through, t);
    EXPECT_EQ(s.state().prekey_serial, t + 1);
    EXPECT_EQ(s.state().prekey_rank, t + 1);
    EXPECT_EQ(s.kept(), t);
  }
  {
    SCOPED_TRACE("none shown that verifies: nothing renewed");
    Certified s;
    s.fault(Unhandled(ts::kRoutePutRevocation, "serial_too_low"));
    Partial<std::optional<Remedy>> r = Remediate(s);
    EXPECT_TRUE(r.ok()) << r.error.message();
    ASSERT_TRUE(r.value);
    EXPECT_FALSE(r.value->Revoked);
    EXPECT_FALSE(r.value->Prekey);
    EXPECT_EQ(code(r.value->NotRevoked), "serial_too_low") << r.value->NotRevoked.message();
    const RefusedError* refused = As<RefusedError>(r.value->NotRenewed);
    ASSERT_NE(refused, nullptr) << r.value->NotRenewed.message();
    EXPECT_NE(refused->Reason.find("nevrik revocation ask " + s.m().Address()->String()), std::string::npos);
    EXPECT_EQ(s.count(ts::kRoutePrekey), 0u);
    EXPECT_EQ(s.kept(), 0u);
  }
}

TEST(Remedy, ABegunSerialIsPassedOver) {
  Certified s;
  const uint64_t begun = Now(s) + 50;
  ASSERT_TRUE(s.k->Locked([&] { return begin(s.m(), begun); }).ok());
  Partial<std::optional<Remedy>> r = Remediate(s);
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value && r.value->Prekey && r.value->Revoked);
  EXPECT_EQ(r.value->Below, begun + 1);
  EXPECT_EQ(r.value->Revoked->Through, begun);
  EXPECT_EQ(s.state().prekey_serial, begun + 1);
}

TEST(Remedy, ARenewalFailingAfterTheRevocationIsRunAgain) {
  Certified s;
  const uint64_t b = Now(s);
  s.fault(Unhandled(ts::kRoutePrekey, "unavailable"));
  Partial<std::optional<Remedy>> first = Remediate(s);
  EXPECT_TRUE(first.ok()) << first.error.message();
  ASSERT_TRUE(first.value);
  ASSERT_TRUE(first.value->Revoked);
  EXPECT_EQ(first.value->Revoked->Through, b - 1);
  EXPECT_FALSE(first.value->Prekey);
  EXPECT_EQ(code(first.value->NotRenewed), "unavailable");
  EXPECT_EQ(s.state().prekey_serial, 5u);
  EXPECT_EQ(s.kept(), b - 1);

  Partial<std::optional<Remedy>> second = Remediate(s);
  ASSERT_TRUE(second.ok()) << second.error.message();
  ASSERT_TRUE(second.value && second.value->Prekey);
  EXPECT_GT(second.value->Below, b);
  EXPECT_EQ(s.state().prekey_serial, second.value->Below);
  EXPECT_EQ(s.state().revoked_through, second.value->Below - 1);
}

// The words after a failed renewal say that prekey renew sends the new
// prekey again: it does, under the certificate made for it, and nothing
// is made above it.
TEST(Remedy, PrekeyRenewSendsAgainWhatTheRemedyMade) {
  Certified s;
  const uint64_t b = Now(s);
  s.fault(Unhandled(ts::kRoutePrekey, "unavailable"));
  Partial<std::optional<Remedy>> first = Remediate(s);
  ASSERT_TRUE(first.value && !first.value->Prekey) << first.error.message();
  ASSERT_EQ(first.value->Below, b);
  s.clock->Advance(std::chrono::minutes(1));

  Partial<std::optional<protocol::Prekey>> renewed = Rekey(s.m(), Context::Background());
  ASSERT_TRUE(renewed.ok()) << renewed.error.message();
  ASSERT_TRUE(renewed.value);
  EXPECT_EQ(renewed.value->Serial, b);
  EXPECT_EQ(s.state().prekey_serial, b);
  EXPECT_EQ(s.state().prekey_rank, b);
}

// The remedy of the mailbox of ReopenArgs, as Certified has it.
NEVRIK_CHILD_ROLE("remedy.renew_and_revoke", args) {
  testing::Reopened r(args);
  r.m->met->markRead();
  return RenewAndRevoke(*r.m, Context::Background()).ok() ? 0 : 1;
}

// Killed while the server holds the revocation's answer, then run again:
// one revocation, one prekey, nothing doubled.
TEST(Remedy, KilledWhileTheServerHoldsTheRevocation) {
  Certified s;
  const uint64_t b = Now(s);
  ts::Fault held;
  held.route = std::string(ts::kRoutePutRevocation);
  held.action = "hold";
  held.hold = "revocation";
  s.fault(held);
  // This process on connections of its own, none of them the child's.
  auto reconnect = [&] {
    s.m().transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
  };
  nevrik::testing::ChildProcess child =
      nevrik::testing::StartRole("remedy.renew_and_revoke", testing::ReopenArgs(*s.k, s.server.http_url()));
  ASSERT_TRUE(s.server.WaitHeld("revocation", nevrik::testing::Bound()));  // the child's start-up too
  child.Signal(SIGKILL);
  EXPECT_EQ(child.Wait("the remedy killed while held"), 128 + SIGKILL);
  s.server.Release("revocation");
  reconnect();
  EXPECT_EQ(s.kept(), 0u);  // kept only once the server took it

  Partial<std::optional<Remedy>> r = Remediate(s);
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value);
  ASSERT_TRUE(r.value->Prekey && r.value->Revoked)
      << r.value->NotRenewed.message() << " / " << r.value->NotRevoked.message();
  EXPECT_EQ(r.value->Below, b);
  EXPECT_EQ(r.value->Revoked->Through, b - 1);
  EXPECT_EQ(s.kept(), b - 1);
  EXPECT_EQ(s.state().revoked_through, b - 1);
  EXPECT_EQ(s.state().prekey_serial, b);
  EXPECT_EQ(s.count(ts::kRoutePrekey), 1u);
}

}  // namespace
}  // namespace nevrik::client
