// What the request path takes from the long poll: the answer window a held
// call carries in its context, the bound that applies it, and the test for
// a time-out that every waiting loop shares.
//
//   Context held = withHeldFor(ctx, wait + 15s);
//   exchange(m, held, "GET", path + "?wait=...", ...);  // bounded by heldBound
#ifndef NEVRIK_CLIENT_HOLD_H_
#define NEVRIK_CLIENT_HOLD_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/curl.h"
#include "http/timers.h"
#include "http/transport.h"
#include "http/window.h"

namespace nevrik::client {

class Mailbox;
struct FollowEvent;  // follow.h

// The follow loop's handler (follow.h): its error ends the loop, but for
// the two the loop understands.
using FollowHandler = std::function<Error(const Context& ctx, const FollowEvent& event)>;

// The adaptive state of the long poll, one per mailbox for the life of the
// command; nothing of it is stored.  The wait a hold asks the server for
// starts at 285 seconds and TCP keep-alive starts off; dropped connections
// lower them, never raise them.  Every member is safe to call from any
// thread (the dialler reads the keep-alive on the transport's).
class Holding {
 public:
  struct Setting {
    Duration wait{0};
    Duration keepAlive{0};  // 0: keep-alive off
  };

  // The wait and keep-alive in force.
  Setting current();
  // A connection dropped after `after` of holding (by a time-out when
  // timed_out): the keep-alive goes down first; once that no longer helps,
  // the wait shortens.  Returns the new setting.
  Setting dropped(Duration after, bool timed_out);
  // The keep-alive of a new connection: idle time = interval = the
  // keep-alive, 3 probes; disabled while it is off.
  http::KeepAlive keepAliveOf();
  // The start limiter (one start a minute on average, two at once): waits
  // for a start on timers.  False when none comes within w: the time went
  // by (w of it, on timers) and the token is not spent.  The context's
  // cause when it ends first.  A start is spent by a hold that made a
  // request and met an error, an unchanged list, or a change after which
  // the pass found nothing new; every other start goes back (giveBack,
  // passed), so that a healthy long poll is never paced and a failing or
  // misbehaving one is, at two at once and then one a minute.
  Result<bool> turn(const Context& ctx, const std::shared_ptr<http::Timers>& timers, Duration w);
  // A start taken by turn that made no request goes back.
  void giveBack(const std::shared_ptr<http::Timers>& timers);
  // The hold that took the last start was answered that the list moved.
  void answered();
  // The receive pass after a hold: when it landed or handled a message
  // (progress) and the hold before it was answered that the list moved,
  // that hold's start goes back.  Only the pass right after the hold
  // counts.
  void passed(bool progress, const std::shared_ptr<http::Timers>& timers);
  // The last pass made no progress (none yet: false).
  bool stalled();

 private:
  Duration waitLocked();
  void fillLocked(Duration now);

  std::mutex mu_;
  Duration wait_{0};  // 0: not read yet, 285 s
  Duration keepAlive_{0};
  bool made_ = false;     // the limiter exists (made full at its first use)
  double tokens_ = 0;     // may go negative: starts reserved ahead
  Duration filled_{0};    // the timers' time tokens_ was counted at
  bool answered_ = false;  // the last start's hold was answered that the list moved
  bool stalled_ = false;   // the last pass landed or handled nothing
};

// What one hold did.  A hold that did not start is all zero.
struct HoldResult {
  bool Changed = false;  // receive now: the list moved, or a receive mends what the hold met
  bool Dropped = false;  // the connection dropped under the held request
  Duration After{0};     // from the last connection in hand (else the start) to the end
  Duration Wait{0};      // after the last drop, when Dropped
  Duration KeepAlive{0};
};

// One long poll of the mailbox's message list by its kept tag, of at most
// wait (and the hold state's wait).
Result<HoldResult> Hold(Mailbox& m, const Context& ctx, Duration wait);

// Holds again and again until the list changes or the window ends (the
// earlier of until and an hour from now; the zero Time: an hour), on the
// mailbox's clock.  A dropped connection is handed as kind 13 and a
// failure that is not fatal as kind 14, then tried again while the window
// lasts: at once (the start limiter paces the retries), after an hour when
// the mailbox is not ready, or after the server's retry delay.  A fatal
// failure, the context's end and a handler error end it.
Error Await(Mailbox& m, const Context& ctx, Time until, const FollowHandler& handler);

// The connection hooks a long poll adds to its call: the exchange runs
// them beside its own.
Context withHoldTrace(const Context& ctx, std::shared_ptr<const http::Trace> hooks);
std::shared_ptr<const http::Trace> holdTrace(const Context& ctx);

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
