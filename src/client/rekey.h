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
#include <string_view>

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "client/prekeys.h"
#include "json/record.h"
#include "protocol/prekey.h"

namespace nevrik::client {

class Mailbox;
class Send;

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

// ---- Renewal. ----
//
// A renewal reads the own record from the server, chooses a serial above
// every one known to be used, makes the prekey of it (intent, working key,
// key file, statement: each durable before the next), sends it once, and
// records that the server took it.  An interruption anywhere is resumed by
// the next renewal: a begun serial is sent again while its statement is
// usable, made when it was never kept, and skipped otherwise.

// What a renewal knows of the own record before it renews.
struct OwnRead {
  bool forgotten = false;  // the server has no such mailbox: register
  bool certify = false;    // sign the new prekey under a new working key
  uint64_t known = 0;      // the highest serial known to be used
  Error unread;            // a reading failure the caller chose to carry
  bool notMade = false;    // the server serves a statement this mailbox did not make
};

// A prekey the renewal sent and the time the server took it (zero when not
// known to be taken).
struct Renewed {
  std::optional<protocol::Prekey> prekey;
  Time taken{};
};

// The prekey renew command: the kept restore refusal first, then rekey;
// after a new prekey the lost ones are forgotten.  Under locked.
Partial<std::optional<protocol::Prekey>> Rekey(Mailbox& m, const Context& ctx);
// The certificate switch: the kept restore refusal first, then a forced
// renewal under a new working key's certificate, then prune at the
// renewal's time.  Under locked.
Partial<std::optional<protocol::Prekey>> RenewUnderCertificate(Mailbox& m, const Context& ctx);
// renewAs, then prune at the taken time when it succeeded.
Partial<std::optional<protocol::Prekey>> rekey(Mailbox& m, const Context& ctx, bool explicitly);
Partial<Renewed> renewAs(Mailbox& m, const Context& ctx, bool explicitly, bool certify);
// The own record read for a renewal; a refusal of what it serves is
// carried in unread with keepUnread or keepRefusal, else returned.
Result<OwnRead> readOwn(Mailbox& m, const Context& ctx, bool keepUnread, bool keepRefusal);
// At most two attempts; the second only after the server's maximum
// certificate lifetime lowered this call's.
Partial<Renewed> renewFrom(Mailbox& m, const Context& ctx, OwnRead& own);

struct NextNumber {
  uint64_t serial = 0;
  std::optional<protocol::Prekey> prekey;  // a begun prekey to send again
};
Result<NextNumber> nextNumber(Mailbox& m, const OwnRead& own, bool jumpBegun);

struct Usable {
  std::optional<protocol::Prekey> prekey;  // none: no record
  bool unusable = false;
};
Result<Usable> signedPrekey(Mailbox& m, uint64_t serial, bool certify);
// The larger of intent/renewal and the highest recorded serial.
Result<uint64_t> highestBegun(Mailbox& m);

// The prekey of serial, made unless a statement of it is kept already.
Result<protocol::Prekey> makePrekey(Mailbox& m, const Context& ctx, uint64_t serial, bool certify);
// One PUT of body to path under a pass of serial's signer, never repeated;
// on success the taken time and recordTaken's error.
Partial<Time> publish(Mailbox& m, const Context& ctx, std::string_view path, const Send& body, uint64_t serial);

struct RenewalParts {
  protocol::Prekey prekey;
  std::string statement, signature;
  std::vector<std::string> senderKeyTypes;
  bool registering = false;
};
Result<RenewalParts> makeRenewal(Mailbox& m, const Context& ctx, const OwnRead& own, uint64_t serial,
                                 std::optional<protocol::Prekey> prekey);
Partial<Time> sendRenewal(Mailbox& m, const Context& ctx, uint64_t serial, const RenewalParts& parts);
// Whether the server is known to have taken serial, and the error to
// report with it.
struct Took {
  bool done = false;
  Error err;
};
Took tookRenewal(Mailbox& m, uint64_t serial, Time taken, const Error& err);
// After certificate_lifetime_too_long: lowers this call's certificate
// lifetime to the server's maximum (never above what the configuration
// and the document allow) and gives no error, so the caller retries; a
// maximum of 7 days and an hour or less is a refusal; any other error
// comes back unchanged.
Error shorter(Mailbox& m, const Context& ctx, const Error& err);

// Whether the published prekey should be renewed now: none published or
// unreadable, under a revoked certificate, longer than configured, or
// older than renewAt of its lifetime.
bool renewDue(Mailbox& m);
// renewNow when renewDue.
Partial<std::optional<protocol::Prekey>> renewIfDue(Mailbox& m, const Context& ctx);
// The renewal of a receive: held while a failure's retry has not come;
// every failure but a revocation, a locked identity and a cancellation is
// held for the next.
Partial<std::optional<protocol::Prekey>> renewNow(Mailbox& m, const Context& ctx);
// prekeyLifetime under reading.
Partial<Duration> PrekeyLifetime(Mailbox& m, const Context& ctx);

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
