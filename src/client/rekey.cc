/*
 * Renews the prekey a mailbox publishes: picks a serial, makes and signs the statement, sends it
 * to the server, and later removes prekeys that have had their time. A renewal runs readOwn,
 * nextNumber, makeRenewal, sendRenewal and tookRenewal in that order, driven by renewFrom.
 * Progress is kept in the state store as it goes, so an interrupted run is picked up at the serial
 * it had begun, and a removal cut short is finished by the next prune. Rekey and
 * RenewUnderCertificate take the mailbox lock themselves; rekey, renewIfDue and renewNow take
 * none.
 */
#include "client/rekey.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/syserror.h"
#include "client/api.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/identitykey.h"
#include "client/known.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/prekeys.h"
#include "client/revocation.h"
#include "client/signer.h"
#include "client/store.h"
#include "client/transient.h"
#include "client/work.h"
#include "protocol/api.h"
#include "protocol/keytypes.h"
#include "protocol/timestamp.h"

namespace nevrik::client {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr Duration kPruneAfter = seconds(604800);  // 7 days past a prekey's end
// Counted from when a serial was taken by the server, not from when it was made; dropRetired
// compares strictly, so at exactly one hour the older prekeys still stay.
constexpr Duration kRetireAfter = hours(1);

// t + d, held at the end of Time: stamps of the far future read as
// Time::max(), and must not wrap.
Time plus(Time t, Duration d) { return t > Time::max() - d ? Time::max() : t + d; }

Error noStatement(uint64_t serial) {
  return Error::New("this mailbox keeps no statement of prekey " + std::to_string(serial));
}

// The record of serial, which must be there.
Result<PrekeyRecord> recordOf(Mailbox& m, uint64_t serial) {
  Result<std::optional<PrekeyRecord>> r = prekeyOf(m, serial);
  if (!r.ok()) return r.error();
  if (!*r) return noStatement(serial);
  return std::move(**r);
}

// Unlinks one file; true when there was one to remove.
Result<bool> removeOne(const std::string& path) {
  // Presence is asked before the removal so that the caller learns whether the directory changed
  // and needs a flush.
  Result<bool> there = present(path);
  if (!there.ok()) return there.error();
  if (!*there) return false;
  NEVRIK_TRY(removeIfExists(path));
  return true;
}

// The errors that are errors, joined; no error when none is.
Error joined(std::initializer_list<Error> errs) {
  std::vector<Error> some;
  for (const Error& e : errs) {
    if (!e.ok()) some.push_back(e);
  }
  // A single error is handed back as it is, not wrapped in a join of one.
  if (some.size() == 1) return some.front();
  return Join(std::move(some));
}

// Rounds down, so 12:00:00.9 becomes 12:00:00. makePrekey uses the one rounded value for both the
// recorded making and the end of the prekey, which keeps the lifetime computed from them exact.
Time wholeSeconds(Time t) { return std::chrono::floor<seconds>(t); }

Error noIdentity() { return Error::New("this mailbox has no identity loaded"); }

}  // namespace

// The unit the timings below are built from: 5 minutes for lifetimes under 24 hours, 1 hour from
// 24 hours up.
Duration margin(Duration lifetime) { return lifetime < hours(24) ? Duration(std::chrono::minutes(5)) : hours(1); }

// The age at which a prekey is renewed. For 7 days it is 24 hours; for 12 hours it is 12h - 15m =
// 11h45m. Under 15 minutes the result is negative, which makes renewDue true for a prekey just
// made.
Duration renewAt(Duration lifetime) { return std::min<Duration>(hours(24), lifetime - 3 * margin(lifetime)); }

// What remains of the lifetime after the renewal age and two margins. For 7 days that is 168h - 2h
// - 24h = 142h. Wherever renewAt is lifetime - 3 margins, exactly one margin is left: 5 minutes
// for a 12-hour prekey.
Duration RecvWithin(Duration lifetime) { return lifetime - 2 * margin(lifetime) - renewAt(lifetime); }

Duration renewTime(std::optional<Duration> lifetime) { return lifetime ? margin(*lifetime) : hours(1); }

Duration prekeyLifetime(const Mailbox& m) {
  return m.prekeyLife > Duration::zero() ? m.prekeyLife : kDefaultPrekeyLifetime;
}

namespace {

// The published prekey's making and lifetime, through the memo; none when
// nothing is published or its record or statement does not read.
std::optional<StateMemo::Own> ownPrekey(Mailbox& m) {
  // The lifetime runs from the recorded making to the statement's own NotAfter, so it is the
  // published prekey's real one, which may differ from what the mailbox is configured for now.
  MemoRead memo(m);
  if (memo.get() && memo.get()->own) return *memo.get()->own;
  std::optional<StateMemo::Own> own;
  bool failed = false;
  if (Result<uint64_t> b = current(m); b.ok()) {
    Result<Time> at = made(m, *b);
    Result<protocol::Prekey> p = prekeyStatement(m, *b);
    if (at.ok() && p.ok()) own = StateMemo::Own{*at, p->NotAfter - *at};
    failed = !at.ok() || !p.ok();
  } else {
    failed = true;
  }
  // A read that failed is no answer to keep; an answer of none is.
  if (StateMemo* keep = memo.keep(); keep && !failed) keep->own = own;
  return own;
}

}  // namespace

std::optional<Duration> ownLifetime(Mailbox& m) {
  std::optional<StateMemo::Own> own = ownPrekey(m);
  if (!own) return std::nullopt;
  return own->lifetime;
}

// With no readable published prekey the wait is an hour; otherwise it is the margin of that
// prekey, so short-lived ones are retried after 5 minutes.
Duration renewRetry(Mailbox& m) { return renewTime(ownLifetime(m)); }

// Draining may not outlast what RecvWithin leaves. With the default of 15 minutes, a 12-hour
// prekey brings it down to 5 minutes, while one of 24 hours or more leaves at least an hour and so
// changes nothing.
Duration drainBound(Mailbox& m) {
  const Duration drain = m.drainTime > Duration::zero() ? m.drainTime : Duration(std::chrono::minutes(15));
  std::optional<Duration> life = ownLifetime(m);
  return life ? std::min(drain, RecvWithin(*life)) : drain;
}

// One entry holds the latest failure, each new one overwriting the last. heldFailure reads it back
// and lets it lapse by age.
Error holdRenewal(Mailbox& m, const Error& err, bool transient) {
  RenewFailure f{protocol::FormatTime(m.now->Now()), err.message(), transient};
  return m.update([&](Store& s) { return s.put("box", "renew-failed", json::Marshal(f)); });
}

// Returns the recorded failure as RenewalHeld while it is younger than renewRetry, and no error
// when a renewal may be tried. An entry that does not unmarshal is an error, but one whose time
// does not parse holds nothing back.
Error heldFailure(Mailbox& m) {
  std::optional<std::string> kept;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    kept = s.get("box", "renew-failed");
    return {};
  }));
  if (!kept) return {};
  RenewFailure f;
  if (Error e = json::Unmarshal(*kept, &f); !e.ok()) {
    return Wrap("the mailbox's state file keeps a failed renewal it cannot read", e);
  }
  Result<Time> at = protocol::ParseTime(f.At);
  if (!at.ok()) return {};
  const Duration since = m.now->Now() - *at;
  const Duration retry = renewRetry(m);
  // A failure stamped later than now, as after the clock was set back, does not hold; otherwise it
  // could block renewals for as long as the clock was ahead. With a retry of 1 hour, a failure at
  // 10:00 holds at 10:59 and no longer at 11:00.
  if (since < Duration::zero() || since >= retry) return {};
  return MakeError<RenewalHeld>("the renewal at " + f.At + " did not go through, and recv tries it again from " +
                                    protocol::FormatTime(*at + retry) + ": " + f.Failure,
                                f.Transient);
}

// Serial 0 stands for nothing published, and is turned into an error here so that callers need not
// test for it.
Result<uint64_t> current(Mailbox& m) {
  Result<uint64_t> b = publishedSerial(m);
  if (!b.ok()) return b.error();
  if (*b == 0) return Error::New("this mailbox has published no prekey");
  return *b;
}

Result<Time> made(Mailbox& m, uint64_t serial) {
  Result<PrekeyRecord> r = recordOf(m, serial);
  if (!r.ok()) return r.error();
  return protocol::ParseTime(r->Made);
}

namespace {

// The kept statement of serial read as a prekey, checked once per run for
// the same bytes (a serial's statement is made once, and a change of the
// kept bytes is read again).
Result<protocol::Prekey> ownStatement(Mailbox& m, uint64_t serial, std::string_view statement) {
  // The bytes are compared as well as the serial, so a cached parse is used only for the very
  // statement it came from. A failed parse is not cached.
  auto it = m.ownPrekeys.find(serial);
  if (it != m.ownPrekeys.end() && it->second.first == statement) return it->second.second;
  Result<protocol::Prekey> p = protocol::ParsePrekey(statement);
  if (!p.ok()) return p;
  m.ownPrekeys.insert_or_assign(serial, std::pair{std::string(statement), *p});
  return p;
}

}  // namespace

Result<protocol::Prekey> prekeyStatement(Mailbox& m, uint64_t serial) {
  Result<PrekeyRecord> r = recordOf(m, serial);
  if (!r.ok()) return r.error();
  return ownStatement(m, serial, r->statement());
}

// Removal goes in three steps: mark the record Going, unlink the files, delete the state entries.
// A crash in between leaves the marked record, from which finishGoing runs the rest again; every
// step accepts that its work is already done. A serial that was only adopted has no record to mark
// and goes straight to the files.
Error removePrekey(Mailbox& m, uint64_t serial) {
  NEVRIK_TRY(m.update([&](Store& s) -> Error {
    Result<std::optional<PrekeyRecord>> r = prekeyIn(s, serial);
    if (!r.ok()) return r.error();
    if (!*r || (*r)->Going) return {};
    (*r)->Going = true;
    return putPrekey(s, serial, **r);
  }));
  const std::string n = std::to_string(serial);
  // The directories are flushed before the records go, so that a crash
  // cannot bring back a key file that the state no longer names.
  Result<bool> key = removeOne(prekeyFile(m, serial));
  if (!key.ok()) return key.error();
  if (*key) NEVRIK_TRY(syncDir(m.path({"prekeys"})));
  bool work = false;
  // The three files of one serial are removed before a single flush of their directory, which is
  // skipped when none was there.
  for (const std::string& file : {m.path({"work", n}), m.path({"work", n + ".pub"}), m.path({"work", n + "-cert.pub"})}) {
    Result<bool> gone = removeOne(file);
    if (!gone.ok()) return gone.error();
    work = work || *gone;
  }
  if (work) NEVRIK_TRY(syncDir(m.path({"work"})));
  return m.update([&](Store& s) -> Error {
    NEVRIK_TRY(s.del("adopted", serialKey(serial)));
    return s.del("prekeys", serialKey(serial));
  });
}

// The serials are collected first and removed only after the view has ended, since removePrekey
// opens updates of its own.
Error finishGoing(Mailbox& m) {
  std::vector<uint64_t> going;
  Result<std::vector<StateMemo::Flag>> flags = prekeyFlags(m);
  if (flags.ok()) {
    for (const StateMemo::Flag& f : *flags) {
      if (f.going) going.push_back(f.serial);
    }
  } else {
    // A record that does not read is no going one; the rest still go.
    NEVRIK_TRY(m.view([&](Store& s) -> Error {
      Result<std::vector<uint64_t>> serials = prekeysIn(s);
      if (!serials.ok()) return serials.error();
      for (uint64_t serial : *serials) {
        Result<std::optional<PrekeyRecord>> r = prekeyIn(s, serial);
        if (r.ok() && *r && (*r)->Going) going.push_back(serial);
      }
      return {};
    }));
  }
  for (uint64_t serial : going) NEVRIK_TRY(removePrekey(m, serial));
  return {};
}

namespace {

// The recorded, adopted and published serials, through the memo.
Result<StateMemo::Serials> serialsNow(Mailbox& m) {
  MemoRead memo(m);
  if (memo.get() && memo.get()->serials) return *memo.get()->serials;
  StateMemo::Serials out;
  // The three reads share one view, so that the published serial and both lists describe the same
  // state. Nothing is memoized when one of them fails.
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<std::vector<uint64_t>> p = prekeysIn(s);
    if (!p.ok()) return p.error();
    Result<std::vector<uint64_t>> a = adoptedIn(s);
    if (!a.ok()) return a.error();
    Result<uint64_t> published = publishedIn(s);
    if (!published.ok()) return published.error();
    out.recorded = std::move(*p);
    out.adopted = std::move(*a);
    out.published = *published;
    return {};
  }));
  if (StateMemo* keep = memo.keep()) keep->serials = out;
  return out;
}

}  // namespace

// Drops prekeys older than the published one. Say 9 is published and 5 and 7 are older: if 9 was
// taken over an hour ago, both go. If 9 is younger but 7 was taken over an hour ago, only 5 goes.
// With a single older prekey, it stays until the published one has passed the hour.
Error dropRetired(Mailbox& m, Time now) {
  Result<StateMemo::Serials> serials = serialsNow(m);
  if (!serials.ok()) return serials.error();
  const uint64_t b = serials->published;
  std::vector<uint64_t> older;
  for (const std::vector<uint64_t>* list : {&serials->recorded, &serials->adopted}) {
    for (uint64_t serial : *list) {
      // Serials above the published one are begun or made but not yet out, and are left alone.
      // With nothing published, b is 0 and nothing is older.
      if (serial < b) older.push_back(serial);
    }
  }
  if (older.empty()) return {};
  std::sort(older.begin(), older.end());
  auto removeAll = [&](std::optional<uint64_t> keep) -> Error {
    for (uint64_t serial : older) {
      if (keep && serial == *keep) continue;
      NEVRIK_TRY(removePrekey(m, serial));
    }
    return {};
  };
  if (std::optional<Time> taken = takenAt(m, b); taken && now > plus(*taken, kRetireAfter)) {
    return removeAll(std::nullopt);
  }
  if (older.size() == 1) return {};
  // With several older ones, the newest of them stays for the messages that
  // may still be sealed to it while the published one is young; a serial
  // both recorded and adopted is listed twice and kept as one value.
  const uint64_t newest = older.back();
  if (std::optional<Time> taken = takenAt(m, newest); taken && now > plus(*taken, kRetireAfter)) return removeAll(newest);
  return {};
}

Error prune(Mailbox& m, Time now) {
  // A zero time means that this run has no moment at which the server took the prekey, so nothing
  // is pruned.
  if (now == Time{}) return {};
  NEVRIK_TRY(finishGoing(m));
  Result<StateMemo::Serials> serials = serialsNow(m);
  if (!serials.ok()) return serials.error();
  const std::vector<uint64_t> recorded = std::move(serials->recorded);
  const std::vector<uint64_t> taken_in = std::move(serials->adopted);
  const uint64_t b = serials->published;
  if (recorded.empty()) return {};
  // A statement that is missing or does not read counts as not past its end, so its prekey is
  // kept. This also covers a recorded serial that the adopted loop has just removed.
  auto pastEnd = [&](uint64_t serial) {
    Result<protocol::Prekey> p = prekeyStatement(m, serial);
    return p.ok() && now >= plus(p->NotAfter, kPruneAfter);
  };
  // An adopted serial is judged by the first recorded serial at or above it. With 4 adopted and 3,
  // 6 and 9 recorded, 4 goes once 6 ended 7 days ago. With none at or above, it stays. The search
  // needs the recorded list in ascending order.
  for (uint64_t a : taken_in) {
    auto above = std::lower_bound(recorded.begin(), recorded.end(), a);
    if (above != recorded.end() && pastEnd(*above)) NEVRIK_TRY(removePrekey(m, a));
  }
  // The loop stops short of the last entry, so the highest recorded prekey is kept however old it
  // is, as is the published one.
  for (size_t i = 0; i + 1 < recorded.size(); ++i) {
    if (recorded[i] != b && pastEnd(recorded[i])) NEVRIK_TRY(removePrekey(m, recorded[i]));
  }
  return {};
}

Error forgetLost(Mailbox& m) {
  Result<std::vector<uint64_t>> lost = lostPrekeys(m);
  if (!lost.ok()) return lost.error();
  for (uint64_t serial : *lost) NEVRIK_TRY(removePrekey(m, serial));
  return {};
}

// ---- Renewal. ----

Result<uint64_t> highestBegun(Mailbox& m) {
  uint64_t h = 0;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<uint64_t> intent = intentIn(s);
    if (!intent.ok()) return intent.error();
    Result<std::vector<uint64_t>> recorded = prekeysIn(s);
    if (!recorded.ok()) return recorded.error();
    // The intent can be above every record when a run stopped between beginning a serial and
    // storing its statement, so both are compared. Taking back() as the highest relies on the list
    // being in ascending order.
    h = std::max(*intent, recorded->empty() ? 0 : recorded->back());
    return {};
  }));
  return h;
}

// Tells whether a serial begun earlier can still be sent. No record gives an empty answer, and the
// serial is then completed by makePrekey. A record that fails a check is unusable, and nextNumber
// moves past it. Errors are left for an unloaded identity and for state that cannot be read.
Result<Usable> signedPrekey(Mailbox& m, uint64_t serial, bool certify) {
  Result<std::optional<PrekeyRecord>> r = prekeyOf(m, serial);
  if (!r.ok()) return r.error();
  if (!*r) return Usable{};
  if (!m.id) return noIdentity();
  const PrekeyRecord& rec = **r;
  const Time now = m.now->Now();
  Usable unusable{std::nullopt, true};
  Result<protocol::VerifiedPrekey> v = protocol::VerifyPrekey(*m.id, rec.statement(), rec.signature(), now);
  if (!v.ok() || v->prekey.Serial != serial || v->prekey.Expired(now)) return unusable;
  const protocol::Certificate* cert = v->signer.Certificate();
  if (cert != nullptr) {
    Result<std::optional<protocol::RevokedCertificates>> revoked = revokedCerts(m, *m.Address());
    if (!revoked.ok()) return revoked.error();
    if (*revoked && (*revoked)->Revokes(cert->Serial())) return unusable;
  }
  // A certificate is checked whenever there is one, even if none is required. The comparison with
  // m.lifetime matters after shorter() has lowered it: the prekey the server just refused becomes
  // unusable, so the second attempt makes a new one rather than sending the same again.
  if (certify || cert != nullptr) {
    if (cert == nullptr) return unusable;
    if (m.lifetime > Duration::zero() && cert->Lifetime() > m.lifetime) return unusable;
    // The certificate must have begun at least an hour ago: at 12:00, one with NotBefore 11:00
    // passes and one with 11:01 does not.
    if (cert->NotBefore() > now - hours(1)) return unusable;
    if (!worker(m, serial).ok()) return unusable;
  }
  // The private key on disk must belong to the key in the statement, or messages sealed to it
  // could not be opened.
  Result<std::string> key = ageRecipient(prekeyFile(m, serial));
  if (!key.ok() || *key != v->prekey.Key) return unusable;
  Result<Time> at = protocol::ParseTime(rec.Made);
  // Refuses a making in the future and a lifetime longer than the present setting, so a begun
  // 7-day prekey is not sent once the setting is 3 days.
  if (!at.ok() || *at > now || v->prekey.NotAfter - *at > prekeyLifetime(m)) return unusable;
  return Usable{std::move(v->prekey), false};
}

// Finds the highest serial known from the own record, the revocations and the adopted serials,
// then goes above it. The returned prekey is set only when a finished statement is to be sent
// again; jumpBegun passes over a begun serial without looking at it.
Result<NextNumber> nextNumber(Mailbox& m, const OwnRead& own, bool jumpBegun) {
  if (m.Address() == nullptr) return noIdentity();
  uint64_t k = own.known;
  Result<std::optional<protocol::RevokedCertificates>> revoked = revokedCerts(m, *m.Address());
  if (!revoked.ok()) return revoked.error();
  if (*revoked) k = std::max(k, (*revoked)->Through);
  Result<std::vector<uint64_t>> taken_in = adopted(m);
  if (!taken_in.ok()) return taken_in.error();
  for (uint64_t a : *taken_in) k = std::max(k, a);
  Result<uint64_t> h = highestBegun(m);
  if (!h.ok()) return h.error();
  if (k < *h) {
    if (jumpBegun) {
      k = *h;
    } else {
      // A begun or made serial above every known one is completed, or sent
      // again, while its statement is usable.
      Result<Usable> u = signedPrekey(m, *h, own.certify);
      if (!u.ok()) return u.error();
      if (!u->unusable) return NextNumber{*h, std::move(u->prekey)};
      k = *h;
    }
  }
  // Checked before adding one, so that k + 1 cannot go past the highest serial.
  if (k >= kMaxSerial) {
    return refuse(
        "this mailbox's certificates run through the highest serial there is, its own or revoked by its identity, "
        "so no later certificate can be made: the address cannot renew");
  }
  const int64_t now = UnixSeconds(m.now->Now());
  // New serials follow the clock in Unix seconds but must also rise. With k at 1700000000 and the
  // clock at 1700086400 the next is 1700086400; with k ahead at 1800000000 it is 1800000001. A
  // clock before 1970 counts as 0.
  return NextNumber{std::max(k + 1, now > 0 ? static_cast<uint64_t>(now) : 0), std::nullopt};
}

// Makes and stores a prekey without sending it. The certificate's lifetime is settled before
// begin(), so a failure there leaves no serial begun. The key file is written before the record,
// so a stored statement has had its private key on disk.
Result<protocol::Prekey> makePrekey(Mailbox& m, const Context& ctx, uint64_t serial, bool certify) {
  Result<std::optional<PrekeyRecord>> kept = prekeyOf(m, serial);
  if (!kept.ok()) return kept.error();
  if (*kept) return ownStatement(m, serial, (*kept)->statement());  // a serial is made once

  const Duration lifetime = prekeyLifetime(m);
  Duration certLifetime{0};
  if (certify) {
    Result<Duration> l = certificateLifetime(m, ctx);
    if (!l.ok()) return l.error();
    certLifetime = *l;
  }
  NEVRIK_TRY(begin(m, serial));
  sign::Signer* signer = m.identity.get();
  std::optional<Worker> work;
  if (certify) {
    Result<Worker> w = makeWork(m, serial, certLifetime);
    if (!w.ok()) return w.error();
    work = std::move(*w);
    signer = work->work.get();
  } else {
    NEVRIK_TRY(m.finished());
  }
  const protocol::Address* address = m.Address();
  if (signer == nullptr || address == nullptr) return noIdentity();

  // A key file generated before an interruption is used again; anything
  // else in its place is replaced.
  const std::string file = prekeyFile(m, serial);
  if (!exists(file) || keyType(file) != kHybridKeyType) NEVRIK_TRY(newAgeKey(file, m.now->Now()));
  Result<std::string> recipient = ageRecipient(file);
  if (!recipient.ok()) return recipient.error();

  const Time t = wholeSeconds(m.now->Now());
  protocol::Prekey prekey{*address, 0, serial, std::move(*recipient), plus(t, lifetime)};
  if (work) {
    prekey.Rank = work->certificate.Serial();
    // A prekey must not outlast the certificate it is signed under: with 7 days asked for and 5
    // left on the certificate, it ends after 5. Rank and NotAfter have to be final before the
    // statement is built and signed below.
    prekey.NotAfter = std::min(prekey.NotAfter, work->certificate.NotAfter());
  }
  const std::string statement = prekey.Statement();
  Result<std::string> signature = signer->Statement(prekey);
  if (!signature.ok()) return signature.error();
  PrekeyRecord record;
  record.Statement = json::Bytes(AsBytes(statement));
  record.Signature = json::Bytes(AsBytes(*signature));
  record.Made = protocol::FormatTime(t);
  // The entry that leads from the statement to its serial and the record itself go in with one
  // update, so neither is kept without the other.
  Error kept_now = m.update([&](Store& s) -> Error {
    NEVRIK_TRY(s.put(kMadeBucket, madeKey(statement), serialKey(serial)));
    return putPrekey(s, serial, record);
  });
  if (!kept_now.ok()) return kept_now;
  return prekey;
}

// The value is the time the server accepted the prekey, zero if it did not. A time together with
// an error means that it was accepted but recording that failed, so callers must look at the value
// before the error.
Partial<Time> publish(Mailbox& m, const Context& ctx, std::string_view path, const Send& body, uint64_t serial) {
  Result<MailboxSigner> signer = signerOf(m, serial);
  if (!signer.ok()) return {Time{}, signer.error()};
  Result<std::string> pass = signPass(m, *signer->signer);
  if (!pass.ok()) return {Time{}, pass.error()};
  http::Headers headers;
  headers.Set("Authorization", *pass);
  Partial<Answer> a = call(m, ctx, "PUT", path, body, &headers, Into::None());
  if (!a.ok()) return {Time{}, a.error};
  const Time when = m.now->Now();
  return {when, recordTaken(m, serial, *pass, when)};
}

Result<RenewalParts> makeRenewal(Mailbox& m, const Context& ctx, const OwnRead& own, uint64_t serial,
                                 std::optional<protocol::Prekey> prekey) {
  RenewalParts parts;
  parts.registering = own.forgotten;
  if (!prekey) {
    Result<protocol::Prekey> made_now = makePrekey(m, ctx, serial, own.certify);
    if (!made_now.ok()) return made_now.error();
    prekey = std::move(*made_now);
  }
  // What is sent is read back from the record, not rebuilt from the prekey, so the server gets
  // exactly the bytes that were signed.
  Result<std::optional<PrekeyRecord>> r = prekeyOf(m, serial);
  if (!r.ok()) return r.error();
  if (!*r) return Error::New("the mailbox's state file keeps no statement of prekey " + std::to_string(serial));
  parts.prekey = std::move(*prekey);
  parts.statement = std::string((*r)->statement());
  parts.signature = std::string((*r)->signature());
  parts.senderKeyTypes = protocol::OptionalTypes();
  return parts;
}

// Updates the prekey of an existing mailbox, or registers the mailbox anew when the server has
// forgotten it. Both requests carry the same statement and signature, so falling back to
// registration uses up no second serial.
Partial<Time> sendRenewal(Mailbox& m, const Context& ctx, uint64_t serial, const RenewalParts& parts) {
  bool registering = parts.registering;
  if (!registering) {
    protocol::PrekeyRequest req;
    req.Prekey = json::Bytes(AsBytes(parts.statement));
    req.PrekeySignature = json::Bytes(AsBytes(parts.signature));
    req.SenderKeyTypes = parts.senderKeyTypes;
    Partial<Time> sent = publish(m, ctx, mailboxPath(m, "/prekey"), Send::Record(req), serial);
    // Only mailbox_not_found leads on to registering, and only once a fresh read of the own record
    // agrees that there is no mailbox. In other cases the first answer stands.
    if (sent.value != Time{} || code(sent.error) != "mailbox_not_found") return sent;
    Own own;
    if (Error e = known(m, ctx, &own); !e.ok()) return {Time{}, e};
    if (own.at != At::kNoMailbox || !own.err.ok()) return sent;
    registering = true;
  }
  // The server forgot the mailbox, and with it the access list it took.
  if (Error e = m.update([](Store& s) { return s.del(kBoxBucket, "acl"); }); !e.ok()) return {Time{}, e};
  if (!m.id) return {Time{}, noIdentity()};
  protocol::RegisterRequest req;
  req.Identity = json::Bytes(AsBytes(m.id->Document()));
  req.Prekey = json::Bytes(AsBytes(parts.statement));
  req.PrekeySignature = json::Bytes(AsBytes(parts.signature));
  req.SenderKeyTypes = parts.senderKeyTypes;
  return publish(m, ctx, mailboxPath(m, ""), Send::Record(req), serial);
}

// Decides whether a renewal went through even though its answer was an error. If serial 12 was
// sent and the answer got lost, a published serial still at 11 means not taken, while 12 or more
// means it was recorded in the meantime and the renewal is done.
Took tookRenewal(Mailbox& m, uint64_t serial, Time taken, const Error& err) {
  if (taken != Time{}) return {true, err};
  Result<uint64_t> b = publishedSerial(m);
  if (!b.ok()) return {false, joined({err, b.error()})};
  if (*b < serial) return {false, err};
  // Recorded meanwhile from the served own record: the server took it.
  const APIError* api = As<APIError>(err);
  // An error with a problem code is dropped, since the prekey is known to be in place; an error of
  // another kind is passed on beside the success.
  if (api != nullptr && !api->Problem.Code.str().empty()) return {true, Error()};
  return {true, err};
}

// Lowers m.lifetime to the maximum the server named. No error means that another attempt is worth
// making; otherwise the error to report comes back. The lowered value stays on the mailbox for
// later calls.
Error shorter(Mailbox& m, const Context& ctx, const Error& err) {
  const APIError* api = As<APIError>(err);
  if (api == nullptr || !api->Problem.MaxCertificateLifetime || *api->Problem.MaxCertificateLifetime > kMaxSerial) {
    return err;
  }
  const uint64_t most = *api->Problem.MaxCertificateLifetime;
  // 608400 seconds is 7 days (604800) plus the hour by which a certificate is begun early. At that
  // maximum exactly 7 days are left, and signing needs more.
  if (most <= 608400) {
    return refuse("this mailbox's server takes no certificate longer than " + std::to_string(most) +
                  " seconds, which leaves none to sign messages under: a message is signed only under a "
                  "certificate with more than 7 days left, and one begins an hour before it is made, so no "
                  "certificate is made here; the identity, which needs none, signs instead unless the mailbox has "
                  "published a statement under a certificate");
  }
  const Duration cap = seconds(static_cast<int64_t>(most));
  // The lifetime was already within the maximum, so a shorter one would not answer the refusal.
  if (m.lifetime > Duration::zero() && m.lifetime <= cap) return err;
  // The server's maximum is a ceiling, never a floor: a call that has not
  // chosen a lifetime yet (it re-sent a prekey begun by an earlier call)
  // takes the smaller of it and what the configuration and the document
  // allow.
  Duration allowed = m.lifetime;
  if (allowed <= Duration::zero()) {
    Result<Duration> l = certificateLifetime(m, ctx);
    if (!l.ok()) return l.error();
    allowed = *l;
  }
  m.lifetime = std::min(allowed, cap);
  return {};
}

// Compares the prekey the server serves with the one this mailbox published, and yields the number
// to go above and whether a certificate is needed. keepUnread carries on past a failed read or a
// refusal and notes it in unread; keepRefusal does so for refusals only. A finished context ends
// it either way.
Result<OwnRead> readOwn(Mailbox& m, const Context& ctx, bool keepUnread, bool keepRefusal) {
  Own own;
  NEVRIK_TRY(known(m, ctx, &own));
  OwnRead out;
  out.forgotten = own.at == At::kNoMailbox;
  if (!own.err.ok()) {
    if (!keepUnread || ctx.Done()) return own.err;
    out.unread = own.err;
  }
  Result<uint64_t> b = publishedSerial(m);
  if (!b.ok()) return b.error();
  uint64_t c = 0;
  if (*b != 0) {
    Result<uint64_t> rank = rankOf(m, *b);
    if (!rank.ok()) return rank.error();
    c = *rank;
  }
  out.known = *b;
  out.certify = c > 0;
  if (own.at != At::kServed) return out;

  const std::string remedy = c > 0 ? "nevrik cert revoke-earlier renews past it, revoking every certificate before the new one"
                                   : "nevrik prekey renew renews past it";
  Error refusal;
  if (!own.bad.ok()) {
    refusal = refuse("this mailbox's current prekey, as served: " + own.bad.message() + ". " + remedy);
  } else if (own.statement) {
    const uint64_t d = own.signer.Rank();
    const uint64_t e = own.statement->Serial;
    // Rank decides before serial, and rank 0 is the identity's own signature. After publishing
    // serial 20 under rank 0, a served serial 18 of rank 0 is a rollback. After publishing under
    // rank 50, anything of rank 40 is one, whatever its serial.
    if (d < c || (d == c && e < *b)) {
      refusal = refuse("rollback: the server serves this mailbox's prekey serial " + std::to_string(e) + " " +
                       (d == 0 ? std::string("signed by its identity") : "under certificate " + std::to_string(d)) +
                       ", before serial " + std::to_string(*b) + ", which this mailbox published. " + remedy);
    } else {
      out.known = std::max(*b, d > 0 ? d : e);
      // Once either side is under a certificate, the next prekey must be too.
      out.certify = c > 0 || d > 0;
      out.notMade = own.notMade && *b > 0;
    }
  }
  if (!refusal.ok()) {
    if (!keepUnread && !keepRefusal) return refusal;
    out.unread = refusal;
    out.known = *b;
    out.certify = c > 0;
  }
  return out;
}

// Tries at most twice, and the second time only after the server found the certificate too long
// and shorter() lowered the lifetime. A done renewal returns its prekey even when an error comes
// with it.
Partial<Renewed> renewFrom(Mailbox& m, const Context& ctx, OwnRead& own) {
  for (int attempt = 0;; ++attempt) {
    Result<NextNumber> next = nextNumber(m, own, false);
    if (!next.ok()) return {{}, next.error()};
    Result<RenewalParts> parts = makeRenewal(m, ctx, own, next->serial, std::move(next->prekey));
    if (!parts.ok()) return {{}, parts.error()};
    Partial<Time> sent = sendRenewal(m, ctx, next->serial, *parts);
    Took took = tookRenewal(m, next->serial, sent.value, sent.error);
    if (took.done) return {Renewed{std::move(parts->prekey), sent.value}, took.err};
    if (attempt == 1 || code(sent.error) != "certificate_lifetime_too_long") return {{}, took.err};
    if (Error e = shorter(m, ctx, sent.error); !e.ok()) return {{}, e};
  }
}

Partial<Renewed> renewAs(Mailbox& m, const Context& ctx, bool explicitly, bool certify) {
  Result<bool> underCertificate = certified(m);
  if (!underCertificate.ok()) return {{}, underCertificate.error()};
  // Only an explicit renewal of a mailbox that is not under a certificate may go past a refused
  // served prekey. Under one the refusal stands, as its message points to another command.
  Result<OwnRead> own = readOwn(m, ctx, false, explicitly && !*underCertificate);
  if (!own.ok()) return {{}, own.error()};
  if (own->notMade && !explicitly) {
    return {{},
            refuse("this mailbox's server serves a prekey statement in its name that this mailbox did not make, and "
                   "recv renews nothing above one: nevrik status says what to do, and nevrik prekey renew renews "
                   "above it, for its owner to run")};
  }
  // Can only turn the certificate on: passing false leaves what readOwn found.
  if (certify) own->certify = true;
  return renewFrom(m, ctx, *own);
}

Partial<std::optional<protocol::Prekey>> rekey(Mailbox& m, const Context& ctx, bool explicitly) {
  Partial<Renewed> r = renewAs(m, ctx, explicitly, false);
  if (!r.ok()) return {std::move(r.value.prekey), r.error};
  return {std::move(r.value.prekey), prune(m, r.value.taken)};
}

Partial<std::optional<protocol::Prekey>> Rekey(Mailbox& m, const Context& ctx) {
  return locked(ctx, m, [&]() -> Partial<std::optional<protocol::Prekey>> {
    if (Error e = keysMatch(m); !e.ok()) return {std::nullopt, e};
    Partial<std::optional<protocol::Prekey>> r = rekey(m, ctx, true);
    // Lost prekeys are forgotten only once a new one is in place, even if pruning failed; both
    // errors are then reported.
    if (r.value) r.error = joined({r.error, forgetLost(m)});
    return r;
  });
}

Partial<std::optional<protocol::Prekey>> RenewUnderCertificate(Mailbox& m, const Context& ctx) {
  return locked(ctx, m, [&]() -> Partial<std::optional<protocol::Prekey>> {
    if (Error e = keysMatch(m); !e.ok()) return {std::nullopt, e};
    Partial<Renewed> r = renewAs(m, ctx, true, true);
    if (!r.ok()) return {std::move(r.value.prekey), r.error};
    return {std::move(r.value.prekey), prune(m, r.value.taken)};
  });
}

// True when nothing published can be read, so a broken record leads to a renewal. A lifetime
// longer than the present setting is also due at once, which puts a shortened setting into effect
// without waiting for renewAt.
bool renewDue(Mailbox& m) {
  std::optional<StateMemo::Own> own = ownPrekey(m);
  if (!own) return true;
  if (usesRevoked(m)) return true;
  if (own->lifetime > prekeyLifetime(m)) return true;
  return m.now->Now() - own->made > renewAt(own->lifetime);
}

Partial<std::optional<protocol::Prekey>> renewIfDue(Mailbox& m, const Context& ctx) {
  if (!renewDue(m)) return {};
  return renewNow(m, ctx);
}

Partial<std::optional<protocol::Prekey>> renewNow(Mailbox& m, const Context& ctx) {
  if (Error held = heldFailure(m); !held.ok()) return {std::nullopt, held};
  Partial<std::optional<protocol::Prekey>> r = rekey(m, ctx, false);
  // A prekey returned with an error was taken by the server, so the failure is not recorded and
  // holds nothing back.
  if (r.ok() || r.value) return r;
  const Error& err = r.error;
  // These are returned without being recorded, so the next call is not held off by them.
  if (As<RevokedError>(err) != nullptr || As<IdentityLockedError>(err) != nullptr || Is(ctx.Err(), ErrCanceled)) {
    return r;
  }
  r.error = joined({err, holdRenewal(m, err, Transient(err))});
  return r;
}

// Reports the configured or default lifetime, not that of the prekey now published, which
// ownLifetime gives.
Partial<Duration> PrekeyLifetime(Mailbox& m, const Context& ctx) {
  return reading(ctx, m, [&]() -> Result<Duration> { return prekeyLifetime(m); });
}

}  // namespace nevrik::client
