// The access list the server keeps for this mailbox: whom it takes
// messages from.  The lists (client/senders.h) and the policy imply the
// wanted list; the state keeps, in box/acl, the last list the server took
// from this mailbox.  A sync sends the wanted list whenever the two
// differ, and records it only once the server answered with exactly it.
//
// A missing list counts as the open one (everyone allowed, no one
// denied), so a mailbox that wants the open list and never had one taken
// sends nothing.  Every call runs inside the caller's lock wrapper; those
// that call the server inside a writer's.
#ifndef NEVRIK_CLIENT_ACL_H_
#define NEVRIK_CLIENT_ACL_H_

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "client/kept.h"
#include "client/mailbox.h"
#include "client/senders.h"
#include "protocol/acl.h"
#include "protocol/address.h"

namespace nevrik::client {

// The most entries (allow and deny together) an answer of the server may
// hold.
inline constexpr size_t kACLAnswerLimit = 10000;

// The list the files imply: allow everyone, or only the allowed senders
// when the policy's server is "allowed"; deny the blocked ones.
Result<protocol::ACL> wantACL(Mailbox& m);
// The same of lists read already (readSenders).
protocol::ACL wantACL(const senders& from);
// The list box/acl keeps; none when there is no record.
Result<std::optional<protocol::ACL>> tookACL(Mailbox& m);
// Whether wantACL and tookACL differ.
Result<bool> aclPending(Mailbox& m);
// Why a sync is due, in words for an error.
Result<std::string> aclWhy(Mailbox& m);

// Sends wantACL when it differs from tookACL.
Error syncACL(Mailbox& m, const Context& ctx);
// The same for lists read already in this lock call: a pass reads the
// files once for the sync and its drain.
Error syncACL(Mailbox& m, const Context& ctx, const senders& from);
// syncACL against the list the server holds (read first): after a renewal
// the server may hold a list this mailbox did not last send.  True when it
// held such a list and it was replaced.
Result<bool> checkACL(Mailbox& m, const Context& ctx);
// The list the server holds.
Result<protocol::ACL> heldACL(Mailbox& m, const Context& ctx);
// putACL, once more after concurrent_modification, then keepTook of the
// answer; a failure says why the list was sent.
Error sendACL(Mailbox& m, const Context& ctx, const protocol::ACL& acl);
// PUT of the list; the answer must be exactly the list sent.
Result<protocol::ACL> putACL(Mailbox& m, const Context& ctx, const protocol::ACL& acl);
// Records the list as the one the server took.
Error keepTook(Mailbox& m, const protocol::ACL& acl);

// Allows an address (client/senders.h allow), then syncs; the sync's
// error comes back beside the moved messages.  Refused while the
// mailbox's keys need a restore.
Partial<std::vector<keptMessage>> Allow(Mailbox& m, const Context& ctx, const protocol::Address& address);
// Blocks an address, then syncs; the sync's error comes back beside the
// count of removed held messages.
Partial<int> Block(Mailbox& m, const Context& ctx, const protocol::Address& address);
Error SyncACL(Mailbox& m, const Context& ctx);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_ACL_H_
