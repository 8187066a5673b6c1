// What the mailbox keeps of its prekeys: the records of the buckets
// "prekeys" and "made", the published serial in box/serial, and the prekey
// key files of the rotating-keys directory.
//
//   Result<uint64_t> n = publishedSerial(m);          // 0: nothing published
//   Result<std::optional<PrekeyRecord>> r = prekeyOf(m, *n);
//
// Every reader goes through Mailbox::view, so it runs inside a lock wrapper
// or opens the state read-only for itself.
#ifndef NEVRIK_CLIENT_REKEY_H_
#define NEVRIK_CLIENT_REKEY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "age/age.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "json/bytes.h"
#include "json/record.h"

namespace nevrik::client {

class Mailbox;
class Store;

inline constexpr std::string_view kPrekeysBucket = "prekeys";
inline constexpr std::string_view kMadeBucket = "made";
inline constexpr std::string_view kAdoptedBucket = "adopted";
inline constexpr std::string_view kBoxBucket = "box";
inline constexpr std::string_view kIntentBucket = "intent";

// The highest serial: 2^53 - 1.
inline constexpr uint64_t kMaxSerial = (uint64_t{1} << 53) - 1;

// One prekey statement this mailbox made, under serialKey(serial).
struct PrekeyRecord {
  json::Bytes Statement;  // the statement's exact bytes
  json::Bytes Signature;  // its armored signature
  std::string Made;       // UTC, whole seconds
  std::string Taken;      // "" until the server was seen to take it
  bool Going = false;     // being removed

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("statement", &PrekeyRecord::Statement),
                        json::Member("signature", &PrekeyRecord::Signature),
                        json::Member("made", &PrekeyRecord::Made),
                        json::Member("taken", &PrekeyRecord::Taken, json::kOmitEmpty),
                        json::Member("going", &PrekeyRecord::Going, json::kOmitEmpty));
  }

  std::string_view statement() const;
  std::string_view signature() const;
};

// A state value read as a canonical decimal: absent is 0; anything else
// that is not the one decimal form of a 64-bit number gives "the mailbox's
// state file holds a <what> that is no number".
Result<uint64_t> decimal(const std::optional<std::string>& value, std::string_view what);

// The record of serial; none when absent.  One that does not read gives
// "the mailbox's state file keeps no statement of prekey N it can read".
Result<std::optional<PrekeyRecord>> prekeyOf(Mailbox& m, uint64_t serial);
Result<std::optional<PrekeyRecord>> prekeyIn(const Store& s, uint64_t serial);
// The serials of "prekeys" (or "adopted"), ascending.
Result<std::vector<uint64_t>> prekeys(Mailbox& m);
Result<std::vector<uint64_t>> adopted(Mailbox& m);
// box/serial: the highest serial the server took; 0 when none.
Result<uint64_t> publishedSerial(Mailbox& m);
Result<uint64_t> publishedIn(const Store& s);
// Inside an update: box/serial raised to serial when it is lower.
Error recordPublished(Store& s, uint64_t serial);
// The record's "taken"; none when the record, its "taken" or its reading
// is missing.
std::optional<Time> takenAt(Mailbox& m, uint64_t serial);
// The key of a statement in "made": its SHA-256 in lowercase hexadecimal.
std::string madeKey(std::string_view statement);

// Records that the server took serial: in one update the record's "taken"
// (when serial is above box/serial and when is given), box/serial, the
// not-made record's "renewed_above", the intent cleared, and box/pass set
// to the pass (or deleted without one); then the working keys below serial
// are dropped.
Error recordTaken(Mailbox& m, uint64_t serial, std::string_view pass, std::optional<Time> when);

// The identities of an age key file, after the private-file check.
Result<std::vector<std::unique_ptr<age::Identity>>> readAgeKeys(const std::string& path);
// The recipient text of the file's first identity, which must be hybrid.
Result<std::string> ageRecipient(const std::string& path);
// "mlkem768x25519" when the file's first identity is hybrid; else "".
std::string keyType(const std::string& path);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_REKEY_H_
