/*
 * Writes and reads the mailbox's age key files, keeps the store records that say which of them
 * count, and decrypts messages with those keys. Functions taking a Store work inside the caller's
 * transaction; those taking a Mailbox open their own view or update, often around the same Store
 * function. A new serial starts in begin, which clears an abandoned making and records the intent,
 * and recordTaken later raises box/serial and clears that intent. Records, adopted serials and the
 * intent together form the named set, and prekeyIdentities loads just the key files in that set.
 * The lists of named serials and of flags can be answered from a state memo instead of the store.
 */
#include "client/prekeys.h"

#include <time.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "age/age.h"
#include "age/hybrid.h"
#include "base/decimal.h"
#include "base/syserror.h"
#include "client/files.h"
#include "client/identitykey_internal.h"
#include "client/keyfile.h"
#include "client/known.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/signer.h"
#include "client/store.h"
#include "client/work.h"
#include "crypto/hash.h"
#include "protocol/serial.h"
#include "protocol/stanzas.h"
#include "protocol/timestamp.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kSuffix = ".agekey";

// The serials of a bucket's 8-byte keys, ascending (the store's order).
Result<std::vector<uint64_t>> serialsOf(const Store& s, std::string_view bucket) {
  std::vector<uint64_t> out;
  Error err = s.each(bucket, [&](std::string_view key, std::optional<std::string_view>) -> Error {
    Result<uint64_t> n = keySerial(key);
    // An error returned here comes back from each as err, so one malformed key fails the whole
    // list instead of being left out of it.
    if (!n.ok()) return n.error();
    out.push_back(*n);
    return {};
  });
  if (!err.ok()) return err;
  return out;
}

}  // namespace

// ---- Key files. ----

std::string createdStamp(Time t) {
  time_t secs = UnixSeconds(t);
  struct tm tm {};
  // localtime_r fails when the year does not fit in tm; the stamp then takes FormatTime's form
  // instead of local time.
  if (::localtime_r(&secs, &tm) == nullptr) return protocol::FormatTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so division and remainder work on a magnitude: an offset of -12600
  // seconds becomes 210 minutes and prints as "-03:30".
  if (off < 0) off = -off;
  off /= 60;  // RFC 3339 offsets are whole minutes
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return out + buf;
}

Error newAgeKey(const std::string& path, Time now) {
  Result<age::HybridIdentity> id = age::HybridIdentity::Generate();
  if (!id.ok()) return id.error();
  std::string head = "# created: " + createdStamp(now) + "\n# public key: " + id->ToRecipient().String() + "\n";
  crypto::SecretBuffer secret = id->String();
  // Just the public lines pass through a std::string. The private key is joined to them in a
  // SecretBuffer sized for the head, the key and one closing newline.
  crypto::SecretBuffer text(head.size() + secret.size() + 1);
  std::copy(head.begin(), head.end(), text.data());
  std::copy(secret.span().begin(), secret.span().end(), text.data() + head.size());
  text[text.size() - 1] = '\n';
  return writeKey(path, AsText(text.span()));
}

Result<std::vector<age::FileIdentity>> readAgeKeys(const std::string& path) {
  NEVRIK_TRY(checkPrivateFile(path));
  struct stat st {};
  Result<crypto::SecretBuffer> data = readSmallFile(path, &st);
  if (!data.ok()) return data.error();
  // The path could name a different file by the time it was opened, so the check is repeated on
  // the owner and mode in st, which the read was given to fill. The earlier check refuses a bad
  // file before its contents are read.
  NEVRIK_TRY(checkPrivateFile(path, st.st_uid, st.st_mode));
  Result<std::vector<age::FileIdentity>> ids = age::ParseIdentities(AsText(data->span()));
  if (!ids.ok()) return Wrap(path, ids.error());
  return ids;
}

Result<std::string> ageRecipient(const std::string& path) {
  Result<std::vector<age::FileIdentity>> ids = readAgeKeys(path);
  if (!ids.ok()) return ids.error();
  // front() needs at least one identity, so this relies on a successful readAgeKeys giving a list
  // that is not empty. The pointer refers into ids and is valid only while ids lives.
  const age::HybridIdentity* hybrid = ids->front().hybrid();
  if (hybrid == nullptr) return Error::New(path + " holds an unknown key type");
  return hybrid->ToRecipient().String();
}

std::string keyType(const std::string& path) {
  Result<std::vector<age::FileIdentity>> ids = readAgeKeys(path);
  // A failed read and a first identity of another type give the same empty answer; a caller that
  // needs the cause has to use ageRecipient or readAgeKeys.
  if (!ids.ok() || ids->front().hybrid() == nullptr) return "";
  return std::string(kHybridKeyType);
}

std::optional<uint64_t> serialOfKeyFile(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name that is just the suffix is refused too, hence <= and not <. "prekeys/12.agekey" leaves
  // "12" for ParseSerial, while "12.agekey.agekey" leaves "12.agekey", which is no decimal.
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  return protocol::ParseSerial(name.substr(0, name.size() - kSuffix.size()));
}

std::string prekeyFile(const Mailbox& m, uint64_t serial) {
  return m.path({"prekeys", std::to_string(serial) + std::string(kSuffix)});
}

// ---- State records. ----

Result<uint64_t> decimal(const std::optional<std::string>& value, std::string_view what) {
  // Zero can stand for an absent value because serials start at 1; begin and namedIn test for 0 to
  // mean that no making has begun.
  if (!value) return uint64_t{0};
  std::optional<uint64_t> n = ParseDecimal(*value);
  if (!n) return Error::New("the mailbox's state file holds a " + std::string(what) + " that is no number");
  return *n;
}

Result<PrekeyRecord> readPrekeyRecord(std::string_view value, uint64_t serial) {
  PrekeyRecord record;
  if (Error e = json::Unmarshal(value, &record); !e.ok()) {
    return Wrap("the mailbox's state file keeps no statement of prekey " + std::to_string(serial) + " it can read", e);
  }
  return record;
}

Result<std::optional<PrekeyRecord>> prekeyIn(const Store& s, uint64_t serial) {
  std::optional<std::string> value = s.get("prekeys", serialKey(serial));
  if (!value) return std::optional<PrekeyRecord>();
  Result<PrekeyRecord> record = readPrekeyRecord(*value, serial);
  if (!record.ok()) return record.error();
  return std::optional<PrekeyRecord>(std::move(*record));
}

Result<std::optional<PrekeyRecord>> prekeyOf(Mailbox& m, uint64_t serial) {
  std::optional<std::string> value;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    value = s.get("prekeys", serialKey(serial));
    return {};
  }));
  if (!value) return std::optional<PrekeyRecord>();
  // The parsed record is reused only while the stored text is identical to the text it came from.
  // The serial alone would not do, since recordTaken can rewrite a record under the same serial.
  if (auto it = m.keptRecords.find(serial); it != m.keptRecords.end() && it->second.first == *value)
    return std::optional<PrekeyRecord>(*it->second.second);
  Result<PrekeyRecord> record = readPrekeyRecord(*value, serial);
  if (!record.ok()) return record.error();
  // Reached only after a successful parse, so an unreadable value is never kept. It replaces an
  // older entry for the serial, and the caller gets its own copy, which it may change without
  // touching the kept one.
  m.keptRecords.insert_or_assign(serial, std::pair{std::move(*value), std::make_shared<const PrekeyRecord>(*record)});
  return std::optional<PrekeyRecord>(std::move(*record));
}

Error putPrekey(Store& s, uint64_t serial, const PrekeyRecord& record) {
  return s.put("prekeys", serialKey(serial), json::Marshal(record));
}

Result<std::vector<uint64_t>> prekeysIn(const Store& s) { return serialsOf(s, "prekeys"); }
Result<std::vector<uint64_t>> adoptedIn(const Store& s) { return serialsOf(s, "adopted"); }

Result<std::vector<uint64_t>> prekeys(Mailbox& m) {
  Result<std::vector<uint64_t>> out = std::vector<uint64_t>();
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    // A listing error travels inside out, not through the view's own result, so returning out at
    // the end reports it.
    out = prekeysIn(s);
    return {};
  }));
  return out;
}

Result<std::vector<uint64_t>> adopted(Mailbox& m) {
  Result<std::vector<uint64_t>> out = std::vector<uint64_t>();
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    out = adoptedIn(s);
    return {};
  }));
  return out;
}

Result<uint64_t> publishedIn(const Store& s) { return decimal(s.get("box", "serial"), "serial"); }
Result<uint64_t> intentIn(const Store& s) { return decimal(s.get("intent", "renewal"), "renewal"); }

Result<uint64_t> publishedSerial(Mailbox& m) {
  Result<uint64_t> out = uint64_t{0};
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    out = publishedIn(s);
    return {};
  }));
  return out;
}

Error recordPublished(Store& s, uint64_t serial) {
  Result<uint64_t> b = publishedIn(s);
  if (!b.ok()) return b.error();
  // The value never goes down: with 7 stored, recording 5 succeeds and writes nothing, so serials
  // may be reported late or twice.
  if (*b >= serial) return {};
  return s.put("box", "serial", std::to_string(serial));
}

std::optional<Time> takenAt(Mailbox& m, uint64_t serial) {
  Result<std::optional<PrekeyRecord>> r = prekeyOf(m, serial);
  // A failed view is folded into "none" as well, so an empty result does not prove that the serial
  // was not taken. The order of the tests matters, as each one guards the dereference after it.
  if (!r.ok() || !*r || (*r)->Taken.empty()) return std::nullopt;
  Result<Time> t = protocol::ParseTime((*r)->Taken);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// The hash covers the exact bytes, so the same statement written with different spacing would get
// a different key.
std::string madeKey(std::string_view statement) { return HexEncode(crypto::Sha256(AsBytes(statement))); }

Error recordTaken(Mailbox& m, uint64_t serial, std::string_view pass, std::optional<Time> when) {
  std::string record;
  if (!pass.empty()) {
    // Made before the update opens, so a failure here leaves the state untouched.
    Result<std::string> r = passRecord(m, pass);
    if (!r.ok()) return r.error();
    record = std::move(*r);
  }
  Error updated = m.update([&](Store& s) -> Error {
    Result<uint64_t> published = publishedIn(s);
    if (!published.ok()) return published.error();
    // This has to be tested before recordPublished raises box/serial, or it would never hold. With
    // box/serial at 4, taking 5 stamps its record; reporting 5 again finds 5 and keeps the first
    // time.
    if (*published < serial && when) {
      Result<std::optional<PrekeyRecord>> r = prekeyIn(s, serial);
      if (!r.ok()) return r.error();
      // A serial without a record is no error: there is nothing to stamp, and box/serial still
      // rises below.
      if (*r) {
        (*r)->Taken = protocol::FormatTime(*when);
        NEVRIK_TRY(putPrekey(s, serial, **r));
      }
    }
    NEVRIK_TRY(recordPublished(s, serial));
    if (std::optional<std::string> raw = s.get(kBoxBucket, kNotMadeKey)) {
      Result<NotMade> nm = readNotMadeRecord(*raw);
      if (!nm.ok()) return nm.error();
      // Like box/serial, this mark only moves up, so an older serial cannot undo a newer renewal.
      if (nm->RenewedAbove < serial) {
        nm->RenewedAbove = serial;
        NEVRIK_TRY(s.put(kBoxBucket, kNotMadeKey, json::Marshal(*nm)));
      }
    }
    Result<uint64_t> intent = intentIn(s);
    if (!intent.ok()) return intent.error();
    // With an intent of 6, taking 5 leaves the intent and the held failure in place, because the
    // making of 6 is still open; taking 6 or more clears both.
    if (serial >= *intent) {
      NEVRIK_TRY(s.del(kIntentBucket, "renewal"));
      NEVRIK_TRY(s.del(kBoxBucket, "renew-failed"));
    }
    if (!record.empty()) return s.put(kBoxBucket, "pass", record);
    return s.del(kBoxBucket, "pass");
  });
  if (!updated.ok()) return updated;
  // Runs only after the update has succeeded, so working keys are not dropped for a serial that
  // was never recorded as taken. An error from here leaves the state already updated.
  return dropWork(m, serial);
}

namespace {

// The serials the state names: the recorded prekeys, the adopted ones and
// the renewal's intent, ascending, each once.
Result<std::vector<uint64_t>> namedIn(const Store& s) {
  Result<uint64_t> intent = intentIn(s);
  if (!intent.ok()) return intent.error();
  Result<std::vector<uint64_t>> recorded = prekeysIn(s);
  if (!recorded.ok()) return recorded.error();
  Result<std::vector<uint64_t>> taken_in = adoptedIn(s);
  if (!taken_in.ok()) return taken_in.error();
  std::vector<uint64_t> out = std::move(*recorded);
  out.insert(out.end(), taken_in->begin(), taken_in->end());
  // The intent counts as named so that a key file written before its statement is kept is not
  // treated as a stray. Zero means no intent and must stay out.
  if (*intent != 0) out.push_back(*intent);
  // unique drops only neighbouring duplicates, so the sort comes first: recorded 3 and 5, adopted
  // 2 and 5, and intent 6 give 2, 3, 5, 6. The binary search in namedKeys needs this order too.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::vector<uint64_t>> namedSerials(Mailbox& m) {
  MemoRead memo(m);
  if (memo.get() && memo.get()->named) return *memo.get()->named;
  std::vector<uint64_t> out;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<std::vector<uint64_t>> named = namedIn(s);
    if (!named.ok()) return named.error();
    out = std::move(*named);
    return {};
  }));
  // Failures have returned by now, so only a list read in full is put in the memo.
  if (StateMemo* keep = memo.keep()) keep->named = out;
  return out;
}

Result<NamedKeys> namedKeys(const Store& s) {
  Result<std::vector<uint64_t>> named = namedIn(s);
  if (!named.ok()) return named.error();
  // The function owns its copy of the list and can be used after the transaction ends. It is a
  // snapshot: serials named later are not seen.
  return NamedKeys([named = std::move(*named)](uint64_t serial) {
    return std::binary_search(named.begin(), named.end(), serial);
  });
}

Error begin(Mailbox& m, uint64_t serial) {
  uint64_t begun = 0;
  bool kept = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<uint64_t> e = intentIn(s);
    if (!e.ok()) return e.error();
    begun = *e;
    kept = begun != 0 && s.get("prekeys", serialKey(begun)).has_value();
    return {};
  }));
  // Files stay when there is no intent, when the same serial is begun again, or when the begun one
  // has a record. With intent 8, no record of 8 and serial 9, the key file and working files of 8
  // are removed.
  if (begun != 0 && begun != serial && !kept) {
    // A making of begun started and never kept its statement: nothing of
    // it was published, so its files go before another serial is begun.
    // Flushed before the intent moves on: a key file come back after a
    // crash would be one the state no longer names.
    std::string n = std::to_string(begun);
    Removals removed;
    for (const std::string& file : {prekeyFile(m, begun), m.path({"work", n}), m.path({"work", n + ".pub"}),
                                    m.path({"work", n + "-cert.pub"})}) {
      NEVRIK_TRY(removeIfExists(file, &removed));
    }
    NEVRIK_TRY(removed.flush());
  }
  // Every writer of prekeys/ and work/ holds the mailbox lock, so a
  // temporary there is one a killed write left behind, whatever its age:
  // it holds a key and is named by nothing.
  for (std::string_view dir : {"prekeys", "work"}) {
    Result<std::vector<std::string>> stale = matching(m.path({dir, ".tmp-*"}));
    if (!stale.ok()) return stale.error();
    // No flush is needed here: if a crash brings a temporary back, nothing names it and the next
    // begin matches it again.
    for (const std::string& file : *stale) NEVRIK_TRY(removeIfExists(file));
  }
  // The intent moves last. If a removal above fails, it still names the old serial, so the next
  // call finds the same leftovers and tries again.
  return m.update([&](Store& s) -> Error { return s.put("intent", "renewal", std::to_string(serial)); });
}

Result<std::vector<StateMemo::Flag>> prekeyFlags(Mailbox& m) {
  MemoRead memo(m);
  if (memo.get() && memo.get()->flags) return *memo.get()->flags;
  std::vector<StateMemo::Flag> flags;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<std::vector<uint64_t>> serials = prekeysIn(s);
    if (!serials.ok()) return serials.error();
    for (uint64_t serial : *serials) {
      Result<std::optional<PrekeyRecord>> r = prekeyIn(s, serial);
      if (!r.ok()) return r.error();
      // The record is present, because its serial was listed from the same bucket in this same
      // transaction.
      flags.push_back({serial, (*r)->Going});
    }
    return {};
  }));
  if (StateMemo* keep = memo.keep()) keep->flags = flags;
  return flags;
}

Result<std::vector<uint64_t>> lostPrekeys(Mailbox& m) {
  Result<std::vector<StateMemo::Flag>> recorded = prekeyFlags(m);
  if (!recorded.ok()) return recorded.error();
  // The key files are read again each time: others may remove them.
  std::vector<uint64_t> out;
  for (const StateMemo::Flag& f : *recorded) {
    // A record marked going is expected to lose its file while the record remains, so it is not
    // reported as lost.
    if (!f.going && !exists(prekeyFile(m, f.serial))) out.push_back(f.serial);
  }
  return out;
}

// ---- Decryption. ----

PrekeyIdentities::PrekeyIdentities(std::vector<age::FileIdentity> ids) : ids_(std::move(ids)) {
  views_.reserve(ids_.size());
  // The views are taken only once the identities sit in ids_, since they are pointers got from its
  // elements. Moving the object hands over the vector's storage and keeps those elements in place,
  // but growing ids_ later could leave the views dangling.
  for (const age::FileIdentity& id : ids_) views_.push_back(&id.identity());
}

Result<PrekeyIdentities> prekeyIdentities(Mailbox& m) {
  Result<std::vector<std::string>> files = matching(m.path({"prekeys", "*.agekey"}));
  if (!files.ok()) return files.error();
  NamedKeys named;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<NamedKeys> n = namedKeys(s);
    if (!n.ok()) return n.error();
    named = std::move(*n);
    return {};
  }));
  std::vector<age::FileIdentity> ids;
  for (const std::string& file : *files) {
    std::optional<uint64_t> serial = serialOfKeyFile(file);
    // Files with other names and files of serials the state does not name are passed over. A named
    // file that fails to read ends the whole call, so a damaged key is not hidden behind the
    // others.
    if (!serial || !named(*serial)) continue;
    Result<std::vector<age::FileIdentity>> read = readAgeKeys(file);
    if (!read.ok()) return read.error();
    for (age::FileIdentity& id : *read) ids.push_back(std::move(id));
  }
  // A named serial without a file is not an error by itself; only a total lack of identities is.
  if (ids.empty()) return Error(ErrNoPrekeys);
  return PrekeyIdentities(std::move(ids));
}

Error oneNative(ByteSpan ciphertext) {
  Result<std::vector<std::string>> types = protocol::ReadStanzas(ciphertext);
  if (!types.ok()) return types.error();
  if (types->empty()) return ErrNoNativeStanza;
  if (types->size() > 1) return ErrManyNativeStanzas;
  return {};
}

Result<RawBuffer> decrypt(ByteSpan ciphertext, const PrekeyIdentities& identities) {
  // The empty watch lets the plain form share decryptWatching's path, stanza check included.
  return decryptWatching(ciphertext, identities, age::OpenedWatch());
}

Result<RawBuffer> decryptWatching(ByteSpan ciphertext, const PrekeyIdentities& identities,
                                  const age::OpenedWatch& watch) {
  NEVRIK_TRY(oneNative(ciphertext));
  return age::DecryptRaw(identities.span(), ciphertext, watch);
}

Result<RawBuffer> decryptArriving(ByteSpan ciphertext, const PrekeyIdentities& identities,
                                  const age::OpenedWatch& watch, const age::Arriving& arriving) {
  // The stanzas are read from the head the age layer opens first; a
  // header longer than that is read once the whole of it is in.
  const size_t head = std::min(ciphertext.size(), age::kArrivingHead);
  // The storage may not hold these bytes yet, so nothing is read from the head until arriving
  // agrees to it.
  if (!arriving(head)) return age::StoppedArriving();
  // An error on a partial head is not final, since the header may merely be cut off there. When
  // head is the entire ciphertext the error stands; otherwise the rest is awaited and
  // decryptWatching repeats the check on all of it.
  if (Error e = oneNative(ciphertext.first(head)); !e.ok()) {
    if (head == ciphertext.size()) return e;
    if (!arriving(ciphertext.size())) return age::StoppedArriving();
    return decryptWatching(ciphertext, identities, watch);
  }
  return age::DecryptRaw(identities.span(), ciphertext, watch, arriving);
}

Error decrypt(ByteSpan ciphertext, const PrekeyIdentities& identities, const age::PlaintextSink& sink) {
  // The stanza check comes before sink receives anything. A failure in a later chunk can still
  // follow chunks already handed over, so the sink's output is complete only when this returns
  // success.
  NEVRIK_TRY(oneNative(ciphertext));
  return age::Decrypt(identities.span(), ciphertext, sink);
}

}  // namespace nevrik::client
