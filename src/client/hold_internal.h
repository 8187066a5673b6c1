// What the follow loop shares with the long poll: the timers every wait of
// the mailbox runs on, a wait on them, and Await with its end on them.
#ifndef NEVRIK_CLIENT_HOLD_INTERNAL_H_
#define NEVRIK_CLIENT_HOLD_INTERNAL_H_

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/hold.h"
#include "http/timers.h"

namespace nevrik::client {

// The mailbox's timers, the real ones when it has none of its own.
std::shared_ptr<http::Timers> timersOf(const Mailbox& m);

// Waits d on timers; the context's cause when it ends first.
Error sleepOn(const Context& ctx, const std::shared_ptr<http::Timers>& timers, Duration d);

// Await with its end as a time on the mailbox's timers (none: an hour
// from now).
Error awaitBy(Mailbox& m, const Context& ctx, std::optional<Duration> until, const FollowHandler& handler);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_HOLD_INTERNAL_H_
