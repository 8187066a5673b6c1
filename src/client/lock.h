// The mailbox lock and the three wrappers every state operation runs in:
// locked and lockedFinished for writers, reading for readers.
//
//   Partial<int> n = locked(ctx, m, [&]() -> Result<int> {
//     int count = 0;
//     NEVRIK_TRY(m.update([&](Store& s) -> Error { ... }));
//     return count;
//   });
//
// The lock is taken in two steps: the Mailbox's in-process slot (claim),
// then the state file under its flock (hold, or reading's read-only open).
// Each step waits at most lockWait (120 s on the steady clock) and calls the
// mailbox's waiting callback at most once.  Inside the function, view and
// update reuse the wrapper's open store.  Wrappers never nest: a wrapper
// inside another on the same Mailbox waits for the slot and fails with
// ErrLockHeld().
//
// The function returns Result<T> or Partial<T>; the wrappers return
// Partial<T>, since a writer may return a value beside an error (the own
// revocation kept by the call, a close that failed after the work).
#ifndef NEVRIK_CLIENT_LOCK_H_
#define NEVRIK_CLIENT_LOCK_H_

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/syserror.h"
#include "client/errors.h"
#include "client/format.h"
#include "client/mailbox.h"
#include "client/store.h"

namespace nevrik::client {

// How long a call waits for the slot, and separately for the state file.
Duration lockWait();
// Tests shorten it (zero or less restores 120 seconds).
void setLockWaitForTest(Duration d);

// The in-process lock: one token, which one lock call at a time holds.
class Slot {
 public:
  bool tryTake();
  // Waits for the token until the deadline (false) or ctx ends (its error,
  // which wins over a deadline passed at the same time).
  Result<bool> take(const Context& ctx, std::chrono::steady_clock::time_point deadline);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;  // guarded by mu_
};

// Gives the token back when destroyed or called.
class SlotRelease {
 public:
  explicit SlotRelease(Slot* slot) : slot_(slot) {}
  SlotRelease(SlotRelease&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  SlotRelease& operator=(SlotRelease&&) = delete;
  ~SlotRelease() { (*this)(); }
  void operator()() {
    if (slot_ != nullptr) std::exchange(slot_, nullptr)->release();
  }

 private:
  Slot* slot_;
};

// Clears the mailbox's store and closes it, when destroyed or called; the
// call returns the close's error.
class StateClose {
 public:
  explicit StateClose(Mailbox* m) : m_(m) {}
  StateClose(StateClose&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  StateClose& operator=(StateClose&&) = delete;
  ~StateClose() { (void)(*this)(); }
  Error operator()();

 private:
  Mailbox* m_;
};

namespace detail {

template <class R>
struct WrappedValue;
template <class T>
struct WrappedValue<Result<T>> {
  using type = T;
};
template <class T>
struct WrappedValue<Partial<T>> {
  using type = T;
};
template <class F>
using ValueOf = typename WrappedValue<std::decay_t<std::invoke_result_t<F&>>>::type;

template <class T>
Partial<T> asPartial(Result<T>&& r) {
  if (!r.ok()) return Partial<T>{T{}, r.error()};
  return Partial<T>{std::move(*r), Error()};
}
template <class T>
Partial<T> asPartial(Partial<T>&& p) {
  return std::move(p);
}

}  // namespace detail

// The writer's wrapper: the slot, the state made, opened, brought forward
// and bound, the folders and the restore check; f; the version facts; the
// identity forgotten, the state closed (its error reported only when f
// gave none) and the slot released, on every way out.
template <class F, class T = detail::ValueOf<F>>
Partial<T> lockedFinished(const Context& ctx, Mailbox& m, F&& f) {
  Result<SlotRelease> release = m.claim(ctx);
  if (!release.ok()) return Partial<T>{T{}, release.error()};
  Result<StateClose> close = m.hold(ctx);
  if (!close.ok()) return Partial<T>{T{}, close.error()};
  m.ended = Error();
  m.lifetime = Duration::zero();
  Partial<T> out = detail::asPartial<T>(f());
  m.recordVersions(ctx);
  m.ended = Error();
  m.lifetime = Duration::zero();
  m.forgetIdentity();
  if (Error e = (*close)(); out.error.ok()) out.error = e;
  return out;
}

// lockedFinished, refusing to run f once the mailbox has ended, and giving
// f's value with the ending when f itself kept the own revocation.
template <class F, class T = detail::ValueOf<F>>
Partial<T> locked(const Context& ctx, Mailbox& m, F&& f) {
  return lockedFinished(ctx, m, [&]() -> Partial<T> {
    if (Error e = m.finished(); !e.ok()) return Partial<T>{T{}, e};
    Partial<T> out = detail::asPartial<T>(f());
    if (!m.ended.ok()) out.error = m.ended;
    return out;
  });
}

// The reader's wrapper: the slot and a read-only open (a missing state
// file reads as the empty state and stays missing); the format must be
// exactly the client's and the state this identity's.  Nothing is made,
// upgraded or bound, and no version fact recorded.
template <class F, class T = detail::ValueOf<F>>
Partial<T> reading(const Context& ctx, Mailbox& m, F&& f) {
  Result<SlotRelease> release = m.claim(ctx);
  if (!release.ok()) return Partial<T>{T{}, release.error()};
  struct Undo {
    Mailbox& m;
    ~Undo() {
      if (m.db) (void)m.db->Close();  // a reader's close loses nothing
      m.db.reset();
      m.none = false;
      m.forgetIdentity();
    }
  } undo{m};
  Result<std::unique_ptr<store::Store>> opened = m.openState(ctx, true);
  if (opened.ok()) {
    m.db = std::move(*opened);
  } else if (IsErrno(opened.error(), ENOENT)) {
    m.none = true;
  } else {
    return Partial<T>{T{}, opened.error()};
  }
  Error err = m.view([&](Store& s) -> Error {
    Result<RecordedFormat> recorded = formatIn(s, true);
    if (!recorded.ok()) return recorded.error();
    m.format = recorded->format;
    return m.stateIsOurs(s);
  });
  if (!err.ok()) return Partial<T>{T{}, err};
  return detail::asPartial<T>(f());
}

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_LOCK_H_
