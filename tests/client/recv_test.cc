/*
 * Checks how a received ciphertext is judged and how the records around receiving are kept and
 * pruned. The Judge tests call judge under the mailbox's lock, with callbacks in place of
 * decryption and pinning, and expect a delivery, a refusal, a duplicate or, when the mailbox
 * itself is at fault, an error. Replays are recognised only from what recordSeen has stored, so
 * those tests deliver and record a message before sending it again. The remaining tests cover
 * which errors a renewal mends, the order of owed records, and the cutoff at which seen records
 * are pruned.
 */
#include "client/recv.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/clock.h"
#include "client/errors.h"
#include "client/follow.h"
#include "client/kept.h"
#include "client/mailbox.h"
#include "client/revocation.h"
#include "client/store.h"
#include "client_testing.h"
#include "sender_testing.h"
#include "protocol/namespaces.h"
#include "protocol/pad.h"
#include "protocol/revocation.h"
#include "protocol/signature.h"
#include "ssh/signer.h"

namespace nevrik::client {
namespace {

using testing::TempDir;
using testing::TestSender;

using testing::FixedClock;
using testing::kNow;



// Errors for the decrypt callbacks below. The first two are recognised by noStanza and
// manyStanzas. ErrBadKey is matched by neither and so takes the general path of a failed
// decryption.
inline constexpr Sentinel ErrNoStanza{"no stanza"};
inline constexpr Sentinel ErrManyStanzas{"many stanzas"};
inline constexpr Sentinel ErrBadKey{"bad key"};

// Holds one mailbox and the Judging value handed to judge. The callbacks in it capture this
// fixture and point at its members, so a test can change them or read what they recorded.
class Judge : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Now = std::make_shared<FixedClock>();
    m = testing::MustMailbox(t.path(), o);
    protocol::Identity mine = testing::NewIdentity();
    // The address is read before the identity is moved into the mailbox.
    own = mine.Address();
    m->setIdentityForTest(std::move(mine));
    lookups.insert(sender.identity.Address());  // no server here: the sender counts as asked
    with.decrypt.load = [] { return Error(); };
    // Nothing is really decrypted: three fixed words choose an error, and any other bytes come
    // back as their own plaintext. What sender.Seal returns therefore reaches the examination
    // unchanged.
    with.decrypt.open = [](ByteSpan c, const age::OpenedWatch&) -> Result<RawBuffer> {
      std::string_view text = AsText(c);
      if (text == "none") return ErrNoStanza;
      if (text == "many") return ErrManyStanzas;
      if (text == "bad") return ErrBadKey;
      return RawBuffer::Of(c);
    };
    with.decrypt.noStanza = [](const Error& e) { return Is(e, ErrNoStanza); };
    with.decrypt.manyStanzas = [](const Error& e) { return Is(e, ErrManyStanzas); };
    with.pin = [this](Mailbox&, const protocol::Identity& who) {
      pins.push_back(who.Address());
      return Error();
    };
    // Only the address is kept, so judge sees whatever the set holds at the time of the call.
    with.lookups = &lookups;
    with.judged = [this] { judged++; };
  }

  // Each judgement also tells the drain it is done with the ciphertext
  // exactly when it lands the message, and never when a refusal could
  // still keep the ciphertext.
  Result<Judged> Run(const Buffer& c) {
    // Starts as an error, so a callback that never ran cannot look like a judgement. judge's own
    // failure stays in out, and e reports only the lock.
    Result<Judged> out = Error::New("not run");
    judged = 0;
    Error e = m->lockedDo(Context::Background(), [&] {
      out = judge(*m, Context::Background(), c, messageID(c), with);
      return Error();
    });
    EXPECT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(judged, out.ok() && out->delivery ? 1 : 0);
    return out;
  }
  // Judges c and then records its envelope under id in a separate update. Tests of replays need
  // both, and the delivery must have succeeded first.
  void Seen(const std::string& id, const Buffer& c) {
    Result<Judged> j = Run(c);
    ASSERT_TRUE(j.ok() && j->delivery);
    ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
      return m->update([&](Store& s) { return recordSeen(s, id, j->delivery->Envelope); });
    }).ok());
  }

  TempDir t;
  std::unique_ptr<Mailbox> m;
  protocol::Address own;
  TestSender sender{FromUnixSeconds(kNow - 60)};
  std::set<protocol::Address> lookups;
  std::vector<protocol::Address> pins;
  int judged = 0;
  Judging with;
};

TEST_F(Judge, DeliversTheKeptLineAndPins) {
  const Buffer c = sender.Seal(own);
  Result<Judged> j = Run(c);
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_TRUE(j->delivery.has_value());
  // The three outcomes exclude each other, so a delivery must carry neither of the other two.
  EXPECT_FALSE(j->refusal || j->duplicate);
  const Delivery& d = *j->delivery;
  EXPECT_EQ(d.ID, messageID(c));
  Result<std::string> line = keptLineOf(d.Envelope);
  ASSERT_TRUE(line.ok());
  // The line in the delivery is the one derived from its envelope, and looking it up in the
  // mailbox afterwards must find it with the same body.
  EXPECT_EQ(d.Line, *line);
  ASSERT_TRUE(keptLine(*m, d.Line).has_value());
  // The body copied out of the plaintext as it landed.
  EXPECT_EQ(keptLine(*m, d.Line)->Env.Body, d.Envelope.Body);
  EXPECT_FALSE(d.Envelope.Body.empty());
  EXPECT_EQ(d.findings.Identity, sender.identity.Address());
  EXPECT_TRUE(d.findings.Signed);
  EXPECT_EQ(pins, std::vector<protocol::Address>{sender.identity.Address()});
}

TEST_F(Judge, RefusesWithTheirCodesAndWords) {
  TestSender stranger{FromUnixSeconds(kNow - 60)};
  // The first three cases fail in the open callback and the rest in the examination of the
  // plaintext. The expired one was sent eight days before the clock's now, 691200 seconds.
  struct Case {
    const char* what;
    Buffer ciphertext;
    std::string_view code, words;  // words "" : the examination's own
  } cases[] = {
      {"no stanza", ToBuffer("none"), kDecryptError,
       "it is encrypted to no recipient of a prekey's type, which no server takes as a send: nothing was decrypted"},
      {"several stanzas", ToBuffer("many"), kDecryptError,
       "it is not encrypted to exactly one recipient of a prekey's type, as every server takes a send: nothing was "
       "decrypted"},
      {"another key", ToBuffer("bad"), kDecryptError, "it does not decrypt with this mailbox's prekeys"},
      {"not a plaintext", ToBuffer("{}"), protocol::kMalformedMessage, ""},
      {"signed for another mailbox", sender.Seal(stranger.identity.Address()), protocol::kInvalidSignature, ""},
      {"expired", sender.Seal(own, [](protocol::Envelope& e) { e.SentAt = FromUnixSeconds(kNow - 8 * 86400); }),
       protocol::kMessageExpired, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Judged> j = Run(c.ciphertext);
    ASSERT_TRUE(j.ok()) << j.error().message();
    ASSERT_TRUE(j->refusal.has_value());
    EXPECT_FALSE(j->delivery || j->duplicate);
    EXPECT_EQ(j->refusal->Code, c.code);
    if (!c.words.empty()) {
      EXPECT_EQ(j->refusal->Reason, c.words);
    }
    EXPECT_EQ(j->refusal->ID, messageID(c.ciphertext));
    // The findings of a refusal carry the time of the mailbox's clock, even when nothing could be
    // decrypted.
    EXPECT_EQ(j->refusal->Findings.At, FromUnixSeconds(kNow));
  }
  // No refusal in the table may pin its sender, including the two whose messages came from a real
  // one.
  EXPECT_TRUE(pins.empty());
}

TEST_F(Judge, KeysThatFailAreTheMailboxsOwnFault) {
  // When the keys cannot be loaded, the result is an error and not a refusal. A refusal would
  // blame the message for a fault that lies with the mailbox.
  with.decrypt.load = [] { return Error(ErrBadKey); };
  Result<Judged> j = Run(sender.Seal(own));
  ASSERT_FALSE(j.ok());
  EXPECT_TRUE(Is(j.error(), ErrBadKey));
}

TEST_F(Judge, ARevokedSenderIsRefusedAndItsSignatureProvesNothing) {
  Result<std::string> sig = protocol::SignRevocation(*sender.signer, sender.identity.Address());
  ASSERT_TRUE(sig.ok());
  // The revocation is signed with the sender's own key and kept before the message is judged.
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] { return keepRevocation(*m, sender.identity, *sig); }).ok());

  Result<Judged> j = Run(sender.Seal(own));
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_TRUE(j->refusal.has_value());
  EXPECT_EQ(j->refusal->Code, kSenderRevoked);
  // With the key revoked its signature no longer counts, so what the message says of itself is
  // cleared. The identity stays, to tell whose message was refused.
  EXPECT_FALSE(j->refusal->Findings.Signed);
  EXPECT_EQ(j->refusal->Findings.Identity, sender.identity.Address());
  EXPECT_TRUE(j->refusal->Findings.MsgID.empty());

  // Expired and revoked: the clock's refusal, its findings cleared too.
  j = Run(sender.Seal(own, [](protocol::Envelope& e) { e.SentAt = FromUnixSeconds(kNow - 8 * 86400); }));
  ASSERT_TRUE(j.ok() && j->refusal);
  // When both reasons apply, the code is that of the expiry, yet the findings are cleared as for a
  // revoked sender.
  EXPECT_EQ(j->refusal->Code, protocol::kMessageExpired);
  EXPECT_FALSE(j->refusal->Findings.Signed);
  EXPECT_FALSE(j->refusal->Findings.SentAt.has_value());
  EXPECT_EQ(j->refusal->Findings.Identity, sender.identity.Address());
  EXPECT_TRUE(pins.empty());
}

TEST_F(Judge, ReplaysAreRefusedAndSecondCopiesAreDuplicates) {
  const Buffer first = sender.Seal(own);
  Seen(messageID(first), first);
  // Forgets the pin of the first delivery, so the count further down belongs to the duplicate
  // alone.
  pins.clear();

  // The same ciphertext under another server id.
  Result<Judged> again = Run(first);
  ASSERT_TRUE(again.ok() && again->refusal);
  EXPECT_EQ(again->refusal->Code, kAlreadyReceived);
  EXPECT_EQ(again->refusal->Reason, "message_already_received: this ciphertext was already received");

  // Another ciphertext of the same sender and msg_id (a flush after a lost
  // answer): a duplicate, pinned all the same.
  const Buffer second = sender.Seal(own, [](protocol::Envelope& e) { e.Body = R"("hello again")"; });
  Result<Judged> dup = Run(second);
  ASSERT_TRUE(dup.ok()) << dup.error().message();
  EXPECT_TRUE(dup->duplicate);
  EXPECT_FALSE(dup->delivery || dup->refusal);
  EXPECT_EQ(pins.size(), 1u);

  // Another msg_id is new.
  Result<Judged> fresh = Run(sender.Seal(own, {}, "1f8fad5b-d9cb-469f-a165-70867728950e"));
  ASSERT_TRUE(fresh.ok() && fresh->delivery);
}

TEST(RenewalMends, OnlyTheOwnMailboxsFailures) {
  auto api = [](std::string code) {
    auto v = std::make_shared<APIError>();
    v->Status = 404;
    v->Problem.Code = protocol::Code(std::move(code));
    return MakeErrorFrom(v);
  };
  const Error renews = refuseRenews("sealed to a prekey this mailbox no longer has");
  struct Case {
    const char* what;
    Error err;
    bool mends;
  } cases[] = {
      {"a refusal a renewal mends", Wrap("GET x", renews), true},
      {"the server no longer knows the mailbox", api("mailbox_not_found"), true},
      {"about another mailbox", aboutOther(api("mailbox_not_found")), false},
      {"about another mailbox, wrapped", Wrap("whether", aboutOther(renews)), false},
      {"another refusal", refuse("no"), false},
      {"another code", api("message_not_found"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(renewalMends(c.err), c.mends) << c.what;
  Error owed = MakeError<RenewalOwed>(renews);
  // The outer error still matches the refusal it was made from, so callers that test for that one
  // keep working.
  EXPECT_TRUE(Is(owed, renews));
  EXPECT_EQ(owed.message(), renews.message() +
                                "; the renewal that mends this failed in a way a wait may mend, and a later recv "
                                "tries again");
}

TEST(Owed, RecordsInOrderOfTheirSequence) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  std::vector<std::string> keys;
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
    return m->update([&](Store& s) -> Error {
      // The ids are added in descending order, b before a. Keys that followed the id and not the
      // sequence would come out the other way round.
      for (const std::string& id : {std::string(64, 'b'), std::string(64, 'a')}) {
        Result<std::string> k = owe(s, id);
        if (!k.ok()) return k.error();
        keys.push_back(*k);
      }
      return {};
    });
  }).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{serialKey(1), serialKey(2)}));
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
    return m->view([&](Store& s) -> Error {
      EXPECT_EQ(s.get("owed", serialKey(1)), std::string(64, 'b'));
      EXPECT_EQ(s.get("owed", serialKey(2)), std::string(64, 'a'));
      return {};
    });
  }).ok());
}

TEST(SeenRecords, PruneKeepsTheCutOffSecond) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  const int64_t now = 1767225600;
  auto envelope = [](int64_t sent, std::string msg_id) {
    protocol::Envelope e;
    e.From = testing::NewIdentity().Address();
    e.SentAt = FromUnixSeconds(sent);
    e.MsgID = std::move(msg_id);
    return e;
  };
  const std::string before(64, 'a'), at(64, 'b'), early(64, 'c');
  // One second past the cutoff, while the next envelope lies exactly on it. The first must go and
  // the second stay.
  const protocol::Envelope eb = envelope(now - kSeenKeep - 1, "m1");
  const protocol::Envelope ea = envelope(now - kSeenKeep, "m2");
  const protocol::Envelope ee = envelope(-5, "m3");  // before 1970: sorts first
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
    return m->update([&](Store& s) -> Error {
      NEVRIK_TRY(recordSeen(s, before, eb));
      NEVRIK_TRY(recordSeen(s, at, ea));
      return recordSeen(s, early, ee);
    });
  }).ok());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] { return pruneSeen(*m, FromUnixSeconds(now)); }).ok());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&]() -> Error {
    EXPECT_FALSE(*seenHash(*m, before));
    // A seen message can be found by its hash and by sender with msg_id, and it has an entry in
    // the time index. Pruning must take all of them together, or a pruned message would still be
    // found one way.
    EXPECT_FALSE(*seenMsgID(*m, eb.From, "m1"));
    EXPECT_FALSE(*seenHash(*m, early));
    EXPECT_TRUE(*seenHash(*m, at));
    EXPECT_TRUE(*seenMsgID(*m, ea.From, "m2"));
    return m->view([&](Store& s) -> Error {
      EXPECT_EQ(s.get("seen", at), std::to_string(now - kSeenKeep) + " " + ea.From.String() + " m2");
      int times = 0;
      NEVRIK_TRY(s.each("seen-time", [&](std::string_view key, std::optional<std::string_view>) -> Error {
        times++;
        // An index key is eight bytes of time followed by the hash, so dropping the first eight
        // leaves the hash.
        EXPECT_EQ(key.substr(8), at);
        return {};
      }));
      EXPECT_EQ(times, 1);
      return {};
    });
  }).ok());

  // A prune with nothing due keeps the oldest time it saw; a record added
  // since, and a later cutoff past that time, are still pruned.
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] { return pruneSeen(*m, FromUnixSeconds(now)); }).ok());
  const std::string older(64, 'd');
  // Ten seconds before the cutoff and recorded after the prune that found nothing due. If that
  // prune's remembered oldest time were still trusted, this record would be skipped.
  const protocol::Envelope eo = envelope(now - kSeenKeep - 10, "m4");
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
    return m->update([&](Store& s) -> Error { return recordSeen(s, older, eo); });
  }).ok());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] { return pruneSeen(*m, FromUnixSeconds(now)); }).ok());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&]() -> Error {
    EXPECT_FALSE(*seenHash(*m, older));
    EXPECT_TRUE(*seenHash(*m, at));
    return {};
  }).ok());
  // Nothing is due at this time, so the oldest time is remembered once more. One second later the
  // cutoff has passed the record that lay on it, and it must go.
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] { return pruneSeen(*m, FromUnixSeconds(now)); }).ok());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] { return pruneSeen(*m, FromUnixSeconds(now + 1)); }).ok());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&]() -> Error {
    EXPECT_FALSE(*seenHash(*m, at));
    return {};
  }).ok());
}

}  // namespace
}  // namespace nevrik::client
