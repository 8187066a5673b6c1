// Prekey renewal against the test server, client and server on one clock:
// when it is due, which serial it takes, the retry under a shorter
// certificate, held failures, registering, lost answers and interruptions.
#include "client/rekey.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "age/x25519.h"
#include "client/api.h"
#include "client/revocation.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/identitykey.h"
#include "client/sign/identity.h"
#include "client/lock.h"
#include "client/prekeys.h"
#include "client/signer.h"
#include "client/transient.h"
#include "client/transport.h"
#include "http/curl.h"
#include "keys_testing.h"
#include "protocol/timestamp.h"
#include "server/exchange.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::KeyedMailbox;
using testing::KeysEpoch;

constexpr Duration kDay = 24h;

// Opens the mailbox again at base with an HTTP client of its own.
void Connect(KeyedMailbox& k, const std::string& base) {
  // Reopen comes first because the transport is set on the mailbox object that k.m points to once
  // the mailbox has been opened again at base.
  k.Reopen(base);
  k.m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
}

TEST(Lifetime, Arithmetic) {
  // The rows fit two relations. The renewal is due after 24 hours or at the lifetime less three
  // margins, whichever is sooner: 50h gives 24h, 24h gives 24 - 3 = 21h, and 6h gives 6h - 15min =
  // 5h 45min. RecvWithin is what remains after renewAt and two more margins: 192 - 24 - 2 = 166
  // hours for eight days, which is 6 days and 22 hours.
  struct Case {
    Duration lifetime, margin, renewAt, recvWithin;
  } cases[] = {
      {8 * kDay, 1h, 24h, 6 * kDay + 22h},
      {50h, 1h, 24h, 24h},
      {6h, 5min, 5h + 45min, 5min},
      {24h, 1h, 21h, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime.count());
    EXPECT_EQ(margin(c.lifetime), c.margin);
    EXPECT_EQ(renewAt(c.lifetime), c.renewAt);
    EXPECT_EQ(RecvWithin(c.lifetime), c.recvWithin);
  }
  // With no lifetime the result is one hour, the same as the margin of the rows of 24 hours and
  // longer; a 6-hour lifetime gives its own margin of five minutes.
  EXPECT_EQ(renewTime(std::nullopt), 1h);
  EXPECT_EQ(renewTime(6h), 5min);
}

TEST(Lifetime, TransientAndFatal) {
  APIError busy;
  busy.Status = 503;
  APIError conflict;
  conflict.Status = 409;
  const Error transport = MakeError<TransportError>("PUT /v1/x/prekey", "could not connect", Error::New("refused"));
  struct Case {
    const char* name;
    Error err;
    // No row expects both. The empty error, a hold that is not transient and a plain local failure
    // are neither, so a caller has to handle that third outcome and cannot treat "not transient"
    // as fatal.
    bool transient, fatal;
  } cases[] = {
      {"none", Error(), false, false},
      {"503", MakeError<APIError>(busy), true, false},
      {"409", MakeError<APIError>(conflict), false, true},
      {"transport", transport, true, false},
      {"held, transient", MakeError<RenewalHeld>("held", true), true, false},
      {"held", Wrap("receive", MakeError<RenewalHeld>("held", false)), false, false},
      {"lock", ErrLockHeld(), true, false},
      {"not ready", refuseNotReady("a folder is missing"), true, false},
      {"refused", refuse("no"), false, true},
      {"a local failure", Error::New("disk"), false, false},
      {"revoked beside a transport failure",
       Join({revokedError(testing::NewIdentity().Address(), true), transport}), false, true},
  };
  // The joined row fixes the precedence: a revocation makes the whole error fatal, and the
  // transport failure beside it, transient on its own, no longer counts. The held row is wrapped,
  // so its classification also has to be found below an added message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Transient(c.err), c.transient);
    EXPECT_EQ(Fatal(c.err), c.fatal);
  }
}

// A mailbox with its identity key and the test server on the mailbox's clock.
class Renewal : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::Options o;
    // Both sides read the one clock, so a single k.clock->Set moves the client's due time and the
    // server's idea of now together.
    o.clock = k.clock;
    server = std::make_unique<testserver::Server>(o);
    ASSERT_TRUE(server->Start().ok());
    // This has to follow Start, whose server supplies the URL the mailbox is reopened at.
    Connect(k, server->http_url());
  }

  // Rekey from a fresh Mailbox, as the command does.
  Partial<std::optional<protocol::Prekey>> Renew() { return Rekey(*k.m, Context::Background()); }
  // The serial the server itself holds for this address. Set against Published, it shows whether
  // the server took a renewal that the client has not recorded yet.
  uint64_t ServerSerial() { return server->Mailbox(k.m->Address()->String()).prekey_serial; }
  uint64_t Published() {
    // The placeholder error means that a lock failure, which keeps the lambda from running, reads
    // as a failure and not as some serial. The helper then reports it through EXPECT and returns
    // 0, so the calling test goes on.
    Result<uint64_t> b = Error::New("not read");
    EXPECT_TRUE(k.Locked([&] {
                   b = publishedSerial(*k.m);
                   return b.error();
                 }).ok());
    return b.ok() ? *b : 0;
  }
  // Counts PUTs on every route and with every outcome, refused ones included, so a retry shows up
  // as a second PUT. Tests compare it with a count taken earlier or with the total since the
  // server started.
  size_t Puts() {
    size_t n = 0;
    for (const testserver::LogEntry& e : server->Log()) n += e.method == "PUT";
    return n;
  }
  // f under the write lock, its Partial's error returned.
  template <class F>
  Error Locked(F&& f) {
    return k.Locked([&]() -> Error { return f(); });
  }
  Partial<std::optional<protocol::Prekey>> RenewIfDue() {
    Partial<std::optional<protocol::Prekey>> out;
    // The lock's result is assigned last, over the error the lambda stored. A renewal error comes
    // through unchanged, and a failure to take the lock is reported with an empty value.
    out.error = k.Locked([&]() -> Error {
      out = renewIfDue(*k.m, Context::Background());
      return out.error;
    });
    return out;
  }
  // A message sealed to the statement the server serves opens here.
  void ServedDecrypts() {
    protocol::MailboxResponse rec;
    // The statement is fetched through the client's own lookup and the message is opened with the
    // prekey identities kept on disk. This fails if a renewal leaves the server serving a prekey
    // whose private key the client has discarded or replaced.
    Error e = k.Locked([&]() -> Error {
      Partial<Answer> a = lookup(*k.m, Context::Background(), Into::Record(&rec), *k.m->Address());
      if (!a.ok()) return a.error;
      const std::string statement(AsText(rec.Prekey.span()));
      const std::string c = testserver::testing::Seal(statement, "sealed");
      Result<PrekeyIdentities> ids = prekeyIdentities(*k.m);
      if (!ids.ok()) return ids.error();
      Result<RawBuffer> plain = decrypt(AsBytes(c), *ids);
      if (!plain.ok()) return plain.error();
      EXPECT_EQ(ToString(*plain), "sealed");
      return {};
    });
    EXPECT_TRUE(e.ok()) << e.message();
  }

  // Declared before server, so it is destroyed after it: the server runs on this mailbox's clock.
  // SetUp likewise needs it to exist before the server is built.
  KeyedMailbox k;
  std::unique_ptr<testserver::Server> server;
};

// Serials follow the clock in Unix seconds, so this is the serial of a prekey made at KeysEpoch,
// and one made 25 hours later has kEpoch + 90000. KeysEpoch itself is 2026-03-01 12:00:00 UTC.
const uint64_t kEpoch = static_cast<uint64_t>(UnixSeconds(KeysEpoch()));

TEST_F(Renewal, RegistersThenRenewsByTheClock) {
  Partial<std::optional<protocol::Prekey>> r = Renew();
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->Serial, kEpoch);
  EXPECT_EQ(r.value->NotAfter, KeysEpoch() + 8 * kDay);
  EXPECT_EQ(ServerSerial(), kEpoch);
  EXPECT_EQ(Published(), kEpoch);
  // The intent is written when a serial is begun and is gone once the renewal is complete; one
  // still present here would make the next renewal take up the old number.
  EXPECT_FALSE(k.Get("intent", "renewal").has_value());
  EXPECT_TRUE(k.Get("box", "pass").has_value());

  size_t puts = Puts();
  // The limit is exclusive: at exactly 24 hours nothing is sent, and one second later a PUT goes
  // out with serial kEpoch + 86400 + 1.
  k.clock->Set(KeysEpoch() + 24h);
  ASSERT_TRUE(RenewIfDue().ok());
  EXPECT_EQ(Puts(), puts);
  k.clock->Set(KeysEpoch() + 24h + 1s);
  r = RenewIfDue();
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(Puts(), puts + 1);
  EXPECT_EQ(ServerSerial(), kEpoch + 86401);
  ServedDecrypts();

  // A 6-hour prekey is due after 5 h 45 min.
  k.m->prekeyLife = 6h;
  // The clock stays where the last renewal left it, so the served prekey has no age at all. What
  // makes the next call renew is only that its eight days exceed the six hours now configured.
  const Time t6 = k.clock->Now();
  k.clock->Set(t6);
  // Longer than configured: due at once.
  r = RenewIfDue();
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->NotAfter - t6, 6h);
  puts = Puts();
  k.clock->Set(t6 + 5h + 45min);
  ASSERT_TRUE(RenewIfDue().ok());
  EXPECT_EQ(Puts(), puts);
  k.clock->Set(t6 + 5h + 45min + 1s);
  ASSERT_TRUE(RenewIfDue().ok());
  EXPECT_EQ(Puts(), puts + 1);
}

TEST(SerialChoice, NextNumber) {
  struct Case {
    const char* name;
    // Passed as own.known. The number chosen has to be above it even when the clock is behind:
    // with known at kEpoch + 1000 and the clock at kEpoch, the result is kEpoch + 1001.
    uint64_t known;
    Duration clock;  // from the epoch
    std::function<void(KeyedMailbox&)> setup;
    // Tells nextNumber to pass over a serial already begun. With kEpoch + 7000 in the intent,
    // false returns that number again and true returns kEpoch + 7001.
    bool jumpBegun = false;
    uint64_t want;  // 0: the refusal
    // Whether nextNumber also hands back the prekey already made under that serial, so that the
    // same statement can be sent again in place of a new one.
    bool resent = false;
    bool certify = false;
  } cases[] = {
      {"now above known", 100, 0s, nullptr, false, kEpoch},
      {"clock behind", kEpoch + 1000, 0s, nullptr, false, kEpoch + 1001},
      {"adopted above", 100, 0s,
       [](KeyedMailbox& k) {
         // An adopted serial counts like a known one. The clock gives only kEpoch, so the result
         // is one above the adopted number.
         ASSERT_TRUE(k.Locked([&] { return k.m->update([&](Store& s) { return s.put("adopted", serialKey(kEpoch + 5000), ""); }); }).ok());
       },
       false, kEpoch + 5001},
      {"begun without a record", 100, 0s,
       [](KeyedMailbox& k) {
         // Only the number was written, with no prekey made for it, so the number can still be
         // used as it stands.
         ASSERT_TRUE(k.Locked([&] { return k.m->update([&](Store& s) { return s.put("intent", "renewal", std::to_string(kEpoch + 7000)); }); }).ok());
       },
       false, kEpoch + 7000},
      {"begun, jumped", 100, 0s,
       [](KeyedMailbox& k) {
         ASSERT_TRUE(k.Locked([&] { return k.m->update([&](Store& s) { return s.put("intent", "renewal", std::to_string(kEpoch + 7000)); }); }).ok());
       },
       true, kEpoch + 7001},
      {"begun with a usable record", 100, 0s,
       [](KeyedMailbox& k) {
         // makePrekey leaves both the intent and the record of the statement. Since that statement
         // is still usable, its serial is kept and no second statement arises under the same
         // number.
         ASSERT_TRUE(k.Locked([&] { return makePrekey(*k.m, Context::Background(), kEpoch + 8000, false).error(); }).ok());
       },
       false, kEpoch + 8000, true},
      {"begun, its key file replaced", 100, 0s,
       [](KeyedMailbox& k) {
         ASSERT_TRUE(k.Locked([&] { return makePrekey(*k.m, Context::Background(), kEpoch + 8000, false).error(); }).ok());
         // The new key no longer matches the key named in the recorded statement, so sending that
         // statement again would publish a prekey that cannot be opened here. The serial is given
         // up for the next one.
         ASSERT_TRUE(newAgeKey(prekeyFile(*k.m, kEpoch + 8000), KeysEpoch()).ok());
       },
       false, kEpoch + 8001},
      {"begun, ended since", 100, 0s,
       [](KeyedMailbox& k) {
         ASSERT_TRUE(k.Locked([&] { return makePrekey(*k.m, Context::Background(), kEpoch + 8000, false).error(); }).ok());
         // The statement was made for eight days and has ended by the ninth. The clock now reads
         // kEpoch + 777600, which is above kEpoch + 8001, so the clock decides; the expression in
         // the row below reduces to that value.
         k.clock->Set(KeysEpoch() + 9 * kDay);
       },
       false, kEpoch + 8001 + 9 * 86400 - 8001},
      {"begun, longer than the lifetime now configured", 100, 0s,
       [](KeyedMailbox& k) {
         ASSERT_TRUE(k.Locked([&] { return makePrekey(*k.m, Context::Background(), kEpoch + 8000, false).error(); }).ok());
         // The recorded statement runs for eight days. Sending it again would publish a lifetime
         // longer than the configured six hours, so a new serial is taken.
         k.m->prekeyLife = 6h;
       },
       false, kEpoch + 8001},
      {"begun, identity-signed while certifying", 100, 0s,
       [](KeyedMailbox& k) {
         // The final false has the identity sign the statement. The row then asks for a certified
         // one, which this record cannot satisfy, and a different statement needs a different
         // serial.
         ASSERT_TRUE(k.Locked([&] { return makePrekey(*k.m, Context::Background(), kEpoch + 8000, false).error(); }).ok());
       },
       false, kEpoch + 8001, false, true},
      {"begun, made later than the clock now reads", 100, 0s,
       [](KeyedMailbox& k) {
         ASSERT_TRUE(k.Locked([&] { return makePrekey(*k.m, Context::Background(), kEpoch + 8000, false).error(); }).ok());
         // One second back is enough: the recorded statement now begins in the future by this
         // clock, so it is not sent again.
         k.clock->Set(KeysEpoch() - 1s);
       },
       false, kEpoch + 8001},
      {"the kept revocation of its certificates above", 100, 0s,
       [](KeyedMailbox& k) {
         // The serial in a kept revocation is a lower bound as well. A certified prekey has its
         // own serial as its rank, so the next number has to clear kEpoch + 3000.
         ASSERT_TRUE(k.Locked([&]() -> Error {
                        protocol::RevokedCertificates rc{*k.m->Address(), kEpoch + 3000};
                        const std::string statement = rc.Statement();
                        Result<std::string> sig = k.m->identity->RevokedCertificates(rc);
                        if (!sig.ok()) return sig.error();
                        return keepRevokedCerts(*k.m, k.m->id->Document(), statement, *sig, *k.m->Address());
                      }).ok());
       },
       false, kEpoch + 3001},
      {"known at the top", kMaxSerial, 0s, nullptr, false, 0},
      {"a clock before 1970", 5, -std::chrono::seconds(kEpoch) - 100s, nullptr, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedMailbox k;
    if (c.setup) c.setup(k);
    // Runs after setup and only for a nonzero offset, so the rows that move the clock in setup
    // keep their time. The last row lands 100 seconds before 1970, where Unix time is negative; as
    // an unsigned number that would be enormous, and the expected 6 shows that known + 1 decides
    // instead.
    if (c.clock != 0s) k.clock->Set(KeysEpoch() + c.clock);
    // Read before the call so that the refusal can be shown to leave the intent as it was, whether
    // set or absent.
    const std::optional<std::string> intent = k.Get("intent", "renewal");
    OwnRead own;
    own.known = c.known;
    own.certify = c.certify;
    Result<NextNumber> n = Error::New("not read");
    // The lambda returns success whatever nextNumber says. A refusal therefore stays in n for the
    // checks below, and this assertion fails only when the lock does.
    ASSERT_TRUE(k.Locked([&] {
                   n = nextNumber(*k.m, own, c.jumpBegun);
                   return Error();
                 }).ok());
    // kMaxSerial has no successor, so the address can take no further number. Wrapping round to a
    // low serial would break the rule that serials only rise.
    if (c.want == 0) {
      ASSERT_FALSE(n.ok());
      EXPECT_NE(n.error().message().find("the address cannot renew"), std::string::npos) << n.error().message();
      EXPECT_EQ(k.Get("intent", "renewal"), intent);  // nothing written
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n->serial, c.want);
    EXPECT_EQ(n->prekey.has_value(), c.resent);
    if (c.resent) {
      // The record's statement, byte for byte.
      std::optional<std::string> raw = k.Get("prekeys", serialKey(c.want));
      ASSERT_TRUE(raw.has_value());
      Result<PrekeyRecord> rec = readPrekeyRecord(*raw, c.want);
      EXPECT_EQ(n->prekey->Statement(), rec->statement());
    }
  }
}

// The key file of a serial being made: reused when it holds a hybrid key,
// replaced when empty or of another type; a serial made once is returned
// as it was, whatever its files.
TEST(MakePrekey, KeyFileReusedOrReplaced) {
  // A well-formed key of the other type: the file can be read, and it is the type alone that makes
  // makePrekey replace it.
  Result<age::X25519Identity> x = age::X25519Identity::Generate();
  ASSERT_TRUE(x.ok());
  struct Case {
    const char* name;
    std::string content;  // "" with hybrid: a hybrid key file
    bool hybrid, reused;
  } cases[] = {
      {"hybrid", "", true, true},
      {"empty", "", false, false},
      {"X25519", ToString(x->String().span()) + "\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedMailbox k;
    const uint64_t serial = kEpoch;
    const std::string file = prekeyFile(*k.m, serial);
    // The key file is put in place before makePrekey has run, so its directory has to be made
    // here.
    ASSERT_TRUE(makeDir(k.m->path({"prekeys"})).ok());
    if (c.hybrid) {
      ASSERT_TRUE(newAgeKey(file, KeysEpoch() - 1h).ok());
    } else {
      ASSERT_TRUE(writeKey(file, c.content).ok());
    }
    const std::string before = k.dir.Read("keys/prekeys/" + std::to_string(serial) + ".agekey");
    Result<protocol::Prekey> p = Error::New("not read");
    ASSERT_TRUE(k.Locked([&] {
                   p = makePrekey(*k.m, Context::Background(), serial, false);
                   return p.error();
                 }).ok());
    const std::string after = k.dir.Read("keys/prekeys/" + std::to_string(serial) + ".agekey");
    EXPECT_EQ(after == before, c.reused);
    // The statement has to name the key that is in the file afterwards, reused or new; otherwise
    // messages sealed to it could not be opened.
    Result<std::string> r = ageRecipient(file);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(p->Key, *r);
    // Rank 0 marks a statement signed by the identity itself, as asked for by the false passed to
    // makePrekey.
    EXPECT_EQ(p->Rank, 0u);
    EXPECT_EQ(k.Get("intent", "renewal"), std::to_string(serial));
    // The statement is indexed back to its serial. This entry and the intent are both in place
    // before anything is sent, so an interrupted renewal can be recognised and taken up again.
    EXPECT_EQ(k.Get("made", madeKey(p->Statement())), serialKey(serial));

    // Made once: the same statement, the key file untouched, even asked to
    // certify.
    ASSERT_TRUE(writeKey(file, "").ok());
    Result<protocol::Prekey> again = Error::New("not read");
    ASSERT_TRUE(k.Locked([&] {
                   again = makePrekey(*k.m, Context::Background(), serial, true);
                   return again.error();
                 }).ok());
    EXPECT_EQ(again->Statement(), p->Statement());
    // An empty file is what the second row has replaced on the first call. That it stays empty now
    // shows that the second call returned the recorded statement without touching the file.
    EXPECT_EQ(k.dir.Read("keys/prekeys/" + std::to_string(serial) + ".agekey"), "");
  }
}

TEST_F(Renewal, ShorterCertificateOnceAfterTheServersMaximum) {
  protocol::ServerDocument doc = testserver::DefaultDocument();
  // 45 * 86400 + 3600 = 3891600 seconds. The client picks its first lifetime from this document
  // and learns of the lower limit only from the refusal.
  doc.MaxCertificateLifetime = 3891600;  // the document: 45 days and an hour
  server->SetDocument(doc);
  testserver::Settings settings = server->GetSettings();
  settings.max_certificate_lifetime = 30 * 86400;  // what it enforces
  server->SetSettings(settings);

  Partial<Renewed> r;
  Error e = k.Locked([&]() -> Error {
    r = renewAs(*k.m, Context::Background(), true, true);
    return r.error;
  });
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_TRUE(r.value.prekey.has_value());
  const uint64_t n = r.value.prekey->Serial;
  // The refused attempt used kEpoch. The retry signs a different statement, so it passes over the
  // begun serial, as the jumpBegun rows of SerialChoice do, and does not put two statements under
  // one number.
  EXPECT_EQ(n, kEpoch + 1);  // a new serial above the refused one
  EXPECT_EQ(r.value.prekey->Rank, n);
  std::vector<int64_t> statuses;
  for (const testserver::LogEntry& entry : server->Log()) {
    if (entry.method == "PUT") statuses.push_back(entry.status);
  }
  EXPECT_EQ(statuses, (std::vector<int64_t>{400, 200})) << "one refused, one taken";
  std::string out;
  ASSERT_EQ(k.dir.Run("ssh-keygen -L -f keys/work/" + std::to_string(n) + "-cert.pub", &out), 0) << out;
  EXPECT_NE(out.find("Serial: " + std::to_string(n)), std::string::npos) << out;
  // The clock reads 12:00, so the certificate starts one hour back and ends 30 days after that
  // start. The hour is taken out of the allowed lifetime and not added to it; 30 days counted from
  // now would exceed the maximum by that hour.
  EXPECT_NE(out.find("Valid: from 2026-03-01T11:00:00 to 2026-03-31T11:00:00"), std::string::npos) << out;
}

TEST_F(Renewal, ShorterEndsOnASecondRefusalOrTooShortAMaximum) {
  // Scripts the next count answers on a route as refusals that name most as the longest
  // certificate allowed. The client reads its retry lifetime from that member of the problem.
  auto tooLong = [&](uint64_t most, uint64_t count, std::string_view route = testserver::kRouteRegister) {
    testserver::Fault f;
    f.route = std::string(route);
    f.count = count;
    f.problem = "certificate_lifetime_too_long";
    f.problem_members = json::RawValue{R"({"max_certificate_lifetime_seconds":)" + std::to_string(most) + "}"};
    ASSERT_TRUE(server->AddFault(f).ok());
  };
  // Two refusals cover the first attempt and its one retry. The second comes back to the caller as
  // it is, and the total of two PUTs shows that there was no third attempt.
  tooLong(30 * 86400, 2);
  Partial<Renewed> r;
  Error e = k.Locked([&]() -> Error {
    r = renewAs(*k.m, Context::Background(), true, true);
    return r.error;
  });
  EXPECT_EQ(code(e), "certificate_lifetime_too_long") << e.message();
  EXPECT_EQ(Puts(), 2u);

  // A scripted problem replaces the answer of a request the server
  // handled: the second PUT registered the mailbox, so the next is a PUT of
  // its prekey.
  server->ClearFaults();
  // 608400 seconds is seven days and one hour. That is too little for a retry, so the call ends
  // after a single PUT, which brings the total to three.
  tooLong(608400, 1, testserver::kRoutePrekey);
  e = k.Locked([&]() -> Error { return renewAs(*k.m, Context::Background(), true, true).error; });
  EXPECT_NE(e.message().find("takes no certificate longer than 608400 seconds"), std::string::npos) << e.message();
  EXPECT_EQ(Puts(), 3u);

  // This is the client's own refusal, where the second refusal in a row came back under the
  // server's problem code.
  EXPECT_NE(As<RefusedError>(e), nullptr);

  // The maximum is a ceiling: a call that chose no lifetime yet takes the
  // smaller of it and what the document allows.
  APIError api;
  api.Status = 400;
  api.Problem.Code = protocol::Code("certificate_lifetime_too_long");
  // 50 days is 4320000 seconds, more than the 3891600 the document allows, so the document's
  // figure is the smaller one and is taken.
  api.Problem.MaxCertificateLifetime = 50 * 86400;
  const Error fifty = MakeError<APIError>(api);
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 // Zero stands for a lifetime not chosen yet. The first call to shorter sets it;
                 // the second finds 3891600 already within the 4320000 named in the error, has
                 // nothing shorter to try, and hands the same error back, which is what keeps the
                 // retry from repeating.
                 k.m->lifetime = Duration::zero();
                 NEVRIK_TRY(shorter(*k.m, Context::Background(), fifty));
                 EXPECT_EQ(k.m->lifetime, std::chrono::seconds(3891600));
                 // A chosen lifetime at or below the maximum: the error stays.
                 EXPECT_TRUE(Is(shorter(*k.m, Context::Background(), fifty), fifty));
                 return {};
               }).ok());
}

TEST_F(Renewal, HeldFailure) {
  const Time ten = KeysEpoch() - 2h;  // 10:00:00
  k.clock->Set(ten);
  ASSERT_TRUE(k.Locked([&] { return holdRenewal(*k.m, Error::New("boom"), true); }).ok());
  // The renewal's error is carried out through a captured variable while the lambda reports
  // success, so a failed renewal is not mixed up with the result of locking.
  auto renewNowErr = [&] {
    Error out;
    (void)k.Locked([&]() -> Error {
      out = renewNow(*k.m, Context::Background()).error;
      return {};
    });
    return out;
  };
  // The hold lasts one hour and its end is exclusive: 10:00:00 and 10:59:59 are still held, and at
  // 11:00:00 the renewal runs.
  for (Duration later : {Duration(0s), Duration(59min + 59s)}) {
    k.clock->Set(ten + later);
    Error e = renewNowErr();
    const RenewalHeld* held = As<RenewalHeld>(e);
    ASSERT_NE(held, nullptr) << e.message();
    EXPECT_EQ(e.message(),
              "the renewal at 2026-03-01T10:00:00Z did not go through, and recv tries it again from "
              "2026-03-01T11:00:00Z: boom");
    // Being transient comes from the flag given to holdRenewal; the error kept under it is a plain
    // "boom", which would not be transient by itself.
    EXPECT_TRUE(Transient(e));
  }
  // A held renewal returns before it makes any request, reads included.
  EXPECT_TRUE(server->Log().empty());
  k.clock->Set(ten + 1h);
  EXPECT_TRUE(renewNowErr().ok());  // it runs, and its success clears the hold
  EXPECT_FALSE(k.Get("box", "renew-failed").has_value());
  EXPECT_FALSE(server->Log().empty());

  // A held "at" in the future holds nothing.
  ASSERT_TRUE(k.Locked([&] {
                 return k.m->update([&](Store& s) {
                   return s.put("box", "renew-failed", R"({"at":"2026-03-02T00:00:00Z","error":"later"})");
                 });
               }).ok());
  k.clock->Set(ten + 25h + 1s);
  EXPECT_TRUE(renewNowErr().ok());

  // The command is never held.
  ASSERT_TRUE(k.Locked([&] { return holdRenewal(*k.m, Error::New("boom"), false); }).ok());
  // The hold was written at the very time the clock shows, so renewNow would be stopped now. The
  // larger log afterwards shows that Rekey went to the server all the same.
  const size_t before = server->Log().size();
  EXPECT_TRUE(Renew().ok());
  EXPECT_GT(server->Log().size(), before);

  // An unreadable record is said so; a server that is gone is held as
  // transient; a cancellation is not held.
  ASSERT_TRUE(k.Locked([&] { return k.m->update([&](Store& s) { return s.put("box", "renew-failed", "{"); }); }).ok());
  EXPECT_NE(renewNowErr().message().find("the mailbox's state file keeps a failed renewal it cannot read"),
            std::string::npos);
  // The unreadable record is removed by hand because renewNow stops at it; the cases that follow
  // need to start without a hold.
  ASSERT_TRUE(k.Locked([&] { return k.m->update([&](Store& s) { return s.del("box", "renew-failed"); }); }).ok());
  k.clock->Set(ten + 50h);
  std::pair<Context, Canceler> cancelling = WithCancel(Context::Background());
  // Cancelled before the renewal begins, so the error is the caller's own doing. Holding it would
  // put off the next attempt by an hour for no fault of the server.
  cancelling.second();
  const Context& cancelled = cancelling.first;
  Error e;
  (void)k.Locked([&]() -> Error {
    e = renewNow(*k.m, cancelled).error;
    return {};
  });
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(k.Get("box", "renew-failed").has_value());
  server->Stop();
  e = renewNowErr();
  EXPECT_TRUE(Transient(e)) << e.message();
  // The kept record has to carry the transient flag, since later calls report the hold from this
  // record and not from the original transport error.
  std::optional<std::string> kept = k.Get("box", "renew-failed");
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->find(R"("transient":true)"), std::string::npos) << *kept;
}

// A locked identity is no failure to wait out: it is returned and not held.
TEST_F(Renewal, ALockedIdentityIsNotHeld) {
  const ssh::PublicKey pub = k.m->identity->PublicKey();
  // The public key stays the same and only unlocking fails, so the renewal gets as far as needing
  // the identity's signature and stops there.
  k.m->identity = std::make_unique<sign::Identity>(
      pub, []() -> Result<sign::Unlocked> { return MakeError<IdentityLockedError>("identity", "", "no passphrase"); },
      [] { return Error(); });
  Error e;
  (void)k.Locked([&]() -> Error {
    e = renewNow(*k.m, Context::Background()).error;
    return {};
  });
  EXPECT_NE(As<IdentityLockedError>(e), nullptr) << e.message();
  EXPECT_FALSE(k.Get("box", "renew-failed").has_value());
}

TEST_F(Renewal, TookRenewal) {
  // A completed renewal sets the starting point: the mailbox's own serial is now kEpoch, which the
  // calls below either match or exceed by five.
  ASSERT_TRUE(Renew().ok());
  APIError limited;
  limited.Status = 429;
  limited.Problem.Code = protocol::Code("rate_limited");
  const Error api = MakeError<APIError>(limited);
  const Error transport = MakeError<TransportError>("PUT", "stopped before an answer came", Error::New("closed"));
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 // With a time given, the renewal counts as done although kEpoch + 5 is above the
                 // recorded serial. The zero Time in the next call leaves only the recorded serial
                 // to decide, and that is too low.
                 Took t = tookRenewal(*k.m, kEpoch + 5, KeysEpoch(), transport);
                 EXPECT_TRUE(t.done);
                 EXPECT_TRUE(Is(t.err, transport));
                 t = tookRenewal(*k.m, kEpoch + 5, Time{}, transport);  // box/serial below
                 EXPECT_FALSE(t.done);
                 t = tookRenewal(*k.m, kEpoch, Time{}, api);  // reached: a problem with a code is no error
                 EXPECT_TRUE(t.done);
                 EXPECT_TRUE(t.err.ok());
                 // A transport failure is kept even though the renewal is done, unlike the coded
                 // problem above: no answer came, and the caller still learns of it.
                 t = tookRenewal(*k.m, kEpoch, Time{}, transport);
                 EXPECT_TRUE(t.done);
                 EXPECT_TRUE(Is(t.err, transport));
                 return {};
               }).ok());
}

TEST_F(Renewal, TakenThenTheAnswerLost) {
  ASSERT_TRUE(Renew().ok());
  k.clock->Set(KeysEpoch() + 25h);
  testserver::Fault lose;
  lose.route = std::string(testserver::kRoutePrekey);
  lose.action = "lose_answer";
  ASSERT_TRUE(server->AddFault(lose).ok());
  Partial<std::optional<protocol::Prekey>> r = Renew();
  EXPECT_FALSE(r.ok());
  // 25 hours is 90000 seconds. The server now holds kEpoch + 90000 while the client has recorded
  // only kEpoch, and the next renewal has to settle that gap.
  const uint64_t lost = kEpoch + 25 * 3600;
  EXPECT_EQ(ServerSerial(), lost);  // the server took it
  EXPECT_EQ(Published(), kEpoch);

  k.clock->Set(KeysEpoch() + 26h);
  r = Renew();
  ASSERT_TRUE(r.ok()) << r.error.message();
  // The lost serial was taken, so it is not sent again: the new number comes from the clock,
  // kEpoch + 93600, and is above the one the server holds.
  EXPECT_EQ(r.value->Serial, kEpoch + 26 * 3600);
  EXPECT_EQ(ServerSerial(), kEpoch + 26 * 3600);
  EXPECT_EQ(Published(), kEpoch + 26 * 3600);
  ServedDecrypts();
}

TEST_F(Renewal, RegistersWhenTheServerForgotTheMailbox) {
  ASSERT_TRUE(Renew().ok());
  // A marker for the steps below. It has to survive as long as the mailbox still exists on the
  // server and go only when the client registers again.
  ASSERT_TRUE(k.Locked([&] { return k.m->update([](Store& s) { return s.put("box", "acl", "{}"); }); }).ok());
  // The mailbox record as served now, kept so that it can be replayed after the server has lost
  // its state.
  const std::string record =
      nevrik::testing::RunCommand("curl -s " + server->http_url() + "/v1/" + k.m->Address()->String()).output;

  // The PUT, not handled, says no such mailbox while the record says it
  // exists: the first error comes back.
  protocol::Code missing("mailbox_not_found");
  protocol::Problem problem;
  problem.Type = missing.TypeURI();
  problem.Title = "Not Found";
  problem.Status = missing.Status();
  problem.Code = missing;
  const std::string body = json::Marshal(problem);
  testserver::Fault notFound;
  notFound.route = std::string(testserver::kRoutePrekey);
  notFound.action = "raw";
  notFound.body = "HTTP/1.1 404 Not Found\r\nContent-Type: application/problem+json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ASSERT_TRUE(server->AddFault(notFound).ok());
  // This begins serial kEpoch + 90000. The raw answer keeps the PUT from being handled, so the
  // serial stays begun and the server stays at kEpoch.
  k.clock->Set(KeysEpoch() + 25h);
  Partial<std::optional<protocol::Prekey>> r = Renew();
  EXPECT_EQ(code(r.error), "mailbox_not_found") << r.error.message();
  EXPECT_TRUE(k.Get("box", "acl").has_value());
  EXPECT_EQ(ServerSerial(), kEpoch);

  // Handled, then answered mailbox_not_found while the server serves the
  // statement: done, without an error.
  server->ClearFaults();
  testserver::Fault taken;
  // Unlike the raw answer before, this one replaces the reply to a PUT that was handled. The
  // client has to look at what the server serves to find that its statement arrived.
  taken.route = std::string(testserver::kRoutePrekey);
  taken.problem = "mailbox_not_found";
  ASSERT_TRUE(server->AddFault(taken).ok());
  k.clock->Set(KeysEpoch() + 25h + 30min);
  r = Renew();
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(Published(), kEpoch + 25 * 3600);  // the begun serial, sent again
  EXPECT_TRUE(k.Get("box", "acl").has_value());

  // Forgotten between the read and the PUT: box/acl goes, and it registers.
  server->ClearFaults();
  // The reset forgets the mailbox while the scripted read still returns the old record. The client
  // therefore sends a PUT for a mailbox it believes exists and learns otherwise only from the
  // answer.
  server->ResetState();
  testserver::Fault served;
  served.route = std::string(testserver::kRouteMailbox);
  served.status = 200;
  served.body = record;
  ASSERT_TRUE(server->AddFault(served).ok());
  k.clock->Set(KeysEpoch() + 26h);
  r = Renew();
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_FALSE(k.Get("box", "acl").has_value());
  EXPECT_TRUE(server->Mailbox(k.m->Address()->String()).registered);
  EXPECT_EQ(ServerSerial(), kEpoch + 26 * 3600);
}

// The certificate switch renews under a new certificate each time; a kept
// restore refusal stops it before any request.
TEST_F(Renewal, TheCertificateSwitchSignsUnderANewCertificate) {
  Partial<std::optional<protocol::Prekey>> r = Renew();
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->Rank, 0u);

  // One hour is well short of the 24 at which a renewal falls due, so it is the switch itself that
  // renews here.
  k.clock->Set(KeysEpoch() + 1h);
  r = RenewUnderCertificate(*k.m, Context::Background());
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value);
  const uint64_t first = r.value->Rank;
  EXPECT_GT(first, 0u);
  EXPECT_EQ(ServerSerial(), r.value->Serial);

  k.clock->Set(KeysEpoch() + 2h);
  r = RenewUnderCertificate(*k.m, Context::Background());
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(r.value);
  // A higher rank than before shows that a fresh certificate was issued and the earlier one not
  // used again.
  EXPECT_GT(r.value->Rank, first);

  const size_t puts = Puts();
  // A key file the state does not name: the lock keeps the restore refusal.
  ASSERT_TRUE(newAgeKey(k.m->path({"prekeys", "7.agekey"}), k.clock->Now()).ok());
  r = RenewUnderCertificate(*k.m, Context::Background());
  EXPECT_FALSE(r.value);
  ASSERT_NE(As<RefusedError>(r.error), nullptr);
  EXPECT_EQ(As<RefusedError>(r.error)->Code, "restore_required");
  EXPECT_EQ(Puts(), puts);
}

// A renewal stopped at each of its durable steps, by a failure and by a
// killed child; then a fresh Mailbox renews.
class Interrupted : public Renewal, public ::testing::WithParamInterface<bool> {};

// The first prekey, under a working key's certificate when certified.
Error First(KeyedMailbox& k, bool certified) {
  // Rekey is called without the lock and renewAs inside it, as elsewhere in these tests; the two
  // must not be swapped without changing the locking around them.
  if (!certified) return Rekey(*k.m, Context::Background()).error;
  return k.Locked([&]() -> Error { return renewAs(*k.m, Context::Background(), true, true).error; });
}

// A renewal of the mailbox of ReopenArgs, stopped at durable step args[4].
NEVRIK_CHILD_ROLE("rekey.renew", args) {
  testing::Reopened r(args);
  // Armed after the mailbox is open and just before Rekey, so that the step index counts from the
  // renewal's first durable step, as in the counted run.
  testing::ExitAtStep(std::stoul(args.at(4)));
  return Rekey(*r.m, Context::Background()).ok() ? 0 : 1;
}

TEST_P(Interrupted, AnywhereIsCompletedOrDiscarded) {
  const bool certified = GetParam();
  ASSERT_TRUE(First(k, certified).ok());
  k.clock->Set(KeysEpoch() + 25h);

  // The steps of one renewal, counted on a copy of the run.
  std::vector<std::pair<faults::Step, std::string>> steps;
  {
    KeyedMailbox dry;
    testserver::Options o;
    o.clock = dry.clock;
    testserver::Server s2(o);
    ASSERT_TRUE(s2.Start().ok());
    Connect(dry, s2.http_url());
    ASSERT_TRUE(First(dry, certified).ok());
    dry.clock->Set(KeysEpoch() + 25h);
    // Installed after the first prekey and the clock change, so it records the steps of the second
    // renewal alone. It ends with this block and does not see the rounds below.
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      steps.emplace_back(s, std::string(path));
      return {};
    });
    ASSERT_TRUE(Rekey(*dry.m, Context::Background()).ok());
  }
  // Guards the loops: with an empty or very short list of steps they would pass while testing next
  // to nothing.
  ASSERT_GT(steps.size(), 5u);

  uint64_t last = kEpoch;
  int round = 0;
  for (bool kill : {false, true}) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(std::to_string(i) + " " + std::string(faults::StepName(steps[i].first)) + " " +
                   steps[i].second + (kill ? " killed" : " failed"));
      // Each round is an hour later than the last, so its renewal gets a higher serial from the
      // clock: kEpoch + 93600 in the first round, kEpoch + 97200 in the second.
      k.clock->Set(KeysEpoch() + 25h + std::chrono::hours(++round));
      testing::StopAtStep(i, kill, [&] { return Rekey(*k.m, Context::Background()).ok(); },
                          {"rekey.renew", testing::ReopenArgs(k, server->http_url())});
      const uint64_t after = Published();
      EXPECT_GE(after, last);
      last = after;
      // The server may be ahead of the client when the stop fell between its taking the prekey and
      // the client's recording it. It must never be behind, or the client would have recorded a
      // prekey that was not taken.
      EXPECT_GE(ServerSerial(), after);

      // Reopened so that recovery rests on what is on disk, as after a crash, and not on what the
      // stopped run left in memory.
      Connect(k, server->http_url());
      Partial<std::optional<protocol::Prekey>> r = Renew();
      ASSERT_TRUE(r.ok()) << r.error.message();
      EXPECT_GE(Published(), last);
      last = Published();
      EXPECT_EQ(ServerSerial(), last);
      ServedDecrypts();
      EXPECT_FALSE(k.Get("intent", "renewal").has_value());
      EXPECT_FALSE(k.Get("box", "renew-failed").has_value());
      ASSERT_TRUE(k.Locked([&]() -> Error {
                     Result<uint64_t> rank = rankOf(*k.m, last);
                     // Compares two truths: a certified mailbox must have the taken serial as its
                     // rank, and one signed by the identity must not. A recovery that changed the
                     // kind of signer would fail here.
                     EXPECT_EQ(rank.ok() && *rank == last, certified);
                     // No working key below the taken serial is left.
                     Result<std::vector<std::string>> work = matching(k.m->path({"work", "*"}));
                     for (const std::string& f : *work) {
                       EXPECT_NE(f.find("/" + std::to_string(last)), std::string::npos) << f;
                     }
                     return {};
                   }).ok());
      // Every key file is named by the state.
      ASSERT_TRUE(k.Locked([&]() -> Error {
                     Result<std::vector<std::string>> files = matching(k.m->path({"prekeys", "*"}));
                     NamedKeys named;
                     NEVRIK_TRY(k.m->view([&](Store& s) -> Error {
                       Result<NamedKeys> n = namedKeys(s);
                       if (n.ok()) named = *n;
                       return n.error();
                     }));
                     // A key file left behind by an interrupted run would do lasting harm: as the
                     // certificate switch test shows, one that the state does not name makes later
                     // renewals end in restore_required.
                     for (const std::string& f : *files) {
                       std::optional<uint64_t> serial = serialOfKeyFile(f);
                       EXPECT_TRUE(serial && named(*serial)) << f;
                     }
                     return {};
                   }).ok());
    }
  }
}

// Runs the whole interruption test twice, since a certified renewal also has working key files and
// a rank to bring through each stop.
INSTANTIATE_TEST_SUITE_P(Signers, Interrupted, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Certificate" : "Identity"; });

}  // namespace
}  // namespace nevrik::client
