#include "client/follow.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "base/syserror.h"
#include "client/errors.h"
#include "client/follow_internal.h"
#include "client/hold_internal.h"
#include "client/kept.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/readfile_internal.h"
#include "client/store.h"
#include "client/transient.h"

namespace nevrik::client {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A handler's error and the error of clearing an owed record, apart: the
// first is the loop's to end on after the cycle, the second makes the next
// cycle hand the owed records again.
struct Handed {
  Error handler;
  Error clearing;
};

void keepFirst(Error& first, Error e) {
  if (first.ok() && !e.ok()) first = std::move(e);
}

// The handler's error for the loop's end: a stop is a success.
Error endWith(Error e) { return Is(e, ErrHandlerStopped()) ? Error() : e; }

std::string inboxFile(const Mailbox& m, std::string_view id) { return m.path({"inbox", std::string(id) + ".json"}); }

}  // namespace

const Error& ErrHandlerStopped() {
  static const Error e = Error::New("the handler stopped the loop");
  return e;
}

const Error& ErrHandlerGaveUp() {
  static const Error e = Error::New("the handler gave up on the message");
  return e;
}

Result<std::string> owe(Store& s, std::string_view id) {
  Result<uint64_t> n = s.next(kOwedBucket);
  if (!n.ok()) return n.error();
  std::string key = serialKey(*n);
  if (Error e = s.put(kOwedBucket, key, id); !e.ok()) return e;
  return key;
}

bool listedGaveUp(const Mailbox& m, std::string_view id) {
  if (!IsID(id)) return false;
  struct stat st{};
  return ::stat(inboxFile(m, id).c_str(), &st) == 0 && st.st_size > 0;
}

Result<OwedCounts> owedCounts(Mailbox& m) {
  OwedCounts out;
  Error e = m.view([&](Store& s) -> Error {
    NEVRIK_TRY(s.each(kOwedBucket, [&](std::string_view, std::optional<std::string_view>) -> Error {
      out.owed++;
      return {};
    }));
    return s.each(kGaveUpBucket, [&](std::string_view id, std::optional<std::string_view>) -> Error {
      if (listedGaveUp(m, id)) out.gaveUp.emplace_back(id);
      return {};
    });
  });
  if (!e.ok()) return e;
  return out;
}

Result<std::vector<owedMessage>> owedMessages(Mailbox& m) {
  // The restore-required refusal: the prekey files do not match the state.
  if (!m.notKeys.ok()) return m.notKeys;
  std::vector<owedMessage> owed;
  std::vector<std::string> forget;
  Error read = m.view([&](Store& s) -> Error {
    NEVRIK_TRY(s.each(kOwedBucket, [&](std::string_view key, std::optional<std::string_view> id) -> Error {
      owed.push_back(owedMessage{std::string(key), std::string(id.value_or("")), std::nullopt});
      return {};
    }));
    // A given-up callback whose message is gone from inbox/ has nothing
    // left for the user to clear.  A key that is no id names no file.
    return s.each(kGaveUpBucket, [&](std::string_view id, std::optional<std::string_view>) -> Error {
      if (!listedGaveUp(m, id)) forget.emplace_back(id);
      return {};
    });
  });
  if (!read.ok()) return read;
  for (owedMessage& o : owed) {
    if (!IsID(o.id)) return refuse("the mailbox's state file records a message owed under an id that is not one");
    const std::string path = inboxFile(m, o.id);
    Error judged = m.judgeKept(path);
    // A file above any kept line's size is not read whole: it is not one.
    Result<FileBytes> file = judged.ok() ? readFile(path, kMaxKeptLine) : Result<FileBytes>(judged);
    if (!file.ok()) {
      if (IsErrno(file.error(), ENOENT)) continue;
      if (!Is(file.error(), ErrFileTooLarge)) return file.error();
    }
    // The file read is judged too, not only what the name held before.
    if (file.ok()) NEVRIK_TRY(m.judgeKept(path, file->owner, file->mode));
    if (std::optional<KeptLine> line = file.ok() ? keptLine(m, file->data) : std::nullopt) {
      o.delivery.emplace();
      o.delivery->ID = o.id;
      o.delivery->Envelope = std::move(line->Env);
      o.delivery->Line = std::move(line->Line);
      o.delivery->owed = o.key;
    }
  }
  if (!forget.empty()) {
    Error dropped = m.update([&](Store& s) -> Error {
      for (const std::string& id : forget) NEVRIK_TRY(s.del(kGaveUpBucket, id));
      return {};
    });
    if (!dropped.ok()) return dropped;
  }
  return owed;
}

Result<int> ClearFailed(const Context& ctx, Mailbox& m) {
  Partial<int> n = lockedFinished(ctx, m, [&]() -> Result<int> {
    int listed = 0;
    NEVRIK_TRY(m.update([&](Store& s) -> Error {
      return s.each(kGaveUpBucket, [&](std::string_view id, std::optional<std::string_view>) -> Error {
        if (listedGaveUp(m, id)) listed++;
        return s.del(kGaveUpBucket, id);
      });
    }));
    return listed;
  });
  if (!n.ok()) return n.error;
  return n.value;
}

Duration pauseAfter(const Received* result, const Error& err) {
  if (NotReady(err)) return hours(1);
  const Duration base = result != nullptr ? result->Again() : Duration(seconds(60));
  // The server's own delay wins, also when it is the shorter.
  if (const auto* a = As<APIError>(err); a != nullptr && a->RetryAfter > seconds(0)) return a->RetryAfter;
  return base;
}

Duration drainWithin(const Received* result) {
  if (result == nullptr || result->receiveWithin <= Duration::zero()) return hours(1);
  return std::clamp<Duration>(result->receiveWithin, seconds(60), hours(1));
}

namespace {

// The owed record of key is done with: deleted, and the message recorded
// as given up when it was.  Each try takes the write lock for itself; the
// lock held elsewhere for the whole lock wait is tried again, since
// letting go would run the callback a second time.
Error clearOwed(Mailbox& m, const Context& ctx, const std::string& key, const std::string& id, bool gave_up) {
  for (;;) {
    Error e = m.lockedFinishedDo(ctx, [&] {
      return m.update([&](Store& s) -> Error {
        if (gave_up) NEVRIK_TRY(s.put(kGaveUpBucket, id, ""));
        return s.del(kOwedBucket, key);
      });
    });
    if (!Is(e, ErrLockHeld())) return e;
    if (ctx.Done()) return ctx.Cause();
  }
}

// Hands one owed message as kind 1, then clears its record unless the
// handler failed in another way than stopping or giving up: never before
// the handler returned.
Handed handOwed(Mailbox& m, const Context& ctx, const Delivery& delivery, const Received* result,
                const FollowHandler& handler) {
  FollowEvent ev;
  ev.Kind = eventMessage;
  ev.Delivery = &delivery;
  ev.Result = result;
  Error e = handler(ctx, ev);
  const bool gave_up = Is(e, ErrHandlerGaveUp());
  if (!e.ok() && !gave_up && !Is(e, ErrHandlerStopped())) return {std::move(e), Error()};
  Error cleared = delivery.owed.empty() ? Error() : clearOwed(m, ctx, delivery.owed, delivery.ID, gave_up);
  return {gave_up ? Error() : std::move(e), std::move(cleared)};
}

// The owed records from before, in the order their messages landed.  The
// first clearing failure ends the walk: the rest stay owed.
Handed handOverOwed(Mailbox& m, const Context& ctx, const FollowHandler& handler) {
  Partial<std::vector<owedMessage>> owed = lockedFinished(ctx, m, [&] { return owedMessages(m); });
  if (!owed.ok()) return {Error(), owed.error};
  Handed out;
  for (const owedMessage& o : owed.value) {
    if (o.delivery) {
      Handed h = handOwed(m, ctx, *o.delivery, nullptr, handler);
      keepFirst(out.handler, std::move(h.handler));
      if (!h.clearing.ok()) {
        out.clearing = std::move(h.clearing);
        return out;
      }
      continue;
    }
    FollowEvent ev;
    ev.Kind = eventExecSkipped;
    ev.ID = o.id;
    if (Error e = handler(ctx, ev); !e.ok()) {
      keepFirst(out.handler, std::move(e));
      continue;
    }
    if (Error e = clearOwed(m, ctx, o.key, o.id, false); !e.ok()) {
      out.clearing = std::move(e);
      return out;
    }
  }
  return out;
}

// The pass's events in the order of the kinds, every one handed even after
// the handler failed.  Owing, the deliveries go through handOwed, and once
// a clearing failed the rest of them are left owed for the next cycle.
Handed handOver(Mailbox& m, const Context& ctx, bool owing, const Received* result, const FollowHandler& handler) {
  Handed out;
  if (result == nullptr) return out;
  auto give = [&](FollowEvent ev) {
    ev.Result = result;
    keepFirst(out.handler, handler(ctx, ev));
  };
  for (const Delivery& d : result->Delivered) {
    if (!owing) {
      give({.Kind = eventMessage, .Delivery = &d});
      continue;
    }
    if (!out.clearing.ok()) break;
    Handed h = handOwed(m, ctx, d, result, handler);
    keepFirst(out.handler, std::move(h.handler));
    out.clearing = std::move(h.clearing);
  }
  for (const std::string& id : result->Duplicates) give({.Kind = eventDuplicate, .ID = id});
  for (const Refusal& r : result->Refused) give({.Kind = eventRefused, .Refusal = &r});
  for (const Delivery& d : result->Held) give({.Kind = eventHeld, .Delivery = &d});
  for (const std::string& id : result->Blocked) give({.Kind = eventDropped, .ID = id});
  if (result->More || result->Paced > Duration::zero()) give({.Kind = eventMore});
  if (result->Renewed) give({.Kind = eventRenewed});
  if (!result->RenewErr.ok()) give({.Kind = eventRenewalFailed, .Err = result->RenewErr});
  if (result->NotMade) give({.Kind = eventNotMade});
  if (!result->ACLErr.ok()) give({.Kind = eventACLFailed, .Err = result->ACLErr});
  if (result->ACLReplaced) give({.Kind = eventACLReplaced});
  give({.Kind = eventPassDone});
  return out;
}

}  // namespace

Error Follow(Mailbox& m, const Context& ctx, Time until, bool owing, const FollowHandler& handler) {
  return followWith(m, ctx, until, owing, handler, Following{});
}

Error followWith(Mailbox& m, const Context& ctx, Time until, bool owing, const FollowHandler& handler,
                 const Following& steps) {
  const FollowHandler hand = handler ? handler : [](const Context&, const FollowEvent&) { return Error(); };
  // Every time of the loop is reckoned on the mailbox's timers, which its
  // holds and windows run on; until is put on them once.
  std::shared_ptr<http::Timers> timers = timersOf(m);
  std::optional<Duration> end;
  if (until != Time{}) end = AddSaturating(timers->Now(), until - m.now->Now());

  Error firstErr;
  bool owedCycle = owing;
  for (;;) {
    Error err;
    bool owedAgain = false;
    if (owedCycle) {
      Handed h = handOverOwed(m, ctx, hand);
      keepFirst(firstErr, std::move(h.handler));
      if (!h.clearing.ok()) {
        err = std::move(h.clearing);
        owedAgain = true;
      }
    }

    std::optional<Received> result;
    if (err.ok()) {
      Partial<std::optional<Received>> pass =
          steps.pass ? steps.pass(ctx, owing)
                     : locked(ctx, m, [&] { return receive(m, ctx, owing); });
      result = std::move(pass.value);
      // A hold that woke for a message that then landed or was dealt with
      // gives its start back: the long poll did what it is for.  A
      // message met again is no progress; a server that lists it on and
      // on is paced.
      const bool progress = result && (!result->Delivered.empty() || !result->Held.empty() ||
                                       !result->Refused.empty() || !result->Blocked.empty());
      m.holding->passed(progress, timers);
      // The pass's events are handed before its failure is weighed.
      Handed h = handOver(m, ctx, owing, result ? &*result : nullptr, hand);
      keepFirst(firstErr, std::move(h.handler));
      err = std::move(pass.error);
      if (!h.clearing.ok()) {
        if (err.ok()) err = h.clearing;
        owedAgain = true;
      }
    }

    const Received* r = result ? &*result : nullptr;
    const Duration pause = pauseAfter(r, err);
    if (ctx.Done()) return ctx.Cause();
    if (firstErr.ok() && Transient(err) && (!end || timers->Now() + pause < *end)) {
      FollowEvent ev;
      ev.Kind = eventTransient;
      ev.Err = err;
      if (Error e = hand(ctx, ev); !e.ok()) return endWith(std::move(e));
    } else {
      if (!err.ok()) return err;
      if (!firstErr.ok()) return endWith(std::move(firstErr));
      if (end && timers->Now() >= *end) return {};
    }

    if (!err.ok() || (r != nullptr && (r->More || r->Paced > Duration::zero()))) {
      Duration sleep = pause;
      if (end) sleep = std::min(sleep, *end - timers->Now());
      if (Error e = sleepOn(ctx, timers, sleep); !e.ok()) return e;
    } else {
      Duration by = timers->Now() + drainWithin(r);
      if (end) by = std::min(by, *end);
      Error e = steps.await ? steps.await(ctx, by, hand) : awaitBy(m, ctx, by, hand);
      if (!e.ok()) return endWith(std::move(e));
    }
    owedCycle = owedAgain;
  }
}

}  // namespace nevrik::client
