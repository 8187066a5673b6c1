// Whom this mailbox hears from: the sender policy and the allowed and
// blocked files of the base directory.
//
// The files are the user's as much as the program's: each read takes them
// as they stand, so a hand edit counts at the next call, and nothing of
// them is cached in the Mailbox.  The program only ever appends to them:
// the bytes already there are kept exactly, a missing final LF is added,
// and each new address follows on its own line.  Every call runs inside
// the caller's mailbox lock.
//
//   Result<int> added = addAll(m, kAllowed, {{b}});   // 1, or 0 when b was there
#ifndef NEVRIK_CLIENT_SENDERS_H_
#define NEVRIK_CLIENT_SENDERS_H_

#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/partial.h"
#include "base/result.h"
#include "client/alias.h"
#include "client/kept.h"
#include "client/mailbox.h"
#include "protocol/acl.h"
#include "protocol/address.h"

namespace nevrik::client {

// The two list files, by their logical names (Mailbox::path).
inline constexpr std::string_view kAllowed = "allowed";
inline constexpr std::string_view kBlocked = "blocked";

// The policy in force: "held" and "all", then the members of the state's
// box/policy record when one is kept, then each field the options set.
// The record is read by the strict reader, and a member it holds must be
// one of the values the options allow; anything else fails, naming the
// record.  Runs in a view of the state.
Result<Policy> policy(Mailbox& m);

// The addresses of a list file in file order (repeats kept): each piece
// between LFs trimmed of white space; empty pieces and those beginning
// with "#" skipped; any other piece must be one address text, else a
// refusal naming the file and the 1-based line.  A missing file is empty.
Result<std::vector<protocol::Address>> addresses(const Mailbox& m, std::string_view list);

// Appends each given address that is neither in the file nor given
// earlier, in order, and returns how many were added.  Nothing new writes
// nothing; otherwise the file's bytes are read again and written whole,
// atomically, with the new lines after them.  A bad line in the file
// fails before anything is written.
Result<int> addAll(const Mailbox& m, std::string_view list, std::span<const protocol::Address> add);
Error addTo(const Mailbox& m, std::string_view list, const protocol::Address& address);

// The allowed file's addresses and every alias's, as one sorted list;
// the blocked file's.  Neither ever holds everyone.
Result<protocol::ACLList> allowed(const Mailbox& m);
Result<protocol::ACLList> blocked(const Mailbox& m);

// Where a received message lands.
enum class Landing { kInbox, kHeld, kDropped };

// What one receive pass judges senders by.
struct senders {
  Policy policy;  // both fields set
  protocol::ACLList allowed;
  protocol::ACLList blocked;

  // Blocking wins over allowing; a sender in neither list lands where the
  // policy's Unknown says.
  Landing land(const protocol::Address& from) const;
};

// policy, allowed and blocked, failing on the first failure.
Result<senders> readSenders(Mailbox& m);

// Allows an address and moves its held messages to the inbox: refused,
// with nothing changed, while the address is blocked; otherwise the
// address appended to allowed, then each kept held message of it (in
// listing order) written to inbox/ and removed from held/, and held/
// flushed once.  The moved messages come back, beside the first failure.
Partial<std::vector<keptMessage>> allow(const Mailbox& m, const protocol::Address& address);

// Blocks an address: appended to blocked, then its kept held messages
// removed (one already gone is no failure) and held/ flushed once.  The
// inbox keeps what it has.  Returns how many were removed, beside the
// failure that stopped it after some were.
Partial<int> block(const Mailbox& m, const protocol::Address& address);

// Appends to allowed every alias's address and every recipient named by a
// sent/ record ("<address>....json"), in address order, in one append (one
// rewrite and flush of the file); returns how many were new.
Result<int> rebuildAllowed(const Mailbox& m);

// The command line's operations on the lists, each in its lock wrapper.
// Aliases, Allowed and Blocked read under the shared lock; the others
// write.  RemoveAlias and RebuildAllowed work on a revoked mailbox too;
// SetAlias refuses one before it writes, since the access-list sync that
// alias add runs after it would.  Allow, Block and SyncACL (client/acl.h)
// also sync the server's access list.
Error SetAlias(Mailbox& m, const Context& ctx, std::string_view name, const protocol::Address& address);
Error RemoveAlias(Mailbox& m, const Context& ctx, std::string_view name);
Result<std::vector<Alias>> Aliases(Mailbox& m, const Context& ctx);
Result<std::vector<protocol::Address>> Allowed(Mailbox& m, const Context& ctx);
Result<std::vector<protocol::Address>> Blocked(Mailbox& m, const Context& ctx);
Partial<int> RebuildAllowed(Mailbox& m, const Context& ctx);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_SENDERS_H_
