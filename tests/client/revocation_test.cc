// Kept revocations, the ended state and the proof of the server's
// revocation claims, against the test server on the mailbox's own clock.
#include "client/revocation.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/known.h"
#include "client/peer.h"
#include "keys_testing.h"
#include "protocol/pass.h"
#include "protocol/signer.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::KeyedMailbox;
using testing::ServedMailbox;
namespace ts = testserver;

// The revocation record of an identity signer for its own address, with
// the parts asked for.
struct Revoker {
  // The private half; id is built from the same key's public half, so a signature made with key
  // verifies against id. Swapping one of them between two Revokers is how the tests below make a
  // forged record.
  std::unique_ptr<ssh::Signer> key;
  protocol::Identity id;

  // Derives the identity from the public key before the signer is moved into the result; after the
  // move k holds no signer to ask.
  static Revoker New() {
    Result<std::unique_ptr<ssh::Signer>> k = ssh::GenerateEd25519Signer();
    Result<protocol::Identity> i = protocol::IdentityOf((*k)->public_key());
    return Revoker{std::move(*k), *i};
  }
  // A through of 0 leaves the certificates out, so Record(true) revokes the address alone,
  // Record(false, 50) only the certificates through 50, Record(true, 7) both, and Record(false)
  // would carry nothing but the identity.
  protocol::Revocations Record(bool address, uint64_t through = 0) const {
    protocol::Revocations r;
    r.Identity = json::Bytes(AsBytes(id.Document()));
    if (address) r.RevocationSignature = json::Bytes(AsBytes(*protocol::SignRevocation(*key, id.Address())));
    if (through != 0) {
      // The statement holds the address and the serial together and the signature is made for that
      // one statement. A signature for 40 beside a statement for 50 therefore fails to verify,
      // even though the same key made both.
      protocol::RevokedCertificates rc = *protocol::NewRevokedCertificates(id.Address(), through);
      r.RevokedCertificates = json::Bytes(AsBytes(rc.Statement()));
      r.RevokedCertificatesSignature = json::Bytes(AsBytes(*protocol::SignRevokedCertificates(*key, rc)));
    }
    return r;
  }
};

// A view of the bytes, not a copy: the json::Bytes must outlive it. Passing a field of a temporary
// record is fine within one call expression, since the temporary lives until that expression ends,
// but the view must not be stored.
std::string_view text(const json::Bytes& b) { return {reinterpret_cast<const char*>(b.data().data()), b.size()}; }

// The mailbox's own revocation record, signed by its identity.
protocol::Revocations OwnRecord(Mailbox& m, bool address, uint64_t through = 0) {
  // Built like Revoker's Record, but signed through the mailbox's own signer, so that the client
  // under test accepts it as its own. The tests sign their address revocation before the step that
  // ends the mailbox, as an ended mailbox's signers refuse.
  protocol::Revocations r;
  r.Identity = json::Bytes(AsBytes(m.id->Document()));
  if (address) r.RevocationSignature = json::Bytes(AsBytes(*m.identity->Revocation(m.id->Address())));
  if (through != 0) {
    protocol::RevokedCertificates rc = *protocol::NewRevokedCertificates(m.id->Address(), through);
    r.RevokedCertificates = json::Bytes(AsBytes(rc.Statement()));
    r.RevokedCertificatesSignature = json::Bytes(AsBytes(*m.identity->RevokedCertificates(rc)));
  }
  return r;
}

// The members a faulted answer carries beside its problem code: the server's claim with the record
// meant to prove it. An empty string in place of this makes a claim with nothing to show.
std::string Members(const protocol::Revocations& r) { return R"({"record":)" + r.MarshalJSON() + "}"; }

// Null when the error holds no RevokedError. That alone does not say whose revocation it is: Own
// is true for this mailbox's and false for a peer's, so tests check both.
const RevokedError* RevokedOf(const Error& e) { return As<RevokedError>(e); }

// An owner call, so it sends a pass and may be tried twice; it is the request that faults on
// kRouteList answer. Each use runs under the mailbox lock, inside Locked or locked.
Partial<Answer> List(Mailbox& m) {
  return owner(m, Context::Background(), "GET", mailboxPath(m, "/messages"), Send::None(), Into::None());
}

// ---- Keeping, reading back, the ended state (no server) ----

TEST(KeptRevocation, OwnEndsTheMailboxOnceAndLockedRefusesAfter) {
  // Keeps the same revocation twice. Both rounds must drop the stored pass and the renew-failed
  // mark, but only the first, which finds no revocation kept, sets ended.
  KeyedMailbox k;
  protocol::Revocations own = OwnRecord(*k.m, true);
  std::vector<bool> endedAfter;
  for (int i = 0; i < 2; ++i) {
    Partial<int> out = lockedFinished(Context::Background(), *k.m, [&]() -> Result<int> {
      // Written anew in each round, so the second one also shows that keeping a revocation already
      // held still clears these two entries.
      Error put = k.m->update([](Store& s) -> Error {
        if (Error e = s.put(kBoxBucket, "pass", "x"); !e.ok()) return e;
        return s.put(kBoxBucket, "renew-failed", "y");
      });
      if (!put.ok()) return put;
      NEVRIK_TRY(keepRevocation(*k.m, *k.m->id, text(own.RevocationSignature)));
      // Read inside the callback, straight after the keeping, because ended belongs to the running
      // call: the second round finds it unset again although the revocation is in the store.
      endedAfter.push_back(!k.m->ended.ok());
      return 0;
    });
    ASSERT_TRUE(out.ok()) << out.error.message();
    EXPECT_FALSE(k.Get(kBoxBucket, "pass"));
    EXPECT_FALSE(k.Get(kBoxBucket, "renew-failed"));
    EXPECT_EQ(k.Get(kBoxBucket, "revoked"), std::string(text(own.RevocationSignature)));
  }
  EXPECT_EQ(endedAfter, (std::vector<bool>{true, false}));

  // The second round left ended unset, so this refusal has to come from the stored revocation
  // rather than from a flag of the earlier call.
  Error f = finished(*k.m);
  ASSERT_NE(RevokedOf(f), nullptr);
  EXPECT_TRUE(RevokedOf(f)->Own);
  // The error alone would not show whether the callback had run before the refusal; this flag
  // proves the lock wrapper refuses first.
  bool ran = false;
  Error e = k.Locked([&] {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_NE(RevokedOf(e), nullptr);
  // The signers refuse too.
  EXPECT_NE(RevokedOf(k.m->identity->Message("x", *k.m->Address()).error()), nullptr);
}

TEST(KeptRevocation, AFailedUpdateKeepsNothing) {
  KeyedMailbox k;
  protocol::Revocations own = OwnRecord(*k.m, true);
  // Only the commit step fails. The writes inside the update go through and are then lost
  // together, which is the case where memory and store could come to disagree.
  faults::ScopedHook hook([](faults::Step step, std::string_view) -> Error {
    return step == faults::Step::kCommit ? Error::New("no commit") : Error();
  });
  Partial<int> out = lockedFinished(Context::Background(), *k.m, [&]() -> Result<int> {
    // Checked before the callback ends: ended may be set only once the revocation is committed.
    // Set earlier, the mailbox would refuse work on the strength of something the store does not
    // hold.
    Error e = keepRevocation(*k.m, *k.m->id, text(own.RevocationSignature));
    EXPECT_FALSE(e.ok());
    EXPECT_TRUE(k.m->ended.ok());
    return 0;
  });
  // The hook goes before the store is examined, so that what follows reads the state left behind
  // and not another injected failure.
  faults::SetHook(nullptr);
  EXPECT_FALSE(k.Get(kBoxBucket, "revoked"));
  EXPECT_TRUE(finished(*k.m).ok());
}

TEST(KeptRevocation, OneThatNoLongerVerifiesIsAnErrorNeverNotRevoked) {
  KeyedMailbox k;
  Revoker other = Revoker::New();
  // The own box/revoked holding another identity's signature.
  ASSERT_TRUE(k.m->lockedFinishedDo(Context::Background(), [&] {
                 // Goes straight to the store, past the check keepRevocation would be asked to
                 // make, to leave a signature by the wrong key under the mailbox's own entry.
                 return k.m->update([&](Store& s) {
                   return s.put(kBoxBucket, "revoked", text(other.Record(true).RevocationSignature));
                 });
               }).ok());
  // The kept bytes can prove neither that the mailbox is revoked nor that it is not, so finished
  // returns an error of its own. Treating them as absent would let a damaged entry bring an ended
  // mailbox back to work.
  Error f = finished(*k.m);
  EXPECT_NE(f.message().find("the revocation this mailbox keeps for " + k.m->Address()->String() +
                             " no longer verifies"),
            std::string::npos)
      << f.message();
  EXPECT_EQ(k.Locked([] { return Error(); }).message(), f.message());

  // A peer's kept revocation of certificates that stopped verifying stops
  // every later keeping for that address.
  Revoker peer = Revoker::New();
  // The kept record pairs the statement through 50 with the signature for 40. Key and address are
  // right and each half is genuine; only the pairing fails.
  protocol::Revocations r50 = peer.Record(false, 50);
  ASSERT_TRUE(k.m->lockedFinishedDo(Context::Background(), [&]() -> Error {
                 PeerRecord p;
                 p.Identity = r50.Identity;
                 p.RevokedCertificates = r50.RevokedCertificates;
                 p.RevokedCertificatesSignature = peer.Record(false, 40).RevokedCertificatesSignature;
                 return k.m->update([&](Store& s) { return keepPeer(s, p, peer.id.Address()); });
               }).ok());
  // What is offered here is the genuine record through 50, so the error is about the entry already
  // kept. A new revocation is not written over one that stopped verifying, since the serial it has
  // to be compared with cannot be relied on.
  Error e = k.m->lockedFinishedDo(Context::Background(), [&] {
    return keepRevokedCerts(*k.m, peer.id.Document(), text(r50.RevokedCertificates),
                            text(r50.RevokedCertificatesSignature), peer.id.Address());
  });
  EXPECT_NE(e.message().find("the revocation of certificates this mailbox keeps for " + peer.id.Address().String() +
                             " no longer verifies"),
            std::string::npos)
      << e.message();
}

// A user's record, kept as far as it verifies.
TEST(KeptRevocation, UsersRecordKeepsWhatVerifies) {
  KeyedMailbox k;
  Revoker peer = Revoker::New();
  Revoker stranger = Revoker::New();
  // KeepRevocation is called outside any lock wrapper, unlike keepRevocation, which the tests
  // above call with the lock held.
  auto keep = [&](const protocol::Revocations& r) { return KeepRevocation(*k.m, Context::Background(), r); };

  // Through 50 kept, then 40 from a record: 50 stays, and 40 counts as kept.
  ASSERT_TRUE(keep(peer.Record(false, 50)).ok());
  // The result tells what the mailbox holds after the call, not what the record offered: with 50
  // kept and 40 offered, held shows 50. A lower serial is no error, because 50 already covers
  // everything 40 would.
  Partial<KeptRecord> lower = keep(peer.Record(false, 40));
  ASSERT_TRUE(lower.ok()) << lower.error.message();
  ASSERT_TRUE(lower.value.held && lower.value.held->Certificates);
  EXPECT_EQ(lower.value.held->Certificates->Through, 50u);

  // The address's revocation forged (another key's), the certificates'
  // good: the certificates kept, and a refusal naming both.
  protocol::Revocations mixed = peer.Record(false, 60);
  // The identity and the certificates through 60 stay the peer's; only the address signature is
  // another key's. As 60 is above the 50 kept before, the good half has to replace it even though
  // the call as a whole is refused.
  mixed.RevocationSignature = stranger.Record(true).RevocationSignature;
  Partial<KeptRecord> part = keep(mixed);
  ASSERT_NE(As<RefusedError>(part.error), nullptr) << part.error.message();
  EXPECT_NE(part.error.message().find("the record's revocation of the address does not verify: "),
            std::string::npos);
  EXPECT_NE(part.error.message().find(": this mailbox keeps its revocation of certificates, or a higher one it "
                                      "holds, which verifies"),
            std::string::npos)
      << part.error.message();
  // A Partial can carry an error and a value at once. Here the value must be read despite the
  // refusal: it shows that the certificates were kept, that the address does not count as revoked,
  // and whose record it was.
  ASSERT_TRUE(part.value.held);
  EXPECT_FALSE(part.value.held->Revoked);
  EXPECT_EQ(part.value.held->Certificates->Through, 60u);
  EXPECT_EQ(part.value.address, peer.id.Address());

  // Nothing in it; nothing that verifies.
  protocol::Revocations empty;
  empty.Identity = json::Bytes(AsBytes(peer.id.Document()));
  EXPECT_NE(keep(empty).error.message().find("the record holds no revocation of the address and none of its "
                                             "certificates"),
            std::string::npos);
  // A genuine record of the stranger put under the peer's identity, so the signature is sound but
  // not for the key the record names.
  protocol::Revocations forged = stranger.Record(true);
  forged.Identity = json::Bytes(AsBytes(peer.id.Document()));
  Partial<KeptRecord> none = keep(forged);
  EXPECT_NE(none.error.message().find(": nothing of the record is kept"), std::string::npos);
  // Unset although the mailbox still has the peer's certificates through 60 from above: held is
  // filled only when something of this record verified.
  EXPECT_FALSE(none.value.held);

  // An identity of a key type this client does not verify.
  std::string out;
  // A real RSA key is made with ssh-keygen, since the signer the tests use elsewhere makes only
  // Ed25519 keys.
  ASSERT_EQ(k.dir.Run("ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f rsa", &out), 0) << out;
  Result<ssh::PublicKeyLine> rsa = ssh::ParsePublicKeyLine(k.dir.Read("rsa.pub"));
  ASSERT_TRUE(rsa.ok());
  std::string doc = k.m->id->Document();
  // From here the mailbox's own identity document is rewritten to name the RSA key. The replaced
  // span runs from the algorithm name up to the newline but not over it, so the rest of the
  // document keeps its lines.
  const size_t at = doc.find("ssh-ed25519 ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = k.dir.Read("rsa.pub");
  // "ssh-rsa " fills indexes 0 to 7, so the search from 8 starts at the key data and stops at the
  // space after it. The document thus gets the algorithm and the key, without whatever follows
  // them in the .pub file.
  doc.replace(at, doc.find('\n', at) - at, line.substr(0, line.find(' ', 8)));
  // Both parts are present, the address and the certificates through 3, so the refusal has to give
  // a reason for each, joined by a semicolon.
  protocol::Revocations unverified = OwnRecord(*k.m, true, 3);
  unverified.Identity = json::Bytes(AsBytes(doc));
  Partial<KeptRecord> rsaOut = keep(unverified);
  EXPECT_EQ(rsaOut.error.message(),
            "REFUSED: the record's identity is of a key type this client does not verify, so its revocation cannot "
            "be checked here; the record's identity is of a key type this client does not verify, so its revocation "
            "of certificates cannot be checked here: nothing of the record is kept");
  // The address follows from the document's bytes alone, so the result can name it even where the
  // key type cannot be verified.
  EXPECT_EQ(rsaOut.value.address, protocol::AddressOf(AsBytes(doc)));
}

// ---- The proof of the server's claims, and the pass's second attempt ----

TEST(ServerClaims, ARefusedPassIsDroppedAndSignedOnceMore) {
  // Each code is answered once, so the first attempt is refused and the second served. A call that
  // succeeds with two different attempts in the log shows the retry.
  for (std::string code : {"invalid_pass", "pass_expired", "certificate_revoked", "certificate_superseded"}) {
    SCOPED_TRACE(code);
    ServedMailbox s;
    s.fault(ts::kRouteList, code);
    Error e = s.k->Locked([&] { return List(s.m()).error; });
    EXPECT_TRUE(e.ok()) << e.message();
    std::vector<ts::LogEntry> log = s.server.Log();
    std::vector<std::string> passes;
    // Only list requests are gathered, because recovering from a code may take other requests
    // between the two attempts, as certificate_superseded does in the next test.
    for (const ts::LogEntry& l : log)
      if (l.route == ts::kRouteList) passes.push_back(l.Header("Authorization"));
    ASSERT_EQ(passes.size(), 2u);
    // Signed anew after the refusal, and kept.
    std::optional<std::string> record = s.k->Get(kBoxBucket, "pass");
    ASSERT_TRUE(record);
    // The stored value has something in front of the pass, so only its end is compared. It must be
    // the second attempt's pass: keeping the first would have the next call refused again.
    EXPECT_TRUE(record->ends_with(passes[1]));
  }
  // Refused twice: the second APIError back.
  ServedMailbox s;
  // The count of 2 refuses both attempts. Two requests in the log then show that the retry happens
  // once and is not a loop.
  s.fault(ts::kRouteList, "invalid_pass", 2);
  Error e = s.k->Locked([&]() -> Error { return List(s.m()).error; });
  EXPECT_EQ(code(e), "invalid_pass");
  EXPECT_EQ(s.targets().size(), 2u);
}

TEST(ServerClaims, SupersededReadsTheOwnRecordAndSignsByItsSigner) {
  ServedMailbox s;
  // A later statement under a working key, taken by the server but not yet
  // recorded here.
  ASSERT_TRUE(s.k->Publish(9, true).ok());
  // Sets the local serial back to 5 while the server has taken 9, which is the lag that
  // certificate_superseded tells of. The serial reading 9 at the end can then come only from the
  // recovery.
  ASSERT_TRUE(s.k->Locked([&] { return s.m().update([](Store& st) { return st.put(kBoxBucket, "serial", "5"); }); })
                  .ok());
  ASSERT_TRUE(s.k->Register(9, true).ok());
  s.server.ClearLog();
  s.fault(ts::kRouteList, "certificate_superseded");
  Error e = s.k->Locked([&] { return List(s.m()).error; });
  ASSERT_TRUE(e.ok()) << e.message();
  const std::string self = "/v1/" + s.m().Address()->String();
  // The exact order matters: the refused attempt, a read of the own record to learn the current
  // statement, then the second attempt. The log was cleared after the setup so that it holds
  // nothing else.
  EXPECT_EQ(s.targets(), (std::vector<std::string>{"GET " + self + "/messages", "GET " + self,
                                                    "GET " + self + "/messages"}));
  EXPECT_EQ(s.k->Get(kBoxBucket, "serial"), "9");
  std::vector<ts::LogEntry> log = s.server.Log();
  // The last log entry is the second attempt. Its pass must be signed under a certificate, which
  // shows that the signer was chosen by the statement just read and not taken over from the first
  // attempt.
  Result<protocol::Pass> second = protocol::ParsePass(log.back().Header("Authorization"));
  ASSERT_TRUE(second.ok());
  Result<protocol::ReadSignature> sig = protocol::ReadStatementSignature(*s.m().id, second->signature());
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(sig->key.is_certificate());
}

// No fault is injected: the server runs 30 minutes ahead and finds passes dated by the mailbox's
// clock expired. Signing again by the same clock cannot help, so the error must be one that
// NotReady recognises.
TEST(ServerClaims, PassExpiredFromAServerAheadIsNotReady) {
  ServedMailbox s;
  s.server.SetClockOffset(30min);
  Error e = s.k->Locked([&] { return List(s.m()).error; });
  EXPECT_EQ(code(e), "pass_expired");
  EXPECT_TRUE(NotReady(e)) << e.message();
}

TEST(ServerClaims, CertificateLifetimeByTheServersDocument) {
  // A configured lifetime of 0 leaves the choice to the limits. A limit of 608400 is refused and
  // 608401 is used as it is; 10000000 is cut to 3891600. With 30 days configured, a limit of
  // 3891600 gives 30 days (2592000 seconds), and a limit of 24 days gives 24 days (2073600): the
  // smallest value wins.
  struct Case {
    uint64_t max;
    Duration configured;
    int64_t want;  // 0: refused
  } cases[] = {
      {608400, 0s, 0},
      {608401, 0s, 608401},
      {10000000, 0s, 3891600},
      {3891600, 24h * 30, 30 * 86400},
      {24 * 86400, 24h * 30, 24 * 86400},
  };
  ServedMailbox s(false, false);
  // The version notebook's own read of the document, once a process, is
  // not what this counts.
  s.m().met->markRead();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    protocol::ServerDocument doc = ts::DefaultDocument();
    doc.MaxCertificateLifetime = c.max;
    s.server.SetDocument(doc);
    s.m().certLife = c.configured;
    s.server.ClearLog();
    // Each case is one Locked call, and that is how long a read document is reused. The next case
    // therefore sees the new document set above.
    Error e = s.k->Locked([&]() -> Error {
      Result<Duration> got = certificateLifetime(s.m(), Context::Background());
      // Asked before the first result is checked, so a refused case makes both calls too; the two
      // requests expected of it below depend on that.
      Result<Duration> again = certificateLifetime(s.m(), Context::Background());
      if (!got.ok()) return got.error();
      EXPECT_EQ(*got, std::chrono::seconds(c.want));
      EXPECT_EQ(*again, *got);
      return {};
    });
    if (c.want == 0) {
      ASSERT_NE(As<RefusedError>(e), nullptr) << e.message();
      EXPECT_NE(e.message().find("takes no certificate longer than 608400 seconds"), std::string::npos);
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
    }
    // Read once a writer call; a refusal keeps nothing, so each asks again.
    EXPECT_EQ(s.targets(), (std::vector<std::string>(c.want == 0 ? 2 : 1, "GET /v1/")));
  }
}

// mailbox_revoked with a revocation of the own address that verifies: the
// mailbox ends for the rest of the call, and stays ended.
TEST(ServerClaims, AnOwnRevocationThatVerifiesEndsTheMailbox) {
  ServedMailbox s;
  protocol::Revocations own = OwnRecord(s.m(), true);
  // A stored pass, so that its removal with the ending can be seen. What it says does not matter,
  // as the fault answers the list request anyway.
  ASSERT_TRUE(s.k->Locked([&] { return keepPass(s.m(), "nevrik-pass x"); }).ok());
  s.fault(ts::kRouteList, "mailbox_revoked", 1, Members(own));
  s.server.ClearLog();
  // The callback returns 1, a success, and yet out.error must hold the revocation: the wrapper
  // itself reports that the mailbox ended during the call, so a callback that swallows the error
  // cannot hide it.
  Partial<int> out = locked(Context::Background(), s.m(), [&]() -> Result<int> {
    Partial<Answer> a = List(s.m());
    const RevokedError* r = RevokedOf(a.error);
    EXPECT_TRUE(r != nullptr && r->Own) << a.error.message();
    // Later calls of the same wrapper make no request.
    Partial<Answer> b = List(s.m());
    EXPECT_NE(RevokedOf(b.error), nullptr);
    return 1;
  });
  const RevokedError* r = RevokedOf(out.error);
  ASSERT_NE(r, nullptr) << out.error.message();
  EXPECT_TRUE(r->Own);
  EXPECT_EQ(s.targets().size(), 1u);
  EXPECT_TRUE(s.k->Get(kBoxBucket, "revoked"));
  EXPECT_FALSE(s.k->Get(kBoxBucket, "pass"));

  // The next locked refuses before any request; lockedFinished still runs.
  s.server.ClearLog();
  // A new call, with nothing in the log: the refusal comes from the stored revocation. Keeping the
  // same record again and asking about the own address still succeed, since those have to work on
  // an ended mailbox.
  EXPECT_NE(RevokedOf(s.k->Locked([&] { return List(s.m()).error; })), nullptr);
  EXPECT_TRUE(s.targets().empty());
  Partial<KeptRecord> again = KeepRevocation(s.m(), Context::Background(), own);
  EXPECT_TRUE(again.ok()) << again.error.message();
  ASSERT_TRUE(again.value.held);
  EXPECT_TRUE(again.value.held->Revoked);
  Result<Held> asked = Ask(s.m(), Context::Background(), *s.m().Address());
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  EXPECT_TRUE(asked->Revoked);
}

// The own record and the revocation are separate routes. Here the first answers that there is no
// mailbox while the second still serves the revocation, so known must not stop at the first
// answer.
TEST(ServerClaims, AnOwnRevocationServedAfterMailboxNotFoundEndsIt) {
  ServedMailbox s(false, false);
  protocol::Revocations own = OwnRecord(s.m(), true);
  // Sent with a bare call to the revocation path, so the server holds it before the client is
  // asked what it knows.
  ASSERT_TRUE(s.k->Locked([&] {
                 return call(s.m(), Context::Background(), "PUT", mailboxPath(s.m(), "/revocation"),
                             Send::Record(own), nullptr, Into::None())
                     .error;
               }).ok());
  s.fault(ts::kRouteMailbox, "mailbox_not_found");
  Own got;
  Error e = s.k->m->lockedFinishedDo(Context::Background(), [&] { return known(s.m(), Context::Background(), &got); });
  ASSERT_NE(RevokedOf(e), nullptr) << e.message();
  EXPECT_TRUE(RevokedOf(e)->Own);
  EXPECT_TRUE(s.k->Get(kBoxBucket, "revoked"));

  // Without one: at no mailbox, and no error.
  ServedMailbox fresh(false, false);
  Own none;
  // The same not-found answer with no revocation behind it is an ordinary state. It is reported
  // through at, with neither the call's error nor none.err set.
  e = fresh.k->m->lockedFinishedDo(Context::Background(),
                                   [&] { return known(fresh.m(), Context::Background(), &none); });
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(none.at, At::kNoMailbox);
  EXPECT_TRUE(none.err.ok()) << none.err.message();
}

// Claims the answer does not prove: the mailbox never ends.
TEST(ServerClaims, ForgedClaimsEndNothing) {
  // Every combination is tried: 3 codes, 5 carried records and 3 routes, 45 in all. None may end
  // the mailbox, because a code is only a claim and just a record verifying for the address in
  // question proves it.
  Revoker stranger = Revoker::New();
  ServedMailbox s;
  Mailbox& m = s.m();
  // An own revocation signed by a working key in place of the identity.
  protocol::Revocations byWorkKey = OwnRecord(m, false);
  {
    // The signature is over the right address but by a freshly made key that is not the identity.
    // Only the identity's own key may revoke the address.
    Result<ssh::PrivateKey> wk = ssh::GeneratePrivateKey("ssh-ed25519");
    Result<std::unique_ptr<ssh::Signer>> signer = wk->NewSigner();
    byWorkKey.RevocationSignature = json::Bytes(AsBytes(*protocol::SignRevocation(**signer, m.id->Address())));
  }
  protocol::Revocations notVerifying = OwnRecord(m, false);
  notVerifying.RevocationSignature = stranger.Record(true).RevocationSignature;
  struct Carried {
    const char* name;
    std::string members;
  } carried[] = {
      {"nothing", ""},
      {"a record that does not verify", Members(notVerifying)},
      {"another address's", Members(stranger.Record(true))},
      {"certificates only", Members(stranger.Record(false, 3))},
      {"signed by a working key", Members(byWorkKey)},
  };
  const protocol::Address peer = Revoker::New().id.Address();
  // Pairs the route a fault is set on with the call that reaches it; the two must match, or the
  // call would be served normally and the case would prove nothing.
  struct Route {
    const char* name;
    std::string_view route;
    std::function<Partial<Answer>()> run;
  } routes[] = {
      {"owner call", ts::kRouteList, [&] { return List(m); }},
      {"post to a peer", ts::kRoutePost,
       [&] {
         return owner(m, Context::Background(), "POST", "/v1/" + peer.String() + "/messages", Send::None(),
                      Into::None());
       }},
      {"own record", ts::kRouteMailbox,
       [&] { return call(m, Context::Background(), "GET", mailboxPath(m, ""), Send::None(), nullptr, Into::None()); }},
  };
  for (const char* c : {"mailbox_revoked", "sender_revoked", "certificate_revoked"}) {
    for (const Carried& what : carried) {
      for (const Route& r : routes) {
        SCOPED_TRACE(std::string(c) + ", " + what.name + ", " + r.name);
        // A call that makes one attempt leaves half of a fault counted for two behind. Without the
        // clearing it would answer the next case with the wrong record.
        s.server.ClearFaults();
        // Both attempts of an owner call get the claim.
        s.fault(r.route, c, 2, what.members);
        Error e = s.k->Locked([&]() -> Error {
          Error got = r.run().error;
          // Looked at inside the callback as well, because ended is state of the running call; the
          // checks after it cover what was stored.
          EXPECT_TRUE(m.ended.ok());
          return got;
        });
        EXPECT_EQ(RevokedOf(e), nullptr) << e.message();
        // The server's code stays behind the words added.
        EXPECT_EQ(code(e), c) << e.message();
        EXPECT_FALSE(s.k->Get(kBoxBucket, "revoked"));
        EXPECT_TRUE(finished(m).ok());
      }
    }
  }
  // Later calls go out.
  s.server.ClearFaults();
  s.server.ClearLog();
  EXPECT_TRUE(s.k->Locked([&] { return List(m).error; }).ok());
  EXPECT_EQ(s.targets().size(), 1u);
}

TEST(ServerClaims, ACoveringRevocationOfCertificatesIsARenewalRefusal) {
  // This mailbox signs under a certificate, which a revocation through 5 covers. The test shows
  // the same code first without proof, where the server's error stays, and then with proof, where
  // it becomes a refusal that a renewal can answer.
  ServedMailbox s(true);
  Mailbox& m = s.m();
  // Not covering: the server's error with words.
  s.fault(ts::kRouteList, "certificate_revoked", 2);
  Error e = s.k->Locked([&] { return List(m).error; });
  EXPECT_EQ(code(e), "certificate_revoked");
  EXPECT_NE(e.message().find("it showed no revocation of this mailbox's certificates that verifies and covers the "
                             "one it uses"),
            std::string::npos)
      << e.message();
  // The server serves a covering one with the own record.
  protocol::Revocations covering = OwnRecord(m, false, 5);
  // Put on the server itself and not into the faulted answer: the claim carries no record, so the
  // client has to read the own record to find this proof.
  ASSERT_TRUE(s.k->Locked([&] {
                 return call(m, Context::Background(), "PUT", mailboxPath(m, "/revocation"), Send::Record(covering),
                             nullptr, Into::None())
                     .error;
               }).ok());
  s.server.ClearFaults();
  s.server.ClearLog();
  s.fault(ts::kRouteList, "certificate_revoked", 2);
  e = s.k->Locked([&] { return List(m).error; });
  const RefusedError* refused = As<RefusedError>(e);
  ASSERT_NE(refused, nullptr) << e.message();
  // Marks the refusal as one that renewing the certificate resolves, unlike an ended mailbox,
  // which nothing renews.
  EXPECT_TRUE(refused->renews);
  EXPECT_NE(e.message().find("this mailbox's identity has revoked the certificate it signs under"), std::string::npos);
  // Not retried.
  size_t lists = 0;
  // Adds 1 for each list request. The fault was set for two, so a count of 1 shows that the client
  // stopped by itself: the same certificate would be refused again.
  for (const ts::LogEntry& l : s.server.Log()) lists += l.route == ts::kRouteList;
  EXPECT_EQ(lists, 1u);
  EXPECT_TRUE(usesRevoked(m));
}

TEST(ServerClaims, APeersRevocationOnAPostIsKeptForThePeer) {
  Revoker peer = Revoker::New();
  ServedMailbox s;
  Mailbox& m = s.m();
  // On a post, mailbox_revoked speaks of the mailbox posted to. The record is the peer's and
  // verifies for the address in the path, so it is kept under the peer and the own mailbox goes
  // on.
  s.fault(ts::kRoutePost, "mailbox_revoked", 1, Members(peer.Record(true)));
  Error e = s.k->Locked([&] {
    return owner(m, Context::Background(), "POST", "/v1/" + peer.id.Address().String() + "/messages", Send::None(),
                 Into::None())
        .error;
  });
  const RevokedError* r = RevokedOf(e);
  ASSERT_NE(r, nullptr) << e.message();
  EXPECT_FALSE(r->Own);
  EXPECT_EQ(r->Address, peer.id.Address());
  EXPECT_FALSE(s.k->Get(kBoxBucket, "revoked"));
  EXPECT_TRUE(finished(m).ok());
  // Starts as an error so that a callback that never ran cannot pass for an answer. The value
  // leaves through the capture because Locked hands back only an Error.
  Result<bool> kept = Error::New("unread");
  ASSERT_TRUE(s.k->Locked([&] {
                 kept = revoked(m, peer.id.Address());
                 return Error();
               }).ok());
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
}

// ok says that the path names a well-formed address; self that the request reads that address's
// own record or revocation. So a GET of the address or of its /revocation is self, a query string
// changes nothing, and /messages or a PUT is ok but not self.
TEST(ServerClaims, NamedAddresses) {
  const std::string a = "n_" + std::string(64, 'A');
  struct Case {
    const char* method;
    std::string path;
    bool ok, self;
  } cases[] = {
      {"GET", "/v1/" + a, true, true},
      {"GET", "/v1/" + a + "/revocation", true, true},
      {"GET", "/v1/" + a + "?x=1", true, true},
      {"GET", "/v1/" + a + "/messages", true, false},
      {"PUT", "/v1/" + a, true, false},
      {"GET", "/v2/" + a, false, false},
      {"GET", "/v1/n_short", false, false},
      {"GET", "/v1/", false, false},
  };
  for (const Case& c : cases) {
    Named n = named(c.method, c.path);
    EXPECT_EQ(n.ok, c.ok) << c.path;
    EXPECT_EQ(n.self, c.self) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace nevrik::client

namespace nevrik::client {
namespace {

TEST(ServerClaims, EdgeCases) {
  Revoker peer = Revoker::New();
  ServedMailbox s;
  Mailbox& m = s.m();
  const std::string self = mailboxPath(m, "");

  // mailbox_revoked to the own record's GET, carrying a record that does
  // not verify: the server's error unchanged, and no further request.
  protocol::Revocations forged = OwnRecord(m, false);
  forged.RevocationSignature = peer.Record(true).RevocationSignature;
  // The faulted request is itself the read of the own record, so there is no better place left to
  // look for proof, and asking again would only repeat it.
  s.fault(ts::kRouteMailbox, "mailbox_revoked", 1, Members(forged));
  s.server.ClearLog();
  Error e = s.k->Locked([&] { return call(m, Context::Background(), "GET", self, Send::None(), nullptr, Into::None()).error; });
  EXPECT_NE(As<APIError>(e), nullptr);
  EXPECT_EQ(code(e), "mailbox_revoked");
  // Words the client adds follow a semicolon, so the absence of one shows that the server's error
  // came through unchanged.
  EXPECT_EQ(e.message().find(';'), std::string::npos) << e.message();
  EXPECT_EQ(s.targets().size(), 1u);

  // A revocation record of the peer that holds neither revocation.
  s.server.ClearFaults();
  // Filled in by hand, as this is a successful answer of status 200 and not a problem code. The
  // body is well-formed JSON with a good identity, so only the lack of both revocations can be
  // what is refused.
  ts::Fault empty;
  empty.route = std::string(ts::kRouteRevocation);
  empty.status = 200;
  empty.body = R"({"identity":")" + Base64Encode(AsBytes(peer.id.Document()), Base64::kStd) + R"("})";
  s.fault(empty);
  e = s.k->Locked([&] { return readRevocations(m, Context::Background(), nullptr, peer.id.Address()).error(); });
  EXPECT_EQ(e.message(), "GET /v1/" + peer.id.Address().String() +
                             "/revocation: not a revocation record: it holds no identity, or neither revocation");
  // A record refused while being read must leave no entry for the peer.
  EXPECT_FALSE(s.k->Get(kPeersBucket, peer.id.Address().String()));

  // Asking of an address the server holds nothing for: not revoked, and
  // the set holds it.
  Lookups set;
  Result<bool> r = Error::New("unasked");
  ASSERT_TRUE(s.k->Locked([&] {
                 r = lookupRevocation(m, Context::Background(), &set, peer.id.Address());
                 return Error();
               }).ok());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(set.count(peer.id.Address()), 1u);

  // Nothing published: the pass fails with the signer's words, and no
  // request goes out.
  ServedMailbox bare(false, false);
  // Clears what the setup sent, so an empty log below means that the failing signer stopped the
  // call before it reached the network.
  bare.server.ClearLog();
  e = bare.k->Locked([&] { return List(bare.m()).error; });
  EXPECT_NE(e.message().find("this mailbox has published no prekey"), std::string::npos) << e.message();
  EXPECT_TRUE(bare.targets().empty());
}

TEST(ServerClaims, SenderRevokedWithTheOwnRevocationKept) {
  ServedMailbox s;
  Mailbox& m = s.m();
  protocol::Revocations own = OwnRecord(m, true);
  ASSERT_TRUE(KeepRevocation(m, Context::Background(), own).ok());
  s.fault(ts::kRoutePost, "sender_revoked");
  // Uses lockedFinishedDo because Locked would refuse this mailbox before the request. The answer
  // carries no record; the revocation kept just above is what proves the claim about the sender.
  Error e = m.lockedFinishedDo(Context::Background(), [&] {
    return call(m, Context::Background(), "POST", "/v1/" + Revoker::New().id.Address().String() + "/messages",
                Send::None(), nullptr, Into::None())
        .error;
  });
  const RevokedError* r = RevokedOf(e);
  ASSERT_NE(r, nullptr) << e.message();
  EXPECT_TRUE(r->Own);
}

// A mailbox without an identity takes only a revocation shown to it.
TEST(ServerClaims, WithoutAnIdentity) {
  Revoker peer = Revoker::New();
  ServedMailbox s(false, false);
  // The mailbox is built with no directory and so has neither identity nor store. It borrows only
  // the address of the served mailbox's server, and gets its transport by hand.
  Options o;
  o.Base = s.server.http_url();
  std::unique_ptr<Mailbox> m = testing::MustMailbox("", o);
  m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
  const std::string post = "/v1/" + peer.id.Address().String() + "/messages";

  s.fault(ts::kRoutePost, "mailbox_revoked", 1, Members(peer.Record(true)));
  // Called without a lock wrapper. The record in the answer verifies for the address in the path,
  // which is proof enough even where nothing can be kept.
  Error e = call(*m, Context::Background(), "POST", post, Send::None(), nullptr, Into::None()).error;
  ASSERT_NE(RevokedOf(e), nullptr) << e.message();
  EXPECT_FALSE(RevokedOf(e)->Own);

  // Nothing carried: the record is read, which shows nothing either.
  s.server.ClearLog();
  s.fault(ts::kRoutePost, "mailbox_revoked");
  e = call(*m, Context::Background(), "POST", post, Send::None(), nullptr, Into::None()).error;
  EXPECT_EQ(code(e), "mailbox_revoked");
  // The unproved claim leads to exactly one more request, for the peer's record. That shows no
  // revocation, so the server's code is returned as it came.
  EXPECT_EQ(s.targets(), (std::vector<std::string>{"POST " + post, "GET /v1/" + peer.id.Address().String()}));
  // Another code is not examined.
  s.server.ClearLog();
  // sender_revoked speaks of the caller, and this mailbox has no identity for it to be about, so
  // no read follows.
  s.fault(ts::kRoutePost, "sender_revoked");
  e = call(*m, Context::Background(), "POST", post, Send::None(), nullptr, Into::None()).error;
  EXPECT_EQ(code(e), "sender_revoked");
  EXPECT_EQ(s.targets().size(), 1u);
}

}  // namespace
}  // namespace nevrik::client

namespace nevrik::client {
namespace {

// A claim answered to a request made outside the lock is proved under it.
TEST(ServerClaims, ProvedLockedTakesTheLock) {
  KeyedMailbox k;
  // Builds the error a refused request would give, with no server involved. Status is taken from
  // the code, so the two agree as they would in a real answer.
  auto claim = [](std::string_view c, std::optional<protocol::Revocations> record) {
    auto api = std::make_shared<APIError>();
    api->Status = protocol::Code(std::string(c)).Status();
    api->Problem.Code = protocol::Code(std::string(c));
    api->Problem.Record = std::move(record);
    return MakeErrorFrom(api);
  };
  const std::string list = mailboxPath(*k.m, "/messages");
  // Another code comes back as it is, without the lock.
  Error other = claim("invalid_pass", std::nullopt);
  // Compares the errors themselves, not just their codes: one that claims no revocation must be
  // handed back untouched.
  EXPECT_EQ(provedLocked(*k.m, Context::Background(), "GET", list, other), other);

  // Called outside Locked, as provedLocked takes the lock on its own. The record names and
  // verifies for the own address, so the mailbox ends and the revocation is stored.
  Error e = provedLocked(*k.m, Context::Background(), "GET", list, claim("mailbox_revoked", OwnRecord(*k.m, true)));
  ASSERT_NE(RevokedOf(e), nullptr) << e.message();
  EXPECT_TRUE(RevokedOf(e)->Own);
  EXPECT_TRUE(k.Get(kBoxBucket, "revoked"));
}

}  // namespace
}  // namespace nevrik::client

// ---- The own revocation record, and publishing records ----

namespace nevrik::client {
namespace {

std::string RevocationPath(const protocol::Address& a) { return "/v1/" + a.String() + "/revocation"; }

// A record put straight to the server, keeping nothing here.
void Put(ServedMailbox& s, const protocol::Revocations& r) {
  // publishRecord only sends; Publish would also weigh the answer and keep what it proves. The log
  // is cleared afterwards so that tests count requests from their own first step.
  Error e = s.k->Locked([&] { return publishRecord(s.m(), Context::Background(), r, *s.m().Address()); });
  ASSERT_TRUE(e.ok()) << e.message();
  s.server.ClearLog();
}

TEST(Publishing, TheOwnRecordSignedNowOrKept) {
  KeyedMailbox k;
  // Having revoked no certificates is a normal state: the call succeeds with an empty optional,
  // and callers must check both levels.
  Partial<std::optional<protocol::Revocations>> none =
      reading(Context::Background(), *k.m, [&] { return certificatesRecord(*k.m); });
  ASSERT_TRUE(none.ok()) << none.error.message();
  EXPECT_FALSE(none.value);

  // Signing a revocation is not revoking. The record is made ready to publish while the mailbox
  // stores nothing and goes on working, which the check of the revoked entry confirms.
  Result<protocol::Revocations> r = Revocation(*k.m, Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(protocol::VerifyRevocation(text(r->Identity), text(r->RevocationSignature), *k.m->Address()).ok());
  EXPECT_TRUE(r->RevokedCertificates.empty());
  EXPECT_FALSE(k.Get(kBoxBucket, "revoked"));  // nothing stored

  protocol::Revocations certs = OwnRecord(*k.m, false, 40);
  ASSERT_TRUE(k.Locked([&] { return keepRevokedCerts(*k.m, text(certs.Identity), text(certs.RevokedCertificates),
                                                     text(certs.RevokedCertificatesSignature), *k.m->Address()); })
                  .ok());
  Result<std::optional<protocol::Revocations>> kept = CertificatesRecord(*k.m, Context::Background());
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  ASSERT_TRUE(*kept);
  // Comparing the JSON covers identity, statement and signature in one go, so the record read back
  // must be exactly the one that was kept.
  EXPECT_EQ((*kept)->MarshalJSON(), certs.MarshalJSON());
}

TEST(Publishing, RefusedBeforeAnyRequest) {
  ServedMailbox s;
  Revoker stranger = Revoker::New();
  protocol::Revocations nothing;
  nothing.Identity = json::Bytes(AsBytes(s.m().id->Document()));
  protocol::Revocations forgedAddress = OwnRecord(s.m(), false);
  forgedAddress.RevocationSignature = stranger.Record(true).RevocationSignature;
  protocol::Revocations forgedCerts = OwnRecord(s.m(), true, 10);
  // The address part of this record is good. It is refused all the same, because a record goes out
  // whole or not at all.
  forgedCerts.RevokedCertificatesSignature = stranger.Record(false, 10).RevokedCertificatesSignature;
  struct Case {
    const char* name;
    protocol::Revocations record;
    bool revoke;  // through Revoke, else Publish
    std::string_view reason;
  };
  // The last case would be fine for Publish, as the record is valid. Revoke refuses it because a
  // caller who asks to revoke the address must not be told of success when only certificates were
  // revoked.
  const std::vector<Case> cases = {
      {"nothing", nothing, false, "the record holds no revocation of the address and none of its certificates"},
      {"forged address", forgedAddress, false, "the record is not a revocation: "},
      {"forged certificates", forgedCerts, false, "the record's revocation of certificates: "},
      {"certificates only, revoked", OwnRecord(s.m(), false, 10), true, "the record is not a revocation: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Partial<protocol::Address> out = c.revoke ? Revoke(s.m(), Context::Background(), c.record)
                                              : Publish(s.m(), Context::Background(), c.record);
    const RefusedError* refused = As<RefusedError>(out.error);
    ASSERT_NE(refused, nullptr) << out.error.message();
    // An empty Code marks a refusal decided here, as opposed to one answered by a server. The
    // address is returned even so, letting the caller say whose record it was.
    EXPECT_TRUE(refused->Code.empty());
    EXPECT_TRUE(refused->Reason.starts_with(c.reason)) << refused->Reason;
    EXPECT_EQ(out.value, *s.m().Address());
  }
  EXPECT_TRUE(s.targets().empty());
  // The directory-less form refuses the same way, before building anything.
  Options o;
  // Options are given only so that a request would reach this server if one were made; the empty
  // log below is then real evidence.
  o.Base = s.server.http_url();
  EXPECT_NE(As<RefusedError>(Revoke(Context::Background(), OwnRecord(s.m(), false, 10), o).error), nullptr);
  EXPECT_TRUE(s.targets().empty());
}

TEST(Publishing, AnotherAddresssRecordGoesOutAndNothingIsKept) {
  ServedMailbox s;
  // Marks the version notebook's read of the server document as done; otherwise that request could
  // appear beside the single PUT expected below.
  s.m().met->markRead();
  Revoker peer = Revoker::New();
  Partial<protocol::Address> out = Publish(s.m(), Context::Background(), peer.Record(true, 7));
  ASSERT_TRUE(out.ok()) << out.error.message();
  EXPECT_EQ(out.value, peer.id.Address());
  EXPECT_EQ(s.targets(), (std::vector<std::string>{"PUT " + RevocationPath(peer.id.Address())}));
  EXPECT_TRUE(s.server.Mailbox(peer.id.Address().String()).revoked);
  // Anyone may pass on another address's signed record. Having sent it is no reason to hold it, so
  // all three parts kept for the peer must be empty.
  HeldParts held;
  ASSERT_TRUE(s.k->Locked([&]() -> Error {
                 Result<HeldParts> h = heldRecord(s.m(), peer.id.Address());
                 if (!h.ok()) return h.error();
                 held = *h;
                 return {};
               }).ok());
  EXPECT_TRUE(held.identity.empty() && held.signature.empty() && held.statement.empty());
}

// The server holds a higher revocation of the own certificates: only what
// this read of the own record shows decides.
TEST(Publishing, OwnCertificatesAnsweredSerialTooLow) {
  {
    SCOPED_TRACE("a higher one served that verifies: success, and it is kept");
    ServedMailbox s;
    Put(s, OwnRecord(s.m(), false, 20));
    // The server holds 20 and refuses 10 as too low. The client then reads the own record, finds
    // 20 signed by its identity, and calls it success: every certificate through 10 is already
    // revoked. It keeps the 20.
    Partial<protocol::Address> out = Publish(s.m(), Context::Background(), OwnRecord(s.m(), false, 10));
    ASSERT_TRUE(out.ok()) << out.error.message();
    EXPECT_TRUE(s.k->Locked([&] { return ownRevokes(s.m(), 20) ? Error() : Error::New("not kept"); }).ok());
  }
  {
    SCOPED_TRACE("a record that also revokes the address: the server took none of it");
    ServedMailbox s;
    Put(s, OwnRecord(s.m(), false, 20));
    // The served 20 covers the certificates through 10 but says nothing of the address. Reporting
    // success would leave the user believing the mailbox revoked, so the server's error stands and
    // nothing ends here or there.
    Partial<protocol::Address> out = Publish(s.m(), Context::Background(), OwnRecord(s.m(), true, 10));
    EXPECT_EQ(code(out.error), "serial_too_low") << out.error.message();
    EXPECT_FALSE(s.k->Get(kBoxBucket, "revoked"));
    EXPECT_TRUE(finished(s.m()).ok());
    EXPECT_FALSE(s.server.Mailbox(s.m().Address()->String()).revoked);
  }
  {
    SCOPED_TRACE("one kept before that the server does not serve now");
    ServedMailbox s;
    Put(s, OwnRecord(s.m(), false, 30));
    protocol::Revocations kept = OwnRecord(s.m(), false, 20);
    ASSERT_TRUE(s.k->Locked([&] {
                   // Keeps 20 locally, which would cover the 10 published below. It must not
                   // count, since what matters is what the server shows to others now.
                   return keepRevokedCerts(s.m(), text(kept.Identity), text(kept.RevokedCertificates),
                                           text(kept.RevokedCertificatesSignature), *s.m().Address());
                 }).ok());
    // Makes the read of the own record fail, so the server's higher revocation cannot be seen and
    // serial_too_low is returned.
    s.fault(ts::kRouteMailbox, "mailbox_not_found");
    Partial<protocol::Address> out = Publish(s.m(), Context::Background(), OwnRecord(s.m(), false, 10));
    EXPECT_EQ(code(out.error), "serial_too_low") << out.error.message();
  }
}

TEST(Publishing, AServerHoldingTheRevocationAlreadyIsSuccess) {
  ServedMailbox s;
  Options o;
  o.Base = s.server.http_url();
  // Signed once and used again below as both the record sent and the proof carried in the answer.
  const protocol::Revocations own = OwnRecord(s.m(), true);
  const protocol::Address& a = *s.m().Address();

  // With no mailbox here: one PUT, and nothing of any mailbox written.
  Partial<protocol::Address> out = Revoke(Context::Background(), own, o);
  ASSERT_TRUE(out.ok()) << out.error.message();
  EXPECT_EQ(out.value, a);
  EXPECT_TRUE(s.server.Mailbox(a.String()).revoked);
  EXPECT_EQ(s.targets(), (std::vector<std::string>{"PUT " + RevocationPath(a)}));
  // The form without a mailbox reaches only the server: the mailbox of the same identity on this
  // machine has to learn of its end in some other way.
  EXPECT_FALSE(s.k->Get(kBoxBucket, "revoked"));

  // 410 with a record that verifies, with and without a mailbox.
  s.fault(ts::kRoutePutRevocation, "mailbox_revoked", 1, Members(own));
  // The answer refuses the PUT but carries a revocation that verifies for the address, so what the
  // caller asked for is already in force. Repeating a revocation therefore succeeds.
  out = Revoke(Context::Background(), own, o);
  EXPECT_TRUE(out.ok()) << out.error.message();
  out = Publish(s.m(), Context::Background(), OwnRecord(s.m(), false, 10));  // the server's own 410
  EXPECT_TRUE(out.ok()) << out.error.message();

  // A claim that shows nothing is no success.
  ServedMailbox fresh;
  // Names only the problem and gives no record, on a server that never took a revocation for this
  // mailbox. There is nothing to verify, so the error must reach the caller and nothing may be
  // stored.
  ts::Fault claim;
  claim.route = std::string(ts::kRoutePutRevocation);
  claim.action = "unhandled";
  claim.problem = "mailbox_revoked";
  fresh.fault(claim);
  out = Revoke(fresh.m(), Context::Background(), OwnRecord(fresh.m(), true));
  EXPECT_EQ(code(out.error), "mailbox_revoked") << out.error.message();
  EXPECT_FALSE(fresh.k->Get(kBoxBucket, "revoked"));
}

}  // namespace
}  // namespace nevrik::client
