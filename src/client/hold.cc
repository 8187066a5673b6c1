#include "client/hold.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <utility>

#include "client/api.h"
#include "client/errors.h"
#include "client/follow.h"
#include "client/format.h"
#include "client/hold_internal.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/recv.h"
#include "client/revocation.h"
#include "client/transient.h"
#include "client/work.h"
#include "http/errors.h"
#include "http/window.h"

namespace nevrik::client {

namespace {
constexpr ContextKey kHeldFor{"held call window"};
constexpr ContextKey kHoldTrace{"hold connection hooks"};

using std::chrono::seconds;
constexpr Duration kFirstWait = seconds(285);
constexpr Duration kLeastKeepAlive = seconds(30);
constexpr Duration kLeastWait = seconds(60);
// The server and the network get this long beyond the wait to answer.
constexpr Duration kAnswerSlack = seconds(15);
// A failure this long after the connection came is a drop, not a refusal.
constexpr Duration kDropAfter = seconds(30);
constexpr Duration kStartEvery = seconds(60);
constexpr double kStartBurst = 2;

Duration wholeSeconds(Duration d) { return std::chrono::duration_cast<seconds>(d); }

constexpr Sentinel kSlept{"the start limiter's wait ended"};

}  // namespace

std::shared_ptr<http::Timers> timersOf(const Mailbox& m) { return m.timers ? m.timers : http::RealTimers(); }

Error sleepOn(const Context& ctx, const std::shared_ptr<http::Timers>& timers, Duration d) {
  if (d <= Duration::zero()) return ctx.Done() ? ctx.Cause() : Error();
  std::shared_ptr<http::Window> w = http::Window::Start(ctx, timers, d, Error(kSlept));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CallbackHandle h = w->context().OnDone([&] {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done; });
  }
  Error out = ctx.Done() ? ctx.Cause() : Error();
  w->Stop();
  return out;
}

Duration Holding::waitLocked() {
  if (wait_ == Duration::zero()) wait_ = kFirstWait;
  return wait_;
}

Holding::Setting Holding::current() {
  std::lock_guard<std::mutex> l(mu_);
  return {waitLocked(), keepAlive_};
}

Holding::Setting Holding::dropped(Duration after, bool timed_out) {
  std::lock_guard<std::mutex> l(mu_);
  const Duration wait = waitLocked();
  Duration b;
  if (timed_out) {
    b = wholeSeconds((keepAlive_ > Duration::zero() ? keepAlive_ : std::min(after, wait)) / 2);
  } else {
    b = after - kAnswerSlack;
  }
  b = std::max(b, kLeastKeepAlive);
  if (keepAlive_ == Duration::zero() || b < keepAlive_) {
    keepAlive_ = b;
  } else if (timed_out) {
    wait_ = std::max(wholeSeconds(wait / 2), kLeastWait);
  } else {
    wait_ = std::max(std::min(after, wait) - kAnswerSlack, kLeastWait);
  }
  return {wait_, keepAlive_};
}

http::KeepAlive Holding::keepAliveOf() {
  std::lock_guard<std::mutex> l(mu_);
  http::KeepAlive k;
  if (keepAlive_ == Duration::zero()) return k;
  k.enabled = true;
  k.idle = std::chrono::duration_cast<seconds>(keepAlive_);
  k.interval = k.idle;
  k.count = 3;
  return k;
}

void Holding::fillLocked(Duration now) {
  if (!made_) {
    made_ = true;
    tokens_ = kStartBurst;
  } else {
    const double earned = std::chrono::duration<double>(now - filled_).count() /
                          std::chrono::duration<double>(kStartEvery).count();
    tokens_ = std::min(kStartBurst, tokens_ + earned);
  }
  filled_ = now;
}

void Holding::giveBack(const std::shared_ptr<http::Timers>& timers) {
  std::lock_guard<std::mutex> l(mu_);
  fillLocked(timers->Now());
  tokens_ = std::min(kStartBurst, tokens_ + 1);
}

void Holding::answered() {
  std::lock_guard<std::mutex> l(mu_);
  answered_ = true;
}

void Holding::passed(bool progress, const std::shared_ptr<http::Timers>& timers) {
  std::lock_guard<std::mutex> l(mu_);
  stalled_ = !progress;
  if (!std::exchange(answered_, false) || !progress) return;
  fillLocked(timers->Now());
  tokens_ = std::min(kStartBurst, tokens_ + 1);
}

bool Holding::stalled() {
  std::lock_guard<std::mutex> l(mu_);
  return stalled_;
}

Result<bool> Holding::turn(const Context& ctx, const std::shared_ptr<http::Timers>& timers, Duration w) {
  Duration delay;
  {
    std::lock_guard<std::mutex> l(mu_);
    fillLocked(timers->Now());
    answered_ = false;
    tokens_ -= 1;
    delay = tokens_ >= 0 ? Duration::zero()
                         : std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                               -tokens_ * std::chrono::duration<double>(kStartEvery).count()));
    // A start that would come only after the whole window is not taken.
    if (delay >= w) tokens_ += 1;
  }
  const bool started = delay < w;
  if (Error e = sleepOn(ctx, timers, started ? delay : std::max(w, Duration::zero())); !e.ok()) {
    if (started) {
      std::lock_guard<std::mutex> l(mu_);
      tokens_ += 1;
    }
    return e;
  }
  return started;
}

Context withHoldTrace(const Context& ctx, std::shared_ptr<const http::Trace> hooks) {
  return WithValue(ctx, kHoldTrace, std::move(hooks));
}

std::shared_ptr<const http::Trace> holdTrace(const Context& ctx) { return ctx.Value<http::Trace>(kHoldTrace); }

namespace {

// What a hold reads under the lock.
struct Kept {
  std::string pass;
  std::string tag;  // empty: none kept
  std::string path;
};

// The per-hold record the connection hooks share with the hold.
struct Watch {
  std::mutex mu;
  bool got = false;
  Duration since{0};
  bool dropped = false;
  Holding::Setting after;
};

}  // namespace

namespace {

// Under the write lock: the restore check, the kept list tag and the pass.
Partial<Kept> readKept(Mailbox& m, const Context& ctx) {
  return locked(ctx, m, [&]() -> Result<Kept> {
    // The restore-required refusal: the prekey files do not match the state.
    if (Error e = keysMatch(m); !e.ok()) return e;
    Kept k;
    k.path = mailboxPath(m, "/messages");
    Result<std::optional<std::string>> tag = ifNoneMatch(m);
    if (!tag.ok()) return tag.error();
    if (*tag) k.tag = std::move(**tag);
    Result<std::string> p = m.ownerSteps.pass ? m.ownerSteps.pass(ctx) : pass(m, ctx);
    if (!p.ok()) return p.error();
    k.pass = std::move(*p);
    return k;
  });
}

}  // namespace

Result<HoldResult> Hold(Mailbox& m, const Context& ctx, Duration wait) {
  Holding& holding = *m.holding;
  std::shared_ptr<http::Timers> timers = timersOf(m);
  Duration w = std::min(wait, holding.current().wait);

  // A list is held only by its tag: without one there is nothing to ask,
  // and after a pass that made progress the next pass runs at once, with
  // no start taken.  After a pass that made none (a server listing on what
  // it was told to delete) the pass waits its turn, and a failure here
  // does too, so that such loops are paced as failing holds are.
  Partial<Kept> kept = readKept(m, ctx);
  const bool untagged = kept.ok() && kept.value.tag.empty();
  if (untagged && !holding.stalled()) return HoldResult{.Changed = true};
  const Duration asked = timers->Now();
  Result<bool> started = holding.turn(ctx, timers, w);
  if (!started.ok()) return started.error();
  if (!kept.ok()) return kept.error;
  if (!*started) return HoldResult{};
  if (untagged) return HoldResult{.Changed = true};
  // The wait for a start comes out of the window, so that a hold of at
  // most wait ends within it; a second is the least worth asking for.
  // Not asking gives the start back: a start spent without a request
  // would leave the limiter as far behind at the next hold, which would
  // wait as long again and ask nothing either.
  const Duration waited = timers->Now() - asked;
  w -= waited;
  if (w < seconds(1)) {
    holding.giveBack(timers);
    return HoldResult{};
  }
  if (waited > Duration::zero()) {
    // Another command may have received meanwhile, and the pass must be
    // as fresh as the request.
    kept = readKept(m, ctx);
    if (!kept.ok()) return kept.error;
    if (kept.value.tag.empty()) {
      holding.giveBack(timers);
      return HoldResult{.Changed = true};
    }
  }

  const std::string path =
      kept.value.path + "?wait=" + std::to_string(std::chrono::duration_cast<seconds>(w).count());
  http::Headers headers;
  headers.Set("If-None-Match", kept.value.tag);
  headers.Set("Authorization", kept.value.pass);

  auto watch = std::make_shared<Watch>();
  watch->since = timers->Now();
  auto hooks = std::make_shared<http::Trace>();
  hooks->tls_done = [&m](const http::TlsState& s) { m.http2.store(s.alpn == "h2", std::memory_order_relaxed); };
  hooks->got_connection = [watch, timers](bool) {
    std::lock_guard<std::mutex> l(watch->mu);
    watch->got = true;
    watch->since = timers->Now();
  };
  // Asked again after a connection was in hand: the one that carried the
  // held request dropped and the transport retries on another.  Over
  // HTTP/2 a second ask is a new stream's, not a drop.
  hooks->get_connection = [watch, timers, &m, h = m.holding] {
    std::lock_guard<std::mutex> l(watch->mu);
    const Duration held = timers->Now() - watch->since;
    // One drop adapts the state once: a retry that fails on is the same drop.
    if (watch->dropped || !watch->got || held < kDropAfter || m.http2.load(std::memory_order_relaxed)) return;
    watch->dropped = true;
    watch->after = h->dropped(held, false);
  };
  protocol::MessageList list;  // read strictly, not used: the hold only learns that the list moved
  Context held = withHoldTrace(withHeldFor(ctx, w + kAnswerSlack), hooks);
  Partial<Answer> a = exchange(m, held, "GET", path, Send::None(), &headers, Into::Record(&list));

  HoldResult r;
  {
    std::lock_guard<std::mutex> l(watch->mu);
    r.After = timers->Now() - watch->since;
    r.Dropped = watch->dropped;
    if (r.Dropped) {
      r.Wait = watch->after.wait;
      r.KeepAlive = watch->after.keepAlive;
    }
  }
  Error err = a.error;
  if (!err.ok()) err = provedLocked(m, ctx, "GET", kept.value.path, std::move(err));

  if (err.ok()) {
    std::optional<std::string_view> etag = a.value.headers.Get("ETag");
    r.Changed = !(a.value.status == 304 && etag && sameTag(*etag, kept.value.tag));
    if (r.Changed) holding.answered();
    return r;
  }
  if (passRefused(code(err)) || renewalMends(err)) {
    r.Changed = true;
    return r;
  }
  if (As<TransportError>(err) != nullptr && !ctx.Done() && r.After >= kDropAfter) {
    // The hook counted this drop already when the transport asked for a
    // new connection and could not get one.
    if (r.Dropped) return r;
    Holding::Setting s = holding.dropped(r.After, timedOut(err));
    r.Dropped = true;
    r.Wait = s.wait;
    r.KeepAlive = s.keepAlive;
    return r;
  }
  return err;
}

Error Await(Mailbox& m, const Context& ctx, Time until, const FollowHandler& handler) {
  std::optional<Duration> end;
  if (until != Time{}) end = AddSaturating(timersOf(m)->Now(), until - m.now->Now());
  return awaitBy(m, ctx, end, handler);
}

Error awaitBy(Mailbox& m, const Context& ctx, std::optional<Duration> until, const FollowHandler& handler) {
  std::shared_ptr<http::Timers> timers = timersOf(m);
  auto hand = [&](const FollowEvent& ev) { return handler ? handler(ctx, ev) : Error(); };
  Duration end = timers->Now() + std::chrono::hours(1);
  if (until && *until < end) end = *until;
  for (Duration left = end - timers->Now(); left >= seconds(1); left = end - timers->Now()) {
    Result<HoldResult> r = Hold(m, ctx, left);
    if (ctx.Done()) return ctx.Cause();
    if (!r.ok()) {
      const Error& err = r.error();
      if (Fatal(err)) return err;
      FollowEvent ev;
      ev.Kind = eventTransient;
      ev.Err = err;
      if (Error e = hand(ev); !e.ok()) return e;
      Duration pause{0};
      if (NotReady(err)) {
        pause = std::chrono::hours(1);
      } else if (const APIError* a = As<APIError>(err); a != nullptr && a->RetryAfter > seconds(0)) {
        pause = a->RetryAfter;
      }
      // Without a pause the next hold starts at once: the start limiter
      // paces the retries.
      if (pause > Duration::zero()) {
        if (Error e = sleepOn(ctx, timers, std::min(pause, end - timers->Now())); !e.ok()) return e;
      }
      continue;
    }
    if (r->Dropped) {
      FollowEvent ev;
      ev.Kind = eventWaiting;
      ev.Hold = &*r;
      if (Error e = hand(ev); !e.ok()) return e;
    }
    if (r->Changed) return {};
  }
  return sleepOn(ctx, timers, end - timers->Now());
}

Context withHeldFor(const Context& ctx, Duration d) {
  return WithValue(ctx, kHeldFor, std::make_shared<const Duration>(d));
}

std::optional<Duration> heldFor(const Context& ctx) {
  std::shared_ptr<const Duration> d = ctx.Value<Duration>(kHeldFor);
  if (!d) return std::nullopt;
  return *d;
}

std::shared_ptr<http::Window> heldBound(const Context& ctx, std::shared_ptr<http::Timers> timers, Duration d) {
  if (!timers) timers = http::RealTimers();
  return http::Window::Start(ctx, std::move(timers), d, ErrHeldOut());
}

bool timedOut(const Error& err) {
  if (Is(err, ErrDeadlineExceeded)) return true;
  const auto* t = As<http::TransferError>(err);
  return t != nullptr && t->kind() == http::Failure::kTimedOut;
}

}  // namespace nevrik::client
