// The follow loop's steps, for its tests.
#ifndef NEVRIK_CLIENT_FOLLOW_INTERNAL_H_
#define NEVRIK_CLIENT_FOLLOW_INTERNAL_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "client/follow.h"
#include "client/recv.h"

namespace nevrik::client {

// One owed record as the loop reads it.  delivery is set (ID, Envelope,
// Line and owed) only when inbox/<id>.json reads as its kept line.
struct owedMessage {
  std::string key;
  std::string id;
  std::optional<client::Delivery> delivery;
};

// Inside the caller's write lock: the owed records in key order.  The
// restore-required refusal comes first; a record under an id that is not
// one, and an inbox/ file that fails its permission check or its read
// (other than being missing), fail the whole call.  Given-up records whose
// message inbox/ no longer lists are forgotten on the way.
Result<std::vector<owedMessage>> owedMessages(Mailbox& m);

// The pause after a cycle: an hour when the mailbox is not ready; else the
// retry delay of a failing answer that gave one; else the pass's Again()
// (60 s without a pass).
Duration pauseAfter(const Received* result, const Error& err);

// The longest a hold may wait after a pass: the pass's receiveWithin
// within 60 s and an hour, an hour when it is not known.
Duration drainWithin(const Received* result);

// What Follow runs for its pass and its hold; unset: receive under the
// write lock, and awaitBy.  The hold's end is a time on the mailbox's
// timers.  Tests script them.
struct Following {
  std::function<Partial<std::optional<Received>>(const Context& ctx, bool owing)> pass;
  std::function<Error(const Context& ctx, Duration until, const FollowHandler& handler)> await;
};
Error followWith(Mailbox& m, const Context& ctx, Time until, bool owing, const FollowHandler& handler,
                 const Following& steps);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_FOLLOW_INTERNAL_H_
