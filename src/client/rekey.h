// The life of the mailbox's prekeys after they are made: renewal, and the
// retiring and pruning of the older ones.
//
// Retiring and pruning keep an older prekey while messages sealed to it may
// still wait on the server, and remove one in a durable order: its record
// is marked going, its files go, then its records.  An interruption leaves
// a going record, which the next prune with a real time completes.  The
// highest recorded prekey and the published one are never pruned.
//
// Every function over Mailbox& runs inside a write lock wrapper.
#ifndef NEVRIK_CLIENT_REKEY_H_
#define NEVRIK_CLIENT_REKEY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "client/prekeys.h"
#include "json/record.h"
#include "protocol/prekey.h"

namespace nevrik::client {

class Mailbox;

// ---- The lifetime arithmetic, for the command line too. ----

// The prekey lifetime when none is configured: 8 days.
inline constexpr Duration kDefaultPrekeyLifetime = std::chrono::seconds(691200);

// 5 minutes for a lifetime under 24 hours, else 1 hour.
Duration margin(Duration lifetime);
// The age at which a prekey of this lifetime is due: min(24 h, L - 3 margin).
Duration renewAt(Duration lifetime);
// The longest gap between two receives that keeps the published prekey
// from lapsing: L - 2 margin - renewAt.
Duration RecvWithin(Duration lifetime);
// How long a failed renewal is held: the margin of the published prekey's
// lifetime, or an hour when that is not known.
Duration renewTime(std::optional<Duration> lifetime);

// The configured prekey lifetime, 8 days when unset.
Duration prekeyLifetime(const Mailbox& m);

// ---- When a renewal is due, and a failed one held. ----

// box/renew-failed: the last failed renewal of a receive.
struct RenewFailure {
  std::string At;     // UTC to the second
  std::string Failure;  // the failure's text
  bool Transient = false;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("at", &RenewFailure::At), json::Member("error", &RenewFailure::Failure),
                        json::Member("transient", &RenewFailure::Transient, json::kOmitEmpty));
  }
};

// A renewal held back after a failure: its text is the words; waiting
// loops take its transient mark as the answer.
class RenewalHeld final : public ErrorValue {
 public:
  RenewalHeld(std::string words, bool is_transient) : Words(std::move(words)), transient(is_transient) {}
  std::string Message() const override { return Words; }
  const std::string Words;
  const bool transient;
};

// The published prekey's lifetime, NotAfter less "made"; none when either
// does not read or nothing is published.
std::optional<Duration> ownLifetime(Mailbox& m);
// renewTime of ownLifetime.
Duration renewRetry(Mailbox& m);
// The bound of one drain: the drain time, cut to RecvWithin of the
// published prekey's lifetime.
Duration drainBound(Mailbox& m);
// Keeps box/renew-failed for err, in one update, stamped now.
Error holdRenewal(Mailbox& m, const Error& err, bool transient);
// The held failure as a RenewalHeld while the retry has not come; no error
// when nothing holds; the words when box/renew-failed does not read.
Error heldFailure(Mailbox& m);

// ---- The records a renewal reads. ----

// box/serial; none is "this mailbox has published no prekey".
Result<uint64_t> current(Mailbox& m);
// The record's "made" and its parsed statement; a missing record is "this
// mailbox keeps no statement of prekey <serial>".
Result<Time> made(Mailbox& m, uint64_t serial);
Result<protocol::Prekey> prekeyStatement(Mailbox& m, uint64_t serial);

// ---- Retiring and pruning. ----

// Removes one prekey: its record marked going, its key file and working-key
// files removed, then its adopted entry and its record deleted.  The first
// failure other than a missing file is returned and the later steps wait
// for finishGoing.  The statement's made entry stays.
Error removePrekey(Mailbox& m, uint64_t serial);
// removePrekey of every record marked going, ascending; records that do
// not read are passed over.
Error finishGoing(Mailbox& m);
// After a drain that left nothing waiting, at the time of its last
// listing: once the published prekey was taken over an hour before now
// every older one goes; else, with two or more older, all but the newest
// go once the newest older one was taken over an hour before.
Error dropRetired(Mailbox& m, Time now);
// Any prekey but the highest recorded and the published one goes 7 days
// after its end, and an adopted one 7 days after the end of the first
// record at or above it.  A zero now removes nothing; a real one first
// completes going records.
Error prune(Mailbox& m, Time now);
// removePrekey of each lost prekey (lostPrekeys).
Error forgetLost(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_REKEY_H_
