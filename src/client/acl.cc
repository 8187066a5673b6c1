/*
 * Keeps the server's access list in step with the mailbox's own lists. wantACL derives the wanted
 * list from the policy and the senders, tookACL reads the one last recorded, and a sync sends only
 * when the two differ. A send goes through syncWanted, sendACL and putACL, and keepTook records
 * the list once the server has echoed it; after a failed send the record is unchanged, so the
 * difference is still there for the next sync. checkACL starts instead from what the server holds.
 * Allow, Block and SyncACL take the mailbox lock around this work.
 */
#include "client/acl.h"

#include <string>

#include "client/api.h"
#include "client/errors.h"
#include "client/lock.h"
#include "client/memo_internal.h"
#include "client/senders.h"
#include "client/store.h"
#include "json/record.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kConcurrent = "concurrent_modification";

Result<protocol::ACL> answered(const protocol::ACLDocument& doc) { return protocol::CheckACL(doc, kACLAnswerLimit); }

}  // namespace

Result<protocol::ACL> wantACL(Mailbox& m) {
  Result<senders> s = readSenders(m);
  if (!s.ok()) return s.error();
  return wantACL(*s);
}

protocol::ACL wantACL(const senders& from) {
  protocol::ACL out;
  // Every policy value other than "allowed" gives the open allow list; the blocked senders are
  // denied in both cases.
  if (from.policy.Server == "allowed") {
    out.Allow = from.allowed;
  } else {
    out.Allow.Any = true;
  }
  out.Deny = from.blocked;
  return out;
}

Result<std::optional<protocol::ACL>> tookACL(Mailbox& m) {
  Result<std::optional<std::string>> got = stateGet(m, "box", "acl");
  if (!got.ok()) return got.error();
  const std::optional<std::string>& kept = *got;
  // A missing record is a normal result, while one that does not parse or check is an error, so
  // that a damaged record is not taken for a list never sent.
  if (!kept) return std::optional<protocol::ACL>();
  constexpr std::string_view kWords = "the ACL the mailbox's state file keeps";
  protocol::ACLDocument doc;
  if (Error e = json::Unmarshal(*kept, &doc); !e.ok()) return Wrap(kWords, e);
  Result<protocol::ACL> acl = protocol::CheckACL(doc, 0);
  if (!acl.ok()) return Wrap(kWords, acl.error());
  return std::optional<protocol::ACL>(std::move(*acl));
}

Result<bool> aclPending(Mailbox& m) {
  Result<protocol::ACL> want = wantACL(m);
  if (!want.ok()) return want.error();
  Result<std::optional<protocol::ACL>> took = tookACL(m);
  if (!took.ok()) return took.error();
  return !protocol::SameLists(&*want, *took ? &**took : nullptr);
}

Result<std::string> aclWhy(Mailbox& m) {
  Result<std::optional<protocol::ACL>> took = tookACL(m);
  if (!took.ok()) return took.error();
  if (*took) return std::string("this mailbox's lists have changed since its server last took its ACL");
  return std::string(
      "this mailbox's server holds no ACL this mailbox sent: it has taken none, or none since it registered the "
      "mailbox anew");
}

Error keepTook(Mailbox& m, const protocol::ACL& acl) {
  const std::string doc = json::Marshal(protocol::Document(&acl));
  return m.update([&](Store& s) { return s.put("box", "acl", doc); });
}

Result<protocol::ACL> putACL(Mailbox& m, const Context& ctx, const protocol::ACL& acl) {
  const protocol::ACLDocument sent = protocol::Document(&acl);
  protocol::ACLDocument got;
  Partial<Answer> a = owner(m, ctx, "PUT", mailboxPath(m, "/acl"), Send::Record(sent), Into::Record(&got));
  if (!a.ok()) return a.error;
  Result<protocol::ACL> echo = answered(got);
  // An answer that fails the check and one that holds other entries get the same refusal, so a
  // caller sees either the list it sent or an error.
  if (!echo.ok() || !protocol::SameLists(&*echo, &acl)) {
    return refuse("the server answered with another ACL than the one sent");
  }
  return echo;
}

Result<protocol::ACL> heldACL(Mailbox& m, const Context& ctx) {
  protocol::ACLDocument got;
  Partial<Answer> a = owner(m, ctx, "GET", mailboxPath(m, "/acl"), Send::None(), Into::Record(&got));
  if (!a.ok()) return a.error;
  return answered(got);
}

Error sendACL(Mailbox& m, const Context& ctx, const protocol::ACL& acl) {
  Result<protocol::ACL> took = putACL(m, ctx, acl);
  // Only this code earns a second try, and only one: a second concurrent_modification is reported
  // like any other failure.
  if (!took.ok() && code(took.error()) == kConcurrent) took = putACL(m, ctx, acl);
  if (took.ok()) return keepTook(m, *took);
  // aclWhy reads the state again and can fail itself; both errors are then joined, so that the
  // server's refusal is not lost.
  Result<std::string> why = aclWhy(m);
  if (!why.ok()) return Join({Wrap("the server did not take this mailbox's ACL", took.error()), why.error()});
  return Wrap("the server did not take this mailbox's ACL, sent where " + *why, took.error());
}

namespace {

Error syncWanted(Mailbox& m, const Context& ctx, const protocol::ACL& want) {
  Result<std::optional<protocol::ACL>> took = tookACL(m);
  if (!took.ok()) return took.error();
  if (protocol::SameLists(&want, *took ? &**took : nullptr)) return {};
  return sendACL(m, ctx, want);
}

}  // namespace

Error syncACL(Mailbox& m, const Context& ctx) {
  Result<protocol::ACL> want = wantACL(m);
  if (!want.ok()) return want.error();
  return syncWanted(m, ctx, *want);
}

Error syncACL(Mailbox& m, const Context& ctx, const senders& from) { return syncWanted(m, ctx, wantACL(from)); }

Result<bool> checkACL(Mailbox& m, const Context& ctx) {
  Result<protocol::ACL> held = heldACL(m, ctx);
  // When the held list cannot be had, the plain sync against the record stands in for the
  // comparison. The result is false because no differing list was seen.
  if (!held.ok()) {
    if (Error e = syncACL(m, ctx); !e.ok()) return e;
    return false;
  }
  Result<protocol::ACL> want = wantACL(m);
  if (!want.ok()) return want.error();
  Result<std::optional<protocol::ACL>> took = tookACL(m);
  if (!took.ok()) return took.error();
  const protocol::ACL* last = *took ? &**took : nullptr;
  if (protocol::SameLists(&*want, &*held)) {
    if (protocol::SameLists(&*want, last)) return false;
    // The server holds the wanted list but the record lags behind, as after a send whose answer
    // was lost. Writing the record is enough, and no list is sent.
    if (Error e = keepTook(m, *held); !e.ok()) return e;
    return false;
  }
  if (Error e = sendACL(m, ctx, *want); !e.ok()) return e;
  // True only for a held list that was neither the wanted nor the recorded one. With the record
  // and the server both at A and B wanted, B is sent and the result is false; with the server at C
  // it is true.
  return !protocol::SameLists(&*held, last);
}

Partial<std::vector<keptMessage>> Allow(Mailbox& m, const Context& ctx, const protocol::Address& address) {
  return locked(ctx, m, [&]() -> Partial<std::vector<keptMessage>> {
    if (Error e = keysMatch(m); !e.ok()) return {{}, e};
    Partial<std::vector<keptMessage>> moved = allow(m, address);
    if (!moved.ok()) return moved;
    // The local lists have changed by now and are not rolled back if the sync fails, so the moved
    // messages are returned beside its error.
    moved.error = syncACL(m, ctx);
    return moved;
  });
}

Partial<int> Block(Mailbox& m, const Context& ctx, const protocol::Address& address) {
  return locked(ctx, m, [&]() -> Partial<int> {
    Partial<int> n = block(m, address);
    if (!n.ok()) return n;
    return {n.value, syncACL(m, ctx)};
  });
}

Error SyncACL(Mailbox& m, const Context& ctx) {
  return m.lockedDo(ctx, [&] { return syncACL(m, ctx); });
}

}  // namespace nevrik::client
