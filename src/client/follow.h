// The follow loop that every recv runs, and the records of callbacks it
// owes.
//
// One cycle receives once under the mailbox lock, then, with the lock
// free, hands what the pass did to the caller's handler as events in a
// fixed order, and then pauses or holds the message list until the next
// cycle.  The loop knows nothing of output: the handler prints and runs
// the callback program; the loop decides the order, the pauses and the end.
//
//   Error e = Follow(m, ctx, until, owing, [&](const Context& c, const FollowEvent& ev) -> Error {
//     if (ev.Kind == eventMessage) return runCallback(c, *ev.Delivery);
//     return {};
//   });
//
// With a callback program (owing), every message landed in inbox/ is owed
// its callback until the handler has finished with it.  The debt is
// written in the update that records the message as seen, so a process
// killed between the landing and the callback still owes it, and the next
// Follow with owing hands it over again before it receives anything new.
// The record is cleared only after the handler returned, so a process
// killed between a callback's end and its clearing runs that callback
// again: a callback runs at least once, and may run twice.
//
//   owed     <8-byte big-endian sequence, from 1>   <message id>
//   gave-up  <message id>                           ""
#ifndef NEVRIK_CLIENT_FOLLOW_H_
#define NEVRIK_CLIENT_FOLLOW_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "client/hold.h"
#include "client/recv.h"

namespace nevrik::client {

class Mailbox;
class Store;

inline constexpr std::string_view kOwedBucket = "owed";
inline constexpr std::string_view kGaveUpBucket = "gave-up";

// The kinds of event, in the order one pass hands them (13 to 15 come
// from holds and from the owed records).
enum FollowKind : int {
  eventMessage = 1,         // a message delivered to inbox/, or owed from before
  eventDuplicate = 2,       // an id met again
  eventRefused = 3,         // a refused message
  eventHeld = 4,            // a message kept in held/
  eventDropped = 5,         // a blocked sender's message, dropped
  eventMore = 6,            // the drain stopped at its limits, or the server paces fetching
  eventRenewed = 7,         // the pass renewed the prekey
  eventRenewalFailed = 8,   // a due renewal failed
  eventNotMade = 9,         // the server serves a prekey statement this mailbox did not make
  eventACLFailed = 10,      // the access-list sync failed
  eventACLReplaced = 11,    // the server's access list was replaced by this mailbox's own
  eventPassDone = 12,       // always, last of every pass
  eventWaiting = 13,        // a hold's connection dropped
  eventTransient = 14,      // a failure the loop waits out and tries again
  eventExecSkipped = 15,    // an owed message whose inbox/ file is no longer its kept line
};

// What the loop hands the handler.  Every field but Kind is set only for
// the kinds that carry it.  The pointers are valid for the handler's call.
struct FollowEvent {
  int Kind = 0;
  const client::Delivery* Delivery = nullptr;  // kinds 1 and 4
  std::string ID{};                            // kinds 2, 5 and 15
  const client::Refusal* Refusal = nullptr;    // kind 3
  const HoldResult* Hold = nullptr;            // kind 13
  Error Err{};                                 // kinds 8, 10 and 14
  // The pass's result, for kinds 1 to 12; none for a kind 1 handed again
  // from an owed record.
  const Received* Result = nullptr;
};

// Two handler errors the loop understands: end the loop after the events
// in hand (Follow then returns no error); and the callback of this message
// failed for good (record it as given up and go on).
const Error& ErrHandlerStopped();
const Error& ErrHandlerGaveUp();

// Receives, hands over and waits until the context ends, until passes
// (the zero Time: never), a failure that waiting does not mend, or the
// handler fails or stops it.  A transient failure is handed as kind 14 and
// slept off while the pause ends before until.  owing: a callback program
// runs for each message, so deliveries are owed (see above).  A missing
// handler does nothing.
Error Follow(Mailbox& m, const Context& ctx, Time until, bool owing, const FollowHandler& handler);

// Forgets every given-up callback; returns how many of them inbox/ still
// listed.
Result<int> ClearFailed(const Context& ctx, Mailbox& m);

// Inside an open update: appends an owed record for the message id and
// returns its key, which the delivery keeps.
Result<std::string> owe(Store& s, std::string_view id);

// The id is a message id and inbox/<id>.json exists and is not empty.
bool listedGaveUp(const Mailbox& m, std::string_view id);

// For the status report, in one read transaction inside the caller's
// lock: the number of owed records, and the given-up ids that inbox/
// still lists (listedGaveUp), in key order.
struct OwedCounts {
  size_t owed = 0;
  std::vector<std::string> gaveUp;
};
Result<OwedCounts> owedCounts(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_FOLLOW_H_
