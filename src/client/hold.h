// What the request path takes from the long poll: the answer window a held
// call carries in its context, the bound that applies it, and the test for
// a time-out that every waiting loop shares.
//
//   Context held = withHeldFor(ctx, wait + 15s);
//   exchange(m, held, "GET", path + "?wait=...", ...);  // bounded by heldBound
#ifndef NEVRIK_CLIENT_HOLD_H_
#define NEVRIK_CLIENT_HOLD_H_

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/timers.h"
#include "http/window.h"

namespace nevrik::client {

// A context whose held-call window is d: the exchange bounds a call made
// under it by heldBound(d) in place of its usual call limit.
Context withHeldFor(const Context& ctx, Duration d);
// The window ctx carries, when it carries one.
std::optional<Duration> heldFor(const Context& ctx);

// The answer window of one long-poll call: a child of ctx that is cancelled
// with the cause ErrHeldOut() d after the window last started.  The window
// starts when it is made; Restart() starts it again (the exchange does so
// whenever a connection is in hand, so that the window counts from the
// moment a connection carries the request, not from the dial); Stop()
// ends it and releases the child.
std::shared_ptr<http::Window> heldBound(const Context& ctx, std::shared_ptr<http::Timers> timers, Duration d);

// The error, or one it wraps, is a deadline (ErrStalled, ErrNoAnswer and
// ErrHeldOut among them) or a network time-out.
bool timedOut(const Error& err);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_HOLD_H_
