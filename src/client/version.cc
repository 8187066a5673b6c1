/*
 * Collects what the server says about client versions in a notebook under a mutex, keeps it in the
 * mailbox's state, and words it as notices. Answer headers enter through answer(); recordVersions
 * then stores them, after a read of the server document when one is due. versionsAttention works
 * from the stored state alone, so it can report what an earlier process heard. setOwn has to come
 * before recordVersions, because each stored time is tagged with the own version and is ignored
 * under another.
 */
#include "client/version.h"

#include <chrono>

#include "base/timefmt.h"
#include "client/api.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/store.h"
#include "protocol/version.h"

#ifndef NEVRIK_VERSION
#define NEVRIK_VERSION ""
#endif

namespace nevrik::client {

std::string asRequestVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // The cut comes before the parse, so "v1.4.0+abc" is tested and returned as "1.4.0".
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  if (!protocol::ParseVersion(text).ok()) return "0.0.0-devel";
  return std::string(text);
}

std::string Version() { return asRequestVersion(NEVRIK_VERSION); }


std::string Versions::Own() const {
  std::lock_guard<std::mutex> lock(mu);
  return own;
}

std::optional<Time> Versions::Sunset() const {
  std::lock_guard<std::mutex> lock(mu);
  return sunset;
}

std::optional<Versions::DeprecationSeen> Versions::Deprecation() const {
  std::lock_guard<std::mutex> lock(mu);
  if (!deprecated) return std::nullopt;
  // Until setOwn has supplied a clock, the shared system clock decides. The exact instant of
  // deprecation already counts as due.
  const Time t = now ? now->Now() : SystemClock::Shared()->Now();
  return DeprecationSeen{*deprecated, t >= *deprecated};
}

std::optional<std::string> Versions::Upgrade() const {
  std::lock_guard<std::mutex> lock(mu);
  if (upgrade.empty()) return std::nullopt;
  return upgrade;
}

void Versions::answer(const http::Headers& headers) {
  // Parsed before the lock is taken, so mu is held only for the merge.
  std::optional<Time> d, s;
  if (std::optional<std::string_view> v = headers.Get("Deprecation")) d = protocol::ParseDeprecation(*v);
  if (std::optional<std::string_view> v = headers.Get("Sunset")) s = protocol::ParseSunset(*v);
  std::lock_guard<std::mutex> lock(mu);
  answered = true;
  // Only an earlier time replaces the one held: times of day 5, day 3 and day 9 leave day 3. An
  // answer without the header, or with one that does not parse, clears nothing.
  if (d && (!deprecated || *d < *deprecated)) deprecated = d;
  if (s && (!sunset || *s < *sunset)) sunset = s;
}

Versions::Heard Versions::heard() const {
  std::lock_guard<std::mutex> lock(mu);
  return Heard{answered, read, deprecated, sunset};
}

void Versions::markRead() {
  std::lock_guard<std::mutex> lock(mu);
  read = true;
}

// Stores the text without comparing it; readDocument calls this only after upgrade() has held for
// it.
void Versions::setUpgrade(std::string latest) {
  std::lock_guard<std::mutex> lock(mu);
  upgrade = std::move(latest);
}

void Versions::setOwn(std::string own_version, std::shared_ptr<const Clock> clock) {
  std::lock_guard<std::mutex> lock(mu);
  own = std::move(own_version);
  now = std::move(clock);
}

namespace {

constexpr std::string_view kBox = "box";
constexpr std::string_view kDeprecationKey = "deprecation";
constexpr std::string_view kSunsetKey = "sunset";
constexpr std::string_view kDocumentReadKey = "document-read";
constexpr std::string_view kLatestKey = "latest";
constexpr auto kDocumentEvery = std::chrono::hours(24);

// "version time" when the time is set: the record of what was heard.
std::optional<std::string> heardRecord(const std::string& own, const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return own + " " + FormatUTC(*t);
}

// A "version time" record's time, when it is of this version.
std::optional<Time> recordedFor(const std::optional<std::string>& value, std::string_view version) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  size_t blank = v.find(' ');
  // The whole text before the blank must match, so a record of "1.4.0" counts neither for "1.5.0"
  // nor for "1.4.0-rc1", and a notice about the old version ends with the upgrade.
  if (blank == std::string_view::npos || v.substr(0, blank) != version) return std::nullopt;
  std::optional<int64_t> s = ParseUTC(v.substr(blank + 1));
  if (!s) return std::nullopt;
  return FromUnixSeconds(*s);
}

}  // namespace

bool upgrade(std::string_view latest, std::string_view own) {
  Result<protocol::PolicyVersion> l = protocol::ParsePolicyVersion(latest);
  Result<protocol::Version> o = protocol::ParseVersion(own);
  // If either text fails to parse the answer is false, so a malformed stored value yields no
  // notice.
  return l.ok() && o.ok() && l->Upgrade(*o);
}

void Mailbox::recordVersions(const Context& ctx) {
  if (hooks.recordVersions) hooks.recordVersions();
  const Versions::Heard heard = met->heard();
  // Going on without an answer would find both times unset and delete the records an earlier
  // process left.
  if (!heard.answered) return;
  if (!heard.read && !ctx.Done() && ended.ok() && !dir.empty()) readDocument(*this, ctx);
  // Taken again: the document's own answer counts too.
  const Versions::Heard now_heard = met->heard();
  const std::string own = met->Own();
  // What the last process that heard the server saw; the update's error
  // changes nothing of the command's outcome.
  const std::pair<std::string_view, std::optional<std::string>> records[] = {
      {kDeprecationKey, heardRecord(own, now_heard.deprecated)},
      {kSunsetKey, heardRecord(own, now_heard.sunset)},
  };
  // Records as they are already (every lock call's case) need no write
  // transaction: the state's values come through the memo.
  bool same = true;
  for (const auto& [key, value] : records) {
    Result<std::optional<std::string>> stored = stateGet(*this, kBox, key);
    // Two absent values count as equal. A failed read counts as a difference, which leads to the
    // update below.
    same = same && stored.ok() && *stored == value;
  }
  if (same) return;
  (void)update([&](Store& s) -> Error {
    for (const auto& [key, value] : records) {
      // Compared again inside the transaction, since the state may have changed after the look
      // above; only a differing key is written.
      std::optional<std::string> stored = s.get(kBox, key);
      if (stored == value) continue;
      // An unset time deletes its record, so a notice the server no longer sends goes away.
      NEVRIK_TRY(value ? s.put(kBox, key, *value) : s.del(kBox, key));
    }
    return {};
  });
}

void readDocument(Mailbox& m, const Context& ctx) {
  // Marked before any early return, so a failed attempt counts as this process's try as well.
  m.met->markRead();
  const Time now = m.now->Now();
  std::optional<std::string> last;
  if (Error e = m.view([&](Store& s) -> Error {
        last = s.get(kBox, kDocumentReadKey);
        return {};
      });
      !e.ok())
    return;
  if (last) {
    // A stamp ahead of the clock (the clock went back) does not hold the
    // read off.
    if (std::optional<int64_t> at = ParseUTC(*last)) {
      const Time t = FromUnixSeconds(*at);
      // A stamp 23 hours old ends the call here; one exactly 24 hours old lets the read go on, as
      // does one that does not parse.
      if (now >= t && now - t < kDocumentEvery) return;
    }
  }
  if (!m.finished().ok()) return;
  protocol::ServerDocument doc;
  Partial<Answer> a = exchange(m, ctx, "GET", "/v1/", Send::None(), nullptr, Into::Record(&doc));
  if (!a.ok()) return;
  if (Error e = m.update([&](Store& s) -> Error {
        // The stamp and the latest version change in one transaction. A failed exchange has
        // returned before this point and leaves the old stamp, so it does not hold off a later
        // process.
        NEVRIK_TRY(s.put(kBox, kDocumentReadKey, FormatUTC(now)));
        // A document that names no latest version removes the one stored earlier.
        return doc.LatestVersion.empty() ? s.del(kBox, kLatestKey) : s.put(kBox, kLatestKey, doc.LatestVersion);
      });
      !e.ok())
    return;
  if (upgrade(doc.LatestVersion, m.met->Own())) m.met->setUpgrade(doc.LatestVersion);
}

std::vector<std::string> versionsAttention(Mailbox& m) {
  std::optional<std::string> deprecation, sunset, latest;
  // One view reads all three values, so they belong to the same state; if it fails, there are no
  // notices rather than an error.
  if (Error e = m.view([&](Store& s) -> Error {
        deprecation = s.get(kBox, kDeprecationKey);
        sunset = s.get(kBox, kSunsetKey);
        latest = s.get(kBox, kLatestKey);
        return {};
      });
      !e.ok())
    return {};
  std::vector<std::string> out;
  // Held back until the time is reached, unlike the sunset below, which is announced ahead so that
  // there is time to upgrade.
  if (std::optional<Time> t = recordedFor(deprecation, m.version); t && m.now->Now() >= *t)
    out.push_back(DeprecationWords(m.version, *t));
  if (std::optional<Time> t = recordedFor(sunset, m.version)) out.push_back(SunsetWords(m.version, *t));
  // The stored latest version carries no version tag, so it is compared afresh with the running
  // one.
  if (latest && upgrade(*latest, m.version)) out.push_back(UpgradeWords(*latest, m.version));
  return out;
}

std::string DeprecationWords(std::string_view version, Time t) {
  return "the server deems this client's version, " + std::string(version) + ", deprecated from " + FormatUTC(t) +
         ", by the Deprecation its last answer carried: it still takes it, and an upgrade of this client is due";
}

// Reads no clock: the words are the same before and after t.
std::string SunsetWords(std::string_view version, Time t) {
  return "the server stops taking this client's version, " + std::string(version) + ", from " + FormatUTC(t) +
         ", by the Sunset its last answer carried: upgrade this client, whose calls it refuses as "
         "client_version_unsupported from then on";
}

std::string UpgradeWords(std::string_view latest, std::string_view own) {
  return "the server names " + std::string(latest) + " as the latest version of this client, above this one, " +
         std::string(own) + ": an upgrade is available";
}

}  // namespace nevrik::client
