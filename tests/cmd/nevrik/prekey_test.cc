// The prekey and cert commands, run in this process against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "age/hybrid.h"
#include "client/lock.h"
#include "client/rekey.h"
#include "client/sign/identity.h"
#include "json/record.h"
#include "mailbox_testing.h"
#include "protocol/api.h"
#include "protocol/prekey.h"

namespace nevrik::cmd {
namespace {

using namespace std::chrono_literals;
using testing::CommandBox;
using testing::Ran;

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    CommandBox box(false, c.setting.empty() ? "" : "prekey-lifetime = '" + c.setting + "'\n");
    Ran r = box({"prekey", "lifetime"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.Of("prekey_lifetime", "[.lifetime_seconds, .lifetime] | map(tostring) | join(\" \")"),
              c.seconds + " " + c.shown);
    const std::string detail = *r.Of("prekey_lifetime", ".detail // \"\"");
    if (c.every.empty()) {
      EXPECT_EQ(detail, "");
    } else {
      EXPECT_EQ(detail, "WARNING: a lifetime under 2d2h risks a single missed daily check-in leaving this mailbox "
                        "unable to receive messages. At " +
                            c.shown + ", run nevrik recv at least every " + c.every + ".");
    }
  }
}

// A statement of this mailbox's identity that the mailbox never made, as
// whoever else holds the identity key would publish it.
std::string ForeignRecord(const CommandBox& box, uint64_t serial) {
  std::unique_ptr<client::Mailbox> m = box.Open();
  protocol::MailboxResponse rec;
  Error e = m->lockedDo(Context::Background(), [&]() -> Error {
    protocol::Prekey p;
    p.Address = *m->Address();
    p.Serial = serial;
    p.Key = age::HybridIdentity::Generate()->ToRecipient().String();
    p.NotAfter = std::chrono::floor<std::chrono::seconds>(box.server->Now()) + 24h * 7;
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
  CommandBox box;
  Ran r = box({"prekey", "renew"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string serial = *r.Of("prekey", ".serial");
  EXPECT_EQ(std::to_string(box.server->Mailbox(box.address).prekey_serial), serial);
  EXPECT_TRUE(r.Of("prekey", ".not_after | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$\")") ==
              "true");

  // The server serves a statement in this name that the mailbox did not
  // make: the renewal goes on above it, and the run needs a look.
  const uint64_t foreign = std::stoull(serial) + 1000;
  testserver::Fault f;
  f.route = std::string(testserver::kRouteMailbox);
  f.body = ForeignRecord(box, foreign);
  ASSERT_TRUE(box.server->AddFault(f).ok());
  r = box({"prekey", "renew"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.Of("prekey_not_made", ".serial"), std::to_string(foreign));
  EXPECT_EQ(r.Of("prekey_not_made", "has(\"certificate_serial\") or has(\"own_certificate\")"), "false");
  // The prekey line comes first.
  EXPECT_EQ(nevrik::testing::Jq(r.out, "[.type] | join(\",\")"), "prekeyprekey_not_made");
  EXPECT_GT(std::stoull(*r.Of("prekey", ".serial")), foreign);
}

TEST(CertSwitch, TheFullAddressConfirms) {
  CommandBox box;
  ASSERT_EQ(box({"prekey", "renew"}).status, 0);

  // A text that is no address is a usage error; nothing is read.
  for (const std::string& arg : {box.address.substr(1), box.address + "A", std::string("me")}) {
    Ran r = box({"cert", "switch", arg});
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.Detail(), "nevrik cert switch takes this mailbox's address, written in full");
  }
  EXPECT_EQ(box({"cert", "switch"}).status, 2);

  // Another mailbox's address changes nothing here or on the server.
  CommandBox other(false);
  const std::string dump = box.Dump(), requests = box.Requests();
  Ran r = box({"cert", "switch", other.address});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.Detail(),
            "that is not this mailbox's address: nothing was done. The switch takes this mailbox's own address, in "
            "full, as its confirmation");
  EXPECT_EQ(box.Dump(), dump);
  EXPECT_EQ(box.Requests(), requests);

  r = box({"cert", "switch", box.address});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t serial = std::stoull(*r.Of("prekey", ".serial"));
  EXPECT_EQ(box.server->Mailbox(box.address).prekey_serial, serial);
  // From then on each renewal is under a certificate too.
  r = box({"prekey", "renew"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::stoull(*r.Of("prekey", ".serial")), serial);
  EXPECT_GT(box.server->Mailbox(box.address).prekey_rank, 0u);
}

}  // namespace
}  // namespace nevrik::cmd
