// The prekey and cert commands: the program against the test server.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "age/hybrid.h"
#include "box_testing.h"
#include "client/remedy.h"
#include "client/revocation.h"
#include "base/syserror.h"
#include "client/sign/identity.h"
#include "cmd/nevrik/commands.h"
#include "json/record.h"
#include "protocol/api.h"
#include "protocol/prekey.h"

namespace nevrik::cmd {
namespace {

using namespace std::chrono_literals;
namespace e2e = testing::e2e;

// The report of one revoke-earlier, over remedies as the library gives
// them: the lines of each half that succeeded, then the failure.
TEST(Remedied, EachHalfThenTheFailure) {
  const protocol::Address own = protocol::AddressOf(AsBytes("own"));
  protocol::Prekey prekey;
  prekey.Serial = 1772366400;
  prekey.NotAfter = Time(std::chrono::seconds(1772366400 + 691200));
  const protocol::RevokedCertificates revoked{own, 1772366399};
  const Error a = Error::New("a"), b = Error::New("b"), late = Error::New("late");
  const Error ownRevoked = client::revokedError(own, true);
  const Error peerRevoked = client::revokedError(protocol::AddressOf(AsBytes("peer")), false);
  auto remedy = [&](bool renewed, Error notRenewed, bool wasRevoked, Error notRevoked, Error unread = {}) {
    client::Remedy r;
    r.Below = 1772366400;
    if (renewed) r.Prekey = prekey;
    r.NotRenewed = std::move(notRenewed);
    if (wasRevoked) r.Revoked = revoked;
    r.NotRevoked = std::move(notRevoked);
    r.Unread = std::move(unread);
    return r;
  };
  const std::string sentence =
      "Every certificate before 1772366400 is revoked, the one this mailbox was using among them, so it sends no "
      "messages, and its server takes none for it, until the new prekey is taken: nevrik prekey renew sends it "
      "again, and so does nevrik recv, or, where the server took it after all, they renew above it";
  struct Case {
    std::string name;
    std::optional<client::Remedy> remedy;
    Error err;
    std::vector<std::string> types;  // of the lines printed
    std::string words;               // "" for no error
    std::vector<Error> found;        // in the error's chain
  };
  const Case cases[] = {
      {"refused", std::nullopt, a, {}, "no new prekey, and nothing is revoked: a", {a}},
      {"the address revoked", std::nullopt, peerRevoked, {}, peerRevoked.message(), {peerRevoked}},
      {"this address revoked in the renewal", remedy(true, ownRevoked, true, {}), {}, {}, ownRevoked.message(),
       {ownRevoked}},
      {"both halves, the record unread", remedy(true, {}, true, {}, a), {},
       {"lookup_failed", "prekey", "certificates_revoked"}, "", {}},
      {"neither half", remedy(false, a, false, b), {}, {},
       "the new prekey is NOT published: a, and nothing is revoked: b. nevrik cert revoke-earlier tries both again",
       {a}},
      {"revoked, not renewed", remedy(false, a, true, {}), {}, {"certificates_revoked"},
       "the new prekey is NOT published: a. " + sentence, {a}},
      {"renewed, not revoked", remedy(true, {}, false, b), {}, {"prekey"},
       "the new prekey is published, and the earlier certificates are NOT revoked: b. nevrik cert revoke-earlier "
       "revokes them",
       {b}},
      {"nothing to revoke", remedy(true, {}, false, {}), {}, {"prekey", "no_earlier_certificate"}, "", {}},
      {"nothing to revoke, and a failure after", remedy(true, {}, false, {}), late, {"prekey"}, "late", {late}},
      {"the own failure, then the call's", remedy(true, {}, false, b), late, {"prekey"},
       "the new prekey is published, and the earlier certificates are NOT revoked: b. nevrik cert revoke-earlier "
       "revokes them. late",
       {b, late}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int out = memfd_create("out", MFD_CLOEXEC);
    Cli cli(Context::Background(), [] {}, {}, -1, out, -1);
    Error e = cli.remedied(own, c.remedy ? &*c.remedy : nullptr, c.err);
    std::string text(4096, '\0');
    text.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(out, text.data(), text.size(), 0))));
    close(out);
    EXPECT_EQ(e.ok() ? "" : e.message(), c.words);
    for (const Error& f : c.found) EXPECT_TRUE(Is(e, f)) << f.message();
    EXPECT_EQ(e2e::Fields(text, ".type").value_or(std::vector<std::string>{"?"}), c.types);
    if (!c.types.empty() && c.types[0] == "lookup_failed") {
      EXPECT_EQ(e2e::Field(text.substr(0, text.find('\n') + 1), ".detail"),
                "this mailbox's server could not be read, or served what this mailbox does not take, so the new "
                "certificate was numbered from what this mailbox knows: a");
    }
    if (std::find(c.types.begin(), c.types.end(), "certificates_revoked") != c.types.end()) {
      EXPECT_EQ(e2e::Fields(text, "select(.type == \"certificates_revoked\") | [.address, .revocation_serial] | "
                                  "map(tostring) | join(\" \")"),
                std::vector<std::string>{own.String() + " 1772366399"});
    }
  }

  // A line that cannot be written ends the report with that failure.
  Cli closed(Context::Background(), [] {}, {}, -1, -1, -1);
  const client::Remedy both = remedy(true, {}, true, {});
  EXPECT_TRUE(IsErrno(closed.remedied(own, &both, {}), EBADF));
}

TEST(PrekeyLifetime, TheWarningBelowFiftyHours) {
  struct Case {
    std::string setting;  // "" for none
    std::string seconds;
    std::string shown;
    std::string every;  // the detail's last interval; "" for no detail
  };
  const Case cases[] = {
      {"", "691200", "8d", ""},
      {"6h", "21600", "6h", "5m"},
      {"50h", "180000", "2d2h", ""},
      {"49h", "176400", "2d1h", "23h"},
  };
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> args = {"prekey", "lifetime"};
    if (!c.setting.empty()) args.push_back("--prekey-lifetime=" + c.setting);
    e2e::Ran r = w.Run(box, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::Of(r, "prekey_lifetime", "[.lifetime_seconds, .lifetime] | map(tostring) | join(\" \")"),
              c.seconds + " " + c.shown);
    const std::string detail = e2e::Of(r, "prekey_lifetime", ".detail // \"\"").value_or("?");
    if (c.every.empty()) {
      EXPECT_EQ(detail, "");
    } else {
      EXPECT_EQ(detail, "WARNING: a lifetime under 2d2h risks a single missed daily check-in leaving this mailbox "
                        "unable to receive messages. At " +
                            c.shown + ", run nevrik recv at least every " + c.every + ".");
    }
  }
}

// A statement of the box's identity that the mailbox never made, as
// whoever else holds the identity key would publish it, in the record the
// server serves.
std::string ForeignRecord(e2e::World& w, const e2e::Box& box, uint64_t serial) {
  std::unique_ptr<client::Mailbox> m = box.Open();
  protocol::MailboxResponse rec;
  Error e = m->lockedDo(Context::Background(), [&]() -> Error {
    protocol::Prekey p;
    p.Address = m->id->Address();
    p.Serial = serial;
    p.Key = age::HybridIdentity::Generate()->ToRecipient().String();
    p.NotAfter = std::chrono::floor<std::chrono::seconds>(w.server().Now()) + 24h * 7;
    Result<std::string> sig = m->identity->Statement(p);
    if (!sig.ok()) return sig.error();
    const std::string statement = p.Statement();
    rec.Identity = json::Bytes(AsBytes(m->id->Document()));
    rec.Prekey = json::Bytes(AsBytes(statement));
    rec.PrekeySignature = json::Bytes(AsBytes(*sig));
    return {};
  });
  EXPECT_TRUE(e.ok()) << e.message();
  return json::Marshal(rec);
}

TEST(PrekeyRenew, PublishesAndThenSaysWhatItDidNotMake) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  e2e::Ran r = w.Run(box, {"prekey", "renew"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u);
  const std::string serial = e2e::Of(r, "prekey", ".serial").value_or("0");
  EXPECT_EQ(std::to_string(w.server().Mailbox(box.address).prekey_serial), serial);
  EXPECT_EQ(e2e::Of(r, "prekey", ".not_after | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$\")"),
            "true");

  // The server serves a statement in this name that the mailbox did not
  // make: the renewal goes on above it, and the run needs a look.
  const uint64_t foreign = std::stoull(serial) + 1000;
  testserver::Fault f;
  f.route = std::string(testserver::kRouteMailbox);
  f.body = ForeignRecord(w, box, foreign);
  ASSERT_TRUE(w.server().AddFault(f).ok());
  r = w.Run(box, {"prekey", "renew"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(e2e::Fields(r.out, ".type"), (std::vector<std::string>{"prekey", "prekey_not_made"}));
  EXPECT_EQ(e2e::Of(r, "prekey_not_made", ".serial"), std::to_string(foreign));
  EXPECT_EQ(e2e::Of(r, "prekey_not_made", "has(\"certificate_serial\") or has(\"own_certificate\")"), "false");
  EXPECT_GT(std::stoull(e2e::Of(r, "prekey", ".serial").value_or("0")), foreign);
}

TEST(CertSwitch, TheFullAddressConfirms) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  e2e::Box other = e2e::MakeMailbox(w, "b");

  // A text that is no address is a usage error, before any config is read.
  e2e::Home bare = w.NewHome("bare");
  for (const std::string& arg : {box.address.substr(1), box.address + "A", std::string("me")}) {
    e2e::Ran r = w.Run(bare, {"cert", "switch", arg});
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(e2e::Detail(r), "nevrik cert switch takes this mailbox's address, written in full");
  }
  EXPECT_EQ(w.Run(bare, {"cert", "switch"}).status, 2);

  // Another mailbox's address changes nothing here or on the server.
  const std::string dump = e2e::Dump(box), requests = e2e::Requests(w);
  e2e::Ran r = w.Run(box, {"cert", "switch", other.address});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::Detail(r),
            "that is not this mailbox's address: nothing was done. The switch takes this mailbox's own address, in "
            "full, as its confirmation");
  EXPECT_EQ(e2e::Dump(box), dump);
  EXPECT_EQ(e2e::Requests(w), requests);

  r = w.Run(box, {"cert", "switch", box.address});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t serial = std::stoull(e2e::Of(r, "prekey", ".serial").value_or("0"));
  EXPECT_EQ(w.server().Mailbox(box.address).prekey_serial, serial);
  EXPECT_GT(w.server().Mailbox(box.address).prekey_rank, 0u);
  // From then on each renewal is under a certificate too.
  r = w.Run(box, {"prekey", "renew"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::stoull(e2e::Of(r, "prekey", ".serial").value_or("0")), serial);
  EXPECT_GT(w.server().Mailbox(box.address).prekey_rank, 0u);
}

TEST(CertRevokeEarlier, RenewsAboveWhatItRevokes) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  // A mailbox its identity signs for has no certificate to revoke.
  const std::string requests = e2e::Requests(w);
  e2e::Ran r = w.Run(box, {"cert", "revoke-earlier"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(e2e::Detail(r).starts_with("no new prekey, and nothing is revoked: ")) << r.err;
  EXPECT_EQ(e2e::Requests(w), requests);

  ASSERT_EQ(w.Run(box, {"cert", "switch", box.address}).status, 0);
  r = w.Run(box, {"cert", "revoke-earlier"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::Fields(r.out, ".type"), (std::vector<std::string>{"prekey", "certificates_revoked"}));
  const uint64_t through = std::stoull(e2e::Of(r, "certificates_revoked", ".revocation_serial").value_or("0"));
  EXPECT_EQ(e2e::Of(r, "certificates_revoked", ".address"), box.address);
  const testserver::MailboxState held = w.server().Mailbox(box.address);
  EXPECT_EQ(held.revoked_through, through);
  EXPECT_GE(held.prekey_rank, through + 1);  // or the clock's second, when later
  EXPECT_EQ(std::to_string(held.prekey_serial), e2e::Of(r, "prekey", ".serial"));

  // The prekey's PUT fails after the revocation went out: the revocation
  // is said, and the failure names the serial below which all is revoked.
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePrekey);
  f.problem = "invalid_request";
  ASSERT_TRUE(w.server().AddFault(f).ok());
  r = w.Run(box, {"cert", "revoke-earlier"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::Fields(r.out, ".type"), (std::vector<std::string>{"certificates_revoked"}));
  const uint64_t below = std::stoull(e2e::Of(r, "certificates_revoked", ".revocation_serial").value_or("0")) + 1;
  const std::string detail = e2e::Detail(r);
  EXPECT_TRUE(detail.starts_with("the new prekey is NOT published: ")) << detail;
  EXPECT_NE(detail.find("Every certificate before " + std::to_string(below) + " is revoked"), std::string::npos)
      << detail;
  EXPECT_EQ(w.server().Mailbox(box.address).revoked_through, below - 1);
  // The server took the prekey and answered with a problem all the same:
  // prekey renew, as the words say, renews above it.
  EXPECT_GE(w.server().Mailbox(box.address).prekey_serial, below);
  r = w.Run(box, {"prekey", "renew"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The next serial after it, or the clock's second when a loaded machine
  // ran the renewal a second or more later.
  const uint64_t renewed = std::stoull(e2e::Of(r, "prekey", ".serial").value_or("0"));
  EXPECT_GE(renewed, below + 1) << r.out;
  EXPECT_EQ(w.server().Mailbox(box.address).prekey_rank, renewed);
  // A second run completes.
  r = w.Run(box, {"cert", "revoke-earlier"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(w.server().Mailbox(box.address).prekey_rank, below);
}

// A mailbox under a certificate, the server's log cleared after the switch.
// A mailbox made with init --offline signs under certificates from its
// registration on; renewed once, revoke-earlier revokes every certificate
// below the new one, which is numbered Below.
TEST(CertRevokeEarlier, OnAMailboxMadeOffline) {
  e2e::World w;
  e2e::MakeOptions offline;
  offline.offline = true;
  e2e::Box box = e2e::MakeMailbox(w, "a", offline);
  const uint64_t registered = w.server().Mailbox(box.address).prekey_rank;
  EXPECT_GT(registered, 0u);
  e2e::Ran r = w.Run(box, {"prekey", "renew"});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t renewed = std::stoull(e2e::Of(r, "prekey", ".serial").value_or("0"));
  EXPECT_EQ(w.server().Mailbox(box.address).prekey_rank, renewed);
  EXPECT_GT(renewed, registered);

  r = w.Run(box, {"cert", "revoke-earlier"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::Fields(r.out, ".type"), (std::vector<std::string>{"prekey", "certificates_revoked"}));
  const uint64_t below = std::stoull(e2e::Of(r, "prekey", ".serial").value_or("0"));
  EXPECT_GT(below, renewed);
  EXPECT_EQ(e2e::Of(r, "certificates_revoked", ".revocation_serial"), std::to_string(below - 1));
  const testserver::MailboxState held = w.server().Mailbox(box.address);
  EXPECT_EQ(held.revoked_through, below - 1);
  EXPECT_EQ(held.prekey_serial, below);
  EXPECT_EQ(held.prekey_rank, below);
}

class RevokeEarlier : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::Ran r = w.Run(a, {"cert", "switch", a.address});
    ASSERT_EQ(r.status, 0) << r.err;
    switched = std::stoull(e2e::Of(r, "prekey", ".serial").value_or("0"));
    w.server().ClearLog();
  }

  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  uint64_t switched = 0;  // the serial of the certificate in use
};

// A message sent under a certificate that revoke-earlier then revokes, and
// still unread, is refused by its reader; one sent after it is delivered.
TEST_F(RevokeEarlier, AnUnreadMessageUnderARevokedCertificateIsRefused) {
  e2e::Box b = e2e::MakeMailbox(w, "b");
  ASSERT_EQ(w.Run(b, {"peer", "allow", a.address}).status, 0);
  auto send = [&](const std::string& body) {
    e2e::Ran r = w.Run(a, {"send", b.address}, e2e::RunOptions().Input(body));
    EXPECT_EQ(r.status, 0) << r.err;
    return e2e::Of(r, "sent", ".id").value_or("?");
  };
  const std::string before = send("before");
  e2e::Ran r = w.Run(a, {"cert", "revoke-earlier"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(std::stoull(e2e::Of(r, "certificates_revoked", ".revocation_serial").value_or("0")), switched);

  r = w.Run(b, {"recv"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u) << r.out;
  EXPECT_EQ(e2e::Of(r, "refused", "[.id, .code, .detail] | join(\" \")"),
            before +
                " certificate_revoked it is signed under a certificate its sender's identity has revoked: nothing "
                "signed under it is taken, whenever it was signed");
  EXPECT_TRUE(std::filesystem::is_regular_file(b.refused() + "/" + before + ".json"));
  EXPECT_TRUE(std::filesystem::is_empty(b.inbox()));
  EXPECT_EQ(w.server().Mailbox(b.address).messages, 0u);

  const std::string after = send("after");
  r = w.Run(b, {"recv"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u) << r.out;
  EXPECT_EQ(e2e::Of(r, "message", "[.id, .envelope.from, .envelope.body] | join(\" \")"),
            after + " " + a.address + " after");
}

// While this mailbox's revocation waits at the server's gate, the server
// takes another of its certificates through a higher serial T, and then
// answers it serial_too_low: the record it serves verifies, so the new
// prekey and its certificate go to T + 1.
TEST_F(RevokeEarlier, AboveTheHigherRevocationTheServerShows) {
  e2e::Box c = e2e::MakeMailbox(w, "c");
  const uint64_t t = static_cast<uint64_t>(UnixSeconds(w.server().Now())) + 100;
  // C sends it: a record of another address, which this mailbox never sees.
  const std::string record = e2e::RecordFile(c, e2e::Record(a, false, t));
  ASSERT_TRUE(w.server().AddFault(e2e::Hold(testserver::kRoutePutRevocation, "revocation")).ok());
  e2e::Process p = w.Start(a, {"cert", "revoke-earlier"});
  ASSERT_TRUE(w.server().WaitHeld("revocation"));
  e2e::Ran put = w.Run(c, {"cert", "publish-revoked", record});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(e2e::Of(put, "certificates_revoked", "[.address, .revocation_serial] | map(tostring) | join(\" \")"),
            a.address + " " + std::to_string(t));
  w.server().Release("revocation");

  e2e::Ran r = p.Wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(e2e::Fields(r.out, ".type"), (std::vector<std::string>{"prekey", "certificates_revoked"}));
  EXPECT_EQ(e2e::Of(r, "prekey", ".serial"), std::to_string(t + 1));
  EXPECT_EQ(e2e::Of(r, "certificates_revoked", "[.address, .revocation_serial] | map(tostring) | join(\" \")"),
            a.address + " " + std::to_string(t));
  // This mailbox's PUT was the held one, answered serial_too_low; C's went through.
  EXPECT_EQ(e2e::Statuses(w, testserver::kRoutePutRevocation), (std::vector<int64_t>{409, 200}));
  const testserver::MailboxState held = w.server().Mailbox(a.address);
  EXPECT_EQ(held.revoked_through, t);
  EXPECT_EQ(held.prekey_serial, t + 1);
  EXPECT_EQ(held.prekey_rank, t + 1);
}

// serial_too_low with no higher revocation to show for it: nothing is
// renewed, and the failure says how to read the server's again.
TEST_F(RevokeEarlier, SerialTooLowWithNothingHigherShown) {
  const testserver::MailboxState before = w.server().Mailbox(a.address);
  testserver::Fault f;
  f.route = std::string(testserver::kRoutePutRevocation);
  f.action = "unhandled";
  f.problem = "serial_too_low";
  ASSERT_TRUE(w.server().AddFault(f).ok());
  e2e::Ran r = w.Run(a, {"cert", "revoke-earlier"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const std::string detail = e2e::Detail(r);
  EXPECT_TRUE(detail.starts_with("the new prekey is NOT published: ")) << detail;
  EXPECT_NE(detail.find("nevrik revocation ask " + a.address + " reads it again"), std::string::npos) << detail;
  EXPECT_NE(detail.find(", and nothing is revoked: "), std::string::npos) << detail;
  const testserver::MailboxState after = w.server().Mailbox(a.address);
  EXPECT_EQ(after.prekey_serial, before.prekey_serial);
  EXPECT_EQ(after.prekey_rank, before.prekey_rank);
  EXPECT_EQ(after.revoked_through, 0u);
  EXPECT_EQ(e2e::Count(w, testserver::kRoutePrekey), 0u);
}

// Killed while the server's gate holds its revocation, then run again: one
// revocation in force, the new prekey's rank one above it.
TEST_F(RevokeEarlier, KilledWhileTheServerHoldsTheRevocation) {
  ASSERT_TRUE(w.server().AddFault(e2e::Hold(testserver::kRoutePutRevocation, "revocation")).ok());
  e2e::Process p = w.Start(a, {"cert", "revoke-earlier"});
  ASSERT_TRUE(w.server().WaitHeld("revocation"));
  p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait().signal, SIGKILL);
  w.server().Release("revocation");

  e2e::Ran r = w.Run(a, {"cert", "revoke-earlier"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(e2e::Fields(r.out, ".type"), (std::vector<std::string>{"prekey", "certificates_revoked"}));
  const uint64_t through = std::stoull(e2e::Of(r, "certificates_revoked", ".revocation_serial").value_or("0"));
  EXPECT_GE(through, switched);
  EXPECT_EQ(e2e::Of(r, "prekey", ".serial"), std::to_string(through + 1));
  const testserver::MailboxState held = w.server().Mailbox(a.address);
  EXPECT_EQ(held.revoked_through, through);
  EXPECT_EQ(held.prekey_serial, through + 1);
  EXPECT_EQ(held.prekey_rank, through + 1);
  // Two revocation PUTs: the killed run's (which the server takes once
  // released when its body was sent whole before the kill) and the rerun's,
  // made afresh at or above what the server then holds. One prekey PUT: the
  // killed run never reached its renewal, and the rerun renews once.
  EXPECT_EQ(e2e::Count(w, testserver::kRoutePutRevocation), 2u);
  EXPECT_EQ(e2e::Count(w, testserver::kRoutePrekey), 1u);
}

TEST(CertPublishRevoked, RecordsOfCertificatesOnly) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  e2e::Ran r = w.Run(box, {"cert", "publish-revoked"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::Detail(r), "this mailbox holds no revocation of its certificates: nevrik cert revoke-earlier makes one");

  // A record that also ends the address: refused before anything is kept
  // or sent.
  const std::string both = e2e::RecordFile(box, e2e::Record(box, true, 4), "both.json");
  const std::string dump = e2e::Dump(box), requests = e2e::Requests(w);
  r = w.Run(box, {"cert", "publish-revoked", both});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(e2e::Detail(r).starts_with("the record carries a revocation of its address, which nothing undoes"));
  EXPECT_EQ(e2e::Dump(box), dump);
  EXPECT_EQ(e2e::Requests(w), requests);

  // A newer record, then an older one: the server's higher serial stands.
  const std::string older = e2e::RecordFile(box, e2e::Record(box, false, 5), "older.json");
  const std::string newer = e2e::RecordFile(box, e2e::Record(box, false, 9), "newer.json");
  r = w.Run(box, {"cert", "publish-revoked", newer});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"certificates_revoked\",\"address\":\"" + box.address +
                       "\",\"revocation_serial\":9,\"detail\":\"published to the server\"}\n");
  EXPECT_EQ(w.server().Mailbox(box.address).revoked_through, 9u);
  r = w.Run(box, {"cert", "publish-revoked", older});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::Of(r, "certificates_revoked", ".revocation_serial"), "9");
  EXPECT_EQ(e2e::Of(r, "certificates_revoked", ".detail"),
            "the server holds a revocation of this mailbox's certificates through a higher serial, which covers "
            "this one: this mailbox keeps that one");
  // With no file, the kept one goes again.
  r = w.Run(box, {"cert", "publish-revoked"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::Of(r, "certificates_revoked", ".revocation_serial"), "9");
}

}  // namespace
}  // namespace nevrik::cmd
