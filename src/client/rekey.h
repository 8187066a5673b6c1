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

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/prekey.h"

namespace nevrik::client {

class Mailbox;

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
