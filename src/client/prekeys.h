// The mailbox's prekeys as it keeps them: one age key file per serial in
// the rotating-keys directory's prekeys/, and the state's records of them.
//
//   prekeys/<serial>.agekey   the hybrid identity, written whole (0600)
//   prekeys   serialKey(serial) -> PrekeyRecord (statement, signature, ...)
//   made      madeKey(statement) -> serialKey(serial), never deleted
//   adopted   serialKey(serial) -> "" (key files a restore took in)
//   box/serial       the highest serial the server took, decimal
//   intent/renewal   the serial whose making has begun, decimal
//
// A serial's life: begun (intent) -> key file -> statement kept -> taken
// (box/serial at or above it) -> going -> removed.  Every step is durable
// before the next one starts, so an interruption anywhere is completed or
// discarded by the next call.  Nothing is cached between calls.
//
// The functions over Mailbox& run inside a lock wrapper (client/lock.h);
// those that read the state use view, which opens it when none is open.
#ifndef NEVRIK_CLIENT_PREKEYS_H_
#define NEVRIK_CLIENT_PREKEYS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "age/identityfile.h"
#include "age/stream.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "json/bytes.h"
#include "json/record.h"
#include "protocol/prekey.h"
#include "protocol/serial.h"

namespace nevrik::client {

class Mailbox;
class Store;

// ---- Key files. ----

inline constexpr std::string_view kHybridKeyType = "mlkem768x25519";

// The "# created:" stamp: RFC 3339 to the second in the clock's own zone
// (the process's TZ), "Z" at offset zero, else "+05:30" and the like.
std::string createdStamp(Time t);

// Generates a hybrid identity and writes its three-line key file at path,
// atomically and private, created at now.
Error newAgeKey(const std::string& path, Time now);
// The identities of the key file at path: the private-file check first,
// then the identity-file reader; a parse failure is "<path>: <cause>".
Result<std::vector<age::FileIdentity>> readAgeKeys(const std::string& path);
// The recipient text of the file's first identity, which must be hybrid:
// another type is "<path> holds an unknown key type".
Result<std::string> ageRecipient(const std::string& path);
// kHybridKeyType when the file reads and its first identity is hybrid;
// else "".
std::string keyType(const std::string& path);
// The serial a key file's name gives: the base name less one ".agekey"
// must be the canonical decimal of 1 to 2^53 - 1.
std::optional<uint64_t> serialOfKeyFile(std::string_view path);
// prekeys/<serial>.agekey of the mailbox's rotating-keys directory.
std::string prekeyFile(const Mailbox& m, uint64_t serial);

// ---- State records. ----

// The highest serial: 2^53 - 1.
using protocol::kMaxSerial;

inline constexpr std::string_view kPrekeysBucket = "prekeys";
inline constexpr std::string_view kMadeBucket = "made";
inline constexpr std::string_view kAdoptedBucket = "adopted";
inline constexpr std::string_view kBoxBucket = "box";
inline constexpr std::string_view kIntentBucket = "intent";

// The value of a prekeys record.
struct PrekeyRecord {
  json::Bytes Statement;  // the prekey statement's exact bytes
  json::Bytes Signature;  // its armored signature
  std::string Made;       // when it was made, UTC to the second
  std::string Taken;      // when the server was seen to take it; "" not yet
  bool Going = false;     // its removal has begun

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("statement", &PrekeyRecord::Statement),
                        json::Member("signature", &PrekeyRecord::Signature),
                        json::Member("made", &PrekeyRecord::Made),
                        json::Member("taken", &PrekeyRecord::Taken, json::kOmitEmpty),
                        json::Member("going", &PrekeyRecord::Going, json::kOmitEmpty));
  }

  std::string_view statement() const { return AsText(Statement.span()); }
  std::string_view signature() const { return AsText(Signature.span()); }
};

// A decimal state value: absent is 0; otherwise it must be the canonical
// decimal of an unsigned 64-bit number, else "the mailbox's state file
// holds a <what> that is no number".
Result<uint64_t> decimal(const std::optional<std::string>& value, std::string_view what);

// The record as kept, read strictly; "the mailbox's state file keeps no
// statement of prekey <serial> it can read: <cause>" when it does not read.
Result<PrekeyRecord> readPrekeyRecord(std::string_view value, uint64_t serial);
// The record of serial in an open transaction; none when absent.
Result<std::optional<PrekeyRecord>> prekeyIn(const Store& s, uint64_t serial);
// The same in a view.
Result<std::optional<PrekeyRecord>> prekeyOf(Mailbox& m, uint64_t serial);
// Writes the record of serial (inside an update).
Error putPrekey(Store& s, uint64_t serial, const PrekeyRecord& record);
// Every serial of prekeys, or of adopted, ascending.  A key that is not
// 8 bytes stops the walk.
Result<std::vector<uint64_t>> prekeysIn(const Store& s);
Result<std::vector<uint64_t>> adoptedIn(const Store& s);
Result<std::vector<uint64_t>> prekeys(Mailbox& m);
Result<std::vector<uint64_t>> adopted(Mailbox& m);
// box/serial; 0 when none was ever taken.
Result<uint64_t> publishedIn(const Store& s);
Result<uint64_t> publishedSerial(Mailbox& m);
// intent/renewal; 0 when none.
Result<uint64_t> intentIn(const Store& s);
// Raises box/serial to serial when it is lower (inside an update).
Error recordPublished(Store& s, uint64_t serial);
// The record's "taken"; none when the record is missing, unreadable, has
// no "taken" or it does not parse.
std::optional<Time> takenAt(Mailbox& m, uint64_t serial);
// madeKey: the SHA-256 of the statement as 64 lower-case hex digits.
std::string madeKey(std::string_view statement);

// Records that the server took serial, in one update: the record's
// "taken" = when (only when serial is above box/serial and when is given),
// box/serial raised, the not-made record's "renewed_above" raised, the
// intent and the held failure cleared once serial reaches the intent, and
// box/pass = the pass record (deleted without a pass); then the working
// keys below serial are dropped.
Error recordTaken(Mailbox& m, uint64_t serial, std::string_view pass, std::optional<Time> when);

// Which serials the state names: the intent, the adopted and the recorded.
using NamedKeys = std::function<bool(uint64_t serial)>;
Result<NamedKeys> namedKeys(const Store& s);

// The first durable step of making serial: a begun serial other than this
// one that never kept its statement has its files removed, and so has any
// temporary an interrupted write left in prekeys/ or work/; then intent/renewal =
// serial in one update.
Error begin(Mailbox& m, uint64_t serial);

// The serials of records not marked going whose key file is missing or
// empty, ascending.
Result<std::vector<uint64_t>> lostPrekeys(Mailbox& m);

// ---- Decryption. ----

inline constexpr Sentinel ErrNoPrekeys{
    "this mailbox holds no prekeys: publish a new one with nevrik prekey renew"};
inline constexpr Sentinel ErrNoNativeStanza{"no native recipient stanza"};
inline constexpr Sentinel ErrManyNativeStanzas{"more than one native recipient stanza"};

// The identities of every key file the state names, in file-name order.
class PrekeyIdentities {
 public:
  PrekeyIdentities() = default;
  explicit PrekeyIdentities(std::vector<age::FileIdentity> ids);
  PrekeyIdentities(PrekeyIdentities&&) noexcept = default;
  PrekeyIdentities& operator=(PrekeyIdentities&&) noexcept = default;

  std::span<const age::Identity* const> span() const { return views_; }
  size_t size() const { return ids_.size(); }

 private:
  std::vector<age::FileIdentity> ids_;
  std::vector<const age::Identity*> views_;
};

// Lists prekeys/*.agekey, keeps the files whose serial the state names
// (one read transaction) and reads them; the first failure is returned,
// and none at all is ErrNoPrekeys.
Result<PrekeyIdentities> prekeyIdentities(Mailbox& m);

// The header holds exactly one hybrid stanza: the stanza reader's error
// unchanged, else ErrNoNativeStanza or ErrManyNativeStanzas.
Error oneNative(ByteSpan ciphertext);
// oneNative, then age decryption with the identities: the whole plaintext,
// or each authenticated 64 KiB chunk handed to sink as it opens.
Result<RawBuffer> decrypt(ByteSpan ciphertext, const PrekeyIdentities& identities);
// The whole plaintext, telling watch of its prefix as each chunk opens.
Result<RawBuffer> decryptWatching(ByteSpan ciphertext, const PrekeyIdentities& identities,
                                  const age::OpenedWatch& watch);
// The same of a ciphertext still arriving into its storage
// (age::DecryptRaw's arriving form): the result is decryptWatching's of
// the whole of it, or ErrPayload when the bytes stop arriving.
Result<RawBuffer> decryptArriving(ByteSpan ciphertext, const PrekeyIdentities& identities,
                                  const age::OpenedWatch& watch, const age::Arriving& arriving);
Error decrypt(ByteSpan ciphertext, const PrekeyIdentities& identities, const age::PlaintextSink& sink);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_PREKEYS_H_
