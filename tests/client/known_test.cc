// The own record as the server serves it, and the not-made record.
#include "client/known.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "age/hybrid.h"
#include "client/files.h"
#include "client/signer.h"
#include "keys_testing.h"
#include "protocol/certificate.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::KeyedMailbox;
using testing::ServedMailbox;

// Drives noteServed, known and the not-made record with statements that a fake-clock mailbox keeps
// itself or that a test signs with chosen keys. Statement signs one without storing it, Note
// verifies it and hands it to noteServed inside the mailbox's lock, and Kept reads back what was
// recorded. The steps of a test share one mailbox, so each starts from the state the step before
// it left, and their order matters. The last test goes through a test server instead, with a good
// record, one that does not verify and an error answer.
struct Served {
  std::string statement;
  std::string signature;
};

// A statement of serial by signer, not kept anywhere by the mailbox.
Served Statement(KeyedMailbox& k, uint64_t serial, sign::Signer& signer, uint64_t rank, std::string recipient = "") {
  protocol::Prekey p;
  p.Address = k.m->id->Address();
  p.Serial = serial;
  p.Rank = rank;
  // With no recipient given, the private half of the fresh key is dropped at once, so no prekey
  // file of the mailbox can hold it.
  if (recipient.empty()) recipient = age::HybridIdentity::Generate()->ToRecipient().String();
  p.Key = recipient;
  // Whole seconds, as Publish does it: from the fake clock's start this is 2026-03-08T12:00:00Z.
  p.NotAfter = std::chrono::floor<std::chrono::seconds>(k.clock->Now()) + 24h * 7;
  return Served{p.Statement(), *signer.Statement(p)};
}

// noteServed of a statement, as known runs it after the record verified.
Own Note(KeyedMailbox& k, const Served& s, Error* err) {
  Own own;
  *err = k.Locked([&]() -> Error {
    // A statement that does not verify ends here, with own still as constructed and the reason in
    // err, so callers look at err before they trust own's members.
    Result<protocol::VerifiedPrekey> v = protocol::VerifyPrekeyRecord(*k.m->id, s.statement, s.signature);
    if (!v.ok()) return v.error();
    own.at = At::kServed;
    own.statement = v->prekey;
    own.signer = v->signer;
    // Sets own.notMade and may change the store, which is why it runs under the lock that Locked
    // takes.
    return noteServed(*k.m, own, s.statement);
  });
  return own;
}

// A failed read is reported as a test failure as well as returned as nothing, so a check that no
// record is kept cannot pass unnoticed on an error.
std::optional<NotMade> Kept(KeyedMailbox& k) {
  Result<std::optional<NotMade>> r = notMade(*k.m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::nullopt;
}

TEST(NotMade, WhatTheMailboxMadeOrHoldsIsNotCalledNotMade) {
  KeyedMailbox k;
  // This puts serial 5 in the prekeys and made buckets, so the mailbox starts out knowing one
  // statement of its own.
  ASSERT_TRUE(k.Publish(5, false).ok());
  Error err;

  // Someone else's statement under the identity: recorded.
  Served foreign = Statement(k, 6, *k.m->identity, 0);
  Own own = Note(k, foreign, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(own.notMade);
  std::optional<NotMade> nm = Kept(k);
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->Serial, 6u);
  EXPECT_EQ(nm->CertificateSerial, 0u);
  // The time of the read comes from the mailbox's clock, which nothing in this test moves from
  // KeysEpoch.
  EXPECT_EQ(nm->ReadAt, "2026-03-01T12:00:00Z");

  // The kept statement served: the not-made record goes.
  std::optional<std::string> raw = k.Get(kPrekeysBucket, serialKey(5));
  // The statement and signature are taken from the stored record rather than signed anew, so what
  // is served is exactly what Publish kept.
  PrekeyRecord mine;
  ASSERT_TRUE(json::Unmarshal(*raw, &mine).ok());
  own = Note(k, Served{std::string(mine.statement()), std::string(mine.signature())}, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  // The record of serial 6 was there a step ago, so an empty Kept below means that it was removed,
  // not that it was never written.
  EXPECT_FALSE(own.notMade);
  EXPECT_FALSE(Kept(k));

  // Made here, its record pruned since: "made" still knows it.
  Served pruned = Statement(k, 7, *k.m->identity, 0);
  // Only the made bucket learns of serial 7. The prekeys bucket has no entry for it, so the
  // statement can be recognised by madeKey alone.
  ASSERT_TRUE(k.Locked([&] {
                 return k.m->update([&](Store& s) { return s.put(kMadeBucket, madeKey(pruned.statement), serialKey(7)); });
               }).ok());
  EXPECT_FALSE(Note(k, pruned, &err).notMade);
  EXPECT_FALSE(Kept(k));

  // The prekey file of its serial holds the recipient (a restore that lost
  // the state).
  age::HybridIdentity key = *age::HybridIdentity::Generate();
  // The file name carries the serial, 8, and neither bucket has an entry for it, so this file is
  // the only trace of the key.
  const std::string file = k.m->path({"prekeys", "8.agekey"});
  ASSERT_TRUE(makeDir(k.m->path({"prekeys"})).ok());
  const crypto::SecretBuffer secret = key.String();
  ASSERT_TRUE(writeFile(file, "# created: 2026-03-01T12:00:00Z\n# public key: " + key.ToRecipient().String() + "\n" +
                                  std::string(reinterpret_cast<const char*>(secret.data()), secret.size()) + "\n")
                  .ok());
  // The recipient is passed in because Statement would otherwise generate another key, which the
  // file does not hold.
  EXPECT_FALSE(Note(k, Statement(k, 8, *k.m->identity, 0, key.ToRecipient().String()), &err).notMade);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Kept(k));
}

TEST(NotMade, UnderCertificateNineTellsWhoseWorkingKeyItIs) {
  KeyedMailbox k;
  ASSERT_TRUE(k.Publish(5, false).ok());
  Error err;
  // This mailbox's own working key of serial 9 signed a statement it never kept.
  std::shared_ptr<sign::Work> own9;
  // makeWork runs under the lock, and own9 keeps the working key alive after the lambda returns,
  // for signing outside it.
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 Result<Worker> w = makeWork(*k.m, 9, 24h * 30);
                 if (!w.ok()) return w.error();
                 own9 = w->work;
                 return {};
               }).ok());
  // The rank names the certificate's serial, as in Publish, so serial 9 with rank 9 is recorded
  // with CertificateSerial 9.
  Own own = Note(k, Statement(k, 9, *own9, 9), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(own.notMade);
  std::optional<NotMade> nm = Kept(k);
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->CertificateSerial, 9u);
  EXPECT_TRUE(nm->OwnCertificate);
  EXPECT_NE(nm->Words().find("nevrik cert revoke-earlier"), std::string::npos);

  // A certificate 9 of someone else's key, by this identity.
  std::shared_ptr<sign::Work> other;
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 Result<ssh::PrivateKey> key = ssh::GeneratePrivateKey("ssh-ed25519");
                 // A certificate that verifies over a key the mailbox does not hold: the key pair
                 // is new, the mailbox's identity certifies it as serial 9, and the joined signer
                 // puts the two together.
                 Result<protocol::Certificate> cert =
                     k.m->identity->Certify(*k.m->id, key->public_key(), 9, k.clock->Now(), 24h * 30);
                 if (!cert.ok()) return cert.error();
                 Result<std::unique_ptr<ssh::Signer>> plain = key->NewSigner();
                 Result<std::unique_ptr<ssh::Signer>> joined = cert->Signer(std::move(*plain));
                 if (!joined.ok()) return joined.error();
                 other = std::make_shared<sign::Work>(std::move(*joined), nullptr);
                 return {};
               }).ok());
  own = Note(k, Statement(k, 9, *other, 9), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  nm = Kept(k);
  ASSERT_TRUE(nm);
  // Serial and rank are 9 in both halves of this test and only the key differs, so the answer
  // cannot come from the numbers alone.
  EXPECT_FALSE(nm->OwnCertificate);
  EXPECT_NE(nm->Words().find("this mailbox's identity certified someone else's working key"), std::string::npos);
}

TEST(NotMade, AServedOwnSerialAboveThePublishedIsTaken) {
  KeyedMailbox k;
  ASSERT_TRUE(k.Publish(5, false).ok());
  ASSERT_TRUE(k.Publish(8, false).ok());
  // Under a certificate of another serial: not taken.
  ASSERT_TRUE(k.Publish(12, true).ok());
  // Each Publish moved box/serial, which now stands at 12. Setting it back to 5 leaves 8 and 12
  // kept but not taken, and the made-up pass is there to see whether it is dropped.
  ASSERT_TRUE(k.Locked([&] {
                 return k.m->update([](Store& s) -> Error {
                   Error e = s.put(kBoxBucket, "serial", "5");
                   if (!e.ok()) return e;
                   return s.put(kBoxBucket, "pass", "x\ny");
                 });
               }).ok());
  // Serves a statement from the mailbox's own store again, so noteServed meets one it knows.
  auto record = [&](uint64_t n) {
    PrekeyRecord r;
    EXPECT_TRUE(json::Unmarshal(*k.Get(kPrekeysBucket, serialKey(n)), &r).ok());
    return Served{std::string(r.statement()), std::string(r.signature())};
  };
  Error err;
  Note(k, record(8), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  // 8 is above 5 and signed by the identity, so the published serial moves up to it and the stored
  // pass goes.
  EXPECT_EQ(k.Get(kBoxBucket, "serial"), "8");
  EXPECT_FALSE(k.Get(kBoxBucket, "pass"));
  EXPECT_FALSE(takenAt(*k.m, 8));  // learnt from a read: no time taken

  // A statement of serial 13 signed under certificate 12.
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 // The working key that Publish(12, true) made is fetched again, and signs with
                 // rank 12 a statement whose serial is 13.
                 Result<Worker> w = worker(*k.m, 12);
                 if (!w.ok()) return w.error();
                 Served s13 = Statement(k, 13, *w->work, 12);
                 PrekeyRecord r;
                 r.Statement = json::Bytes(AsBytes(s13.statement));
                 r.Signature = json::Bytes(AsBytes(s13.signature));
                 r.Made = "2026-03-01T12:00:00Z";
                 // Written straight to the prekeys bucket, leaving box/serial alone, so that any
                 // move of it comes from Note.
                 return k.m->update([&](Store& s) { return s.put(kPrekeysBucket, serialKey(13), json::Marshal(r)); });
               }).ok());
  Note(k, record(13), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  // 13 is above 8 and the mailbox keeps the statement, but its certificate's serial is 12, not 13,
  // so box/serial stays.
  EXPECT_EQ(k.Get(kBoxBucket, "serial"), "8");
}

TEST(NotMade, Words) {
  const std::string readAt = "2026-03-01T12:00:00Z";
  struct Case {
    // Filled in order: serial, certificate serial (0 when the identity signed), whether the
    // certificate is the mailbox's own, the time of the read, and the serial of its own statement
    // taken since (0 for none).
    NotMade record;
    const char* opening;
    const char* ending;
  } cases[] = {
      {{9, 4, true, readAt, 0},
       "at its read of itself at 2026-03-01T12:00:00Z, this mailbox's server served a prekey statement in its name, "
       "serial 9 under certificate 4, that this mailbox did not make, under this mailbox's own certificate: whoever "
       "made it holds this mailbox's working key",
       "recv renews nothing above it."},
      {{9, 4, false, readAt, 12},
       "serial 9 under certificate 4, that this mailbox did not make, under a certificate this mailbox did not make "
       "either: this mailbox's identity certified someone else's working key.",
       "Its server has since taken this mailbox's own statement above it, serial 12, which takes the address back "
       "but not the identity."},
      {{9, 0, false, readAt, 0},
       "at its read of itself at 2026-03-01T12:00:00Z, this mailbox's server served a prekey statement in its name, "
       "serial 9, that this mailbox's identity signed and this mailbox did not make: unless it is the owner's own",
       "nevrik prekey renew renews above the statement instead, for an owner who knows whose it is. The mailbox's "
       "next read of itself that serves its own clears this"},
      {{9, 0, false, readAt, 12}, "that this mailbox's identity signed", "The mailbox's next read of itself that serves its own clears this"},
  };
  for (const Case& c : cases) {
    const std::string w = c.record.Words();
    // Both texts may stand anywhere in the words; only the closing "clears this" is tied to the
    // end.
    EXPECT_NE(w.find(c.opening), std::string::npos) << w;
    EXPECT_NE(w.find(c.ending), std::string::npos) << w;
    EXPECT_TRUE(w.ends_with("clears this")) << w;
  }
  // The record as it is kept: 0 members left out.
  EXPECT_EQ(json::Marshal(cases[2].record), R"({"serial":9,"own_certificate":false,"read_at":"2026-03-01T12:00:00Z"})");
}

TEST(Known, TheServedOwnRecord) {
  ServedMailbox s;
  Own own;
  // known reads through the server, which holds serial 5 because ServedMailbox published and
  // registered it.
  Error e = s.k->Locked([&] { return known(s.m(), Context::Background(), &own); });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(own.at, At::kServed);
  ASSERT_TRUE(own.statement);
  EXPECT_EQ(own.statement->Serial, 5u);
  EXPECT_FALSE(own.notMade);
  EXPECT_TRUE(own.bad.ok());

  // A served record that does not verify is left in bad.
  testserver::Fault f;
  f.route = std::string(testserver::kRouteMailbox);
  f.status = 200;
  protocol::MailboxResponse forged;
  // The identity document is the real one, so the prekey, a bare first line with a one-letter
  // signature, is what fails to verify.
  forged.Identity = json::Bytes(AsBytes(s.m().id->Document()));
  forged.Prekey = json::Bytes(AsBytes(std::string("nevrik-prekey-v1\n")));
  forged.PrekeySignature = json::Bytes(AsBytes(std::string("x")));
  f.body = json::Marshal(forged);
  s.fault(f);
  // The same own is passed again, still filled from the first read, so the check for no statement
  // below also shows that known clears the old one.
  e = s.k->Locked([&] { return known(s.m(), Context::Background(), &own); });
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(own.at, At::kServed);
  EXPECT_FALSE(own.bad.ok());
  EXPECT_FALSE(own.statement);

  // Any other answer leaves the read unread, its error kept.
  s.fault(testserver::kRouteMailbox, "rate_limited");
  e = s.k->Locked([&] { return known(s.m(), Context::Background(), &own); });
  // The refusal is reported in own.err and not as known's result, so a caller that looks only at
  // the result would miss it.
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(own.at, At::kUnread);
  EXPECT_EQ(code(own.err), "rate_limited");
}

}  // namespace
}  // namespace nevrik::client
