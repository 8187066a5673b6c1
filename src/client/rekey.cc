#include "client/rekey.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/syserror.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/mailbox.h"
#include "client/prekeys.h"
#include "client/store.h"
#include "protocol/timestamp.h"

namespace nevrik::client {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr Duration kPruneAfter = seconds(604800);  // 7 days past a prekey's end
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
  Result<bool> there = present(path);
  if (!there.ok()) return there.error();
  if (!*there) return false;
  NEVRIK_TRY(removeIfExists(path));
  return true;
}

}  // namespace

Duration margin(Duration lifetime) { return lifetime < hours(24) ? Duration(std::chrono::minutes(5)) : hours(1); }

Duration renewAt(Duration lifetime) { return std::min<Duration>(hours(24), lifetime - 3 * margin(lifetime)); }

Duration RecvWithin(Duration lifetime) { return lifetime - 2 * margin(lifetime) - renewAt(lifetime); }

Duration renewTime(std::optional<Duration> lifetime) { return lifetime ? margin(*lifetime) : hours(1); }

Duration prekeyLifetime(const Mailbox& m) {
  return m.prekeyLife > Duration::zero() ? m.prekeyLife : kDefaultPrekeyLifetime;
}

std::optional<Duration> ownLifetime(Mailbox& m) {
  Result<uint64_t> b = current(m);
  if (!b.ok()) return std::nullopt;
  Result<Time> at = made(m, *b);
  Result<protocol::Prekey> p = prekeyStatement(m, *b);
  if (!at.ok() || !p.ok()) return std::nullopt;
  return p->NotAfter - *at;
}

Duration renewRetry(Mailbox& m) { return renewTime(ownLifetime(m)); }

Duration drainBound(Mailbox& m) {
  const Duration drain = m.drainTime > Duration::zero() ? m.drainTime : Duration(std::chrono::minutes(15));
  std::optional<Duration> life = ownLifetime(m);
  return life ? std::min(drain, RecvWithin(*life)) : drain;
}

Error holdRenewal(Mailbox& m, const Error& err, bool transient) {
  RenewFailure f{protocol::FormatTime(m.now->Now()), err.message(), transient};
  return m.update([&](Store& s) { return s.put("box", "renew-failed", json::Marshal(f)); });
}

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
  if (since < Duration::zero() || since >= retry) return {};
  return MakeError<RenewalHeld>("the renewal at " + f.At + " did not go through, and recv tries it again from " +
                                    protocol::FormatTime(*at + retry) + ": " + f.Failure,
                                f.Transient);
}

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

Result<protocol::Prekey> prekeyStatement(Mailbox& m, uint64_t serial) {
  Result<PrekeyRecord> r = recordOf(m, serial);
  if (!r.ok()) return r.error();
  return protocol::ParsePrekey(AsText(r->Statement.span()));
}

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

Error finishGoing(Mailbox& m) {
  std::vector<uint64_t> going;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<std::vector<uint64_t>> serials = prekeysIn(s);
    if (!serials.ok()) return serials.error();
    for (uint64_t serial : *serials) {
      Result<std::optional<PrekeyRecord>> r = prekeyIn(s, serial);
      if (r.ok() && *r && (*r)->Going) going.push_back(serial);
    }
    return {};
  }));
  for (uint64_t serial : going) NEVRIK_TRY(removePrekey(m, serial));
  return {};
}

Error dropRetired(Mailbox& m, Time now) {
  uint64_t b = 0;
  std::vector<uint64_t> older;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<uint64_t> published = publishedIn(s);
    if (!published.ok()) return published.error();
    b = *published;
    for (auto list : {prekeysIn(s), adoptedIn(s)}) {
      if (!list.ok()) return list.error();
      for (uint64_t serial : *list) {
        if (serial < b) older.push_back(serial);
      }
    }
    return {};
  }));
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
  if (now == Time{}) return {};
  NEVRIK_TRY(finishGoing(m));
  std::vector<uint64_t> recorded, taken_in;
  uint64_t b = 0;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<std::vector<uint64_t>> p = prekeysIn(s);
    if (!p.ok()) return p.error();
    Result<std::vector<uint64_t>> a = adoptedIn(s);
    if (!a.ok()) return a.error();
    Result<uint64_t> published = publishedIn(s);
    if (!published.ok()) return published.error();
    recorded = std::move(*p);
    taken_in = std::move(*a);
    b = *published;
    return {};
  }));
  if (recorded.empty()) return {};
  auto pastEnd = [&](uint64_t serial) {
    Result<protocol::Prekey> p = prekeyStatement(m, serial);
    return p.ok() && now >= plus(p->NotAfter, kPruneAfter);
  };
  for (uint64_t a : taken_in) {
    auto above = std::lower_bound(recorded.begin(), recorded.end(), a);
    if (above != recorded.end() && pastEnd(*above)) NEVRIK_TRY(removePrekey(m, a));
  }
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

}  // namespace nevrik::client
