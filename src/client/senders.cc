/*
 * Decides where a received message lands and keeps the lists behind that decision. The policy and
 * both lists are read into one senders value, and its land judges an address by them without
 * touching the files again. Additions to either list file go through addAll, which parses the file
 * before it writes, so a bad line stops a change before it starts. allow and block first make the
 * list entry and then deal with the sender's held messages, so a run cut short can be repeated.
 * The capitalized functions at the end wrap this work in the mailbox's locks.
 */
#include "client/senders.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include "base/syserror.h"
#include "client/alias.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/memo_internal.h"
#include "client/readfile_internal.h"
#include "client/store.h"
#include "json/record.h"

namespace nevrik::client {

namespace {

// The policy record as kept: a member left out (or null) is not set.
struct PolicyRecord {
  // Optional keeps a missing member apart from an empty one: a member present as "" fails the
  // check in policy instead of falling back to the default.
  std::optional<std::string> Unknown;
  std::optional<std::string> Server;
  static constexpr auto JSONFields() {
    return json::Fields(json::Member("unknown", &PolicyRecord::Unknown),
                        json::Member("server", &PolicyRecord::Server));
  }
};

constexpr std::string_view kPolicyRecord = "the state file's policy record (box/policy)";

// Carriage return is in the set so that a list file saved with CRLF line ends still parses:
// splitting at LF leaves the CR on the piece, and trim takes it off.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The file's bytes; a missing file is empty.
Result<std::string> bytesOf(const std::string& path) {
  Result<std::optional<FileBytes>> file = readFileIfThere(path);
  if (!file.ok()) return file.error();
  if (!*file) return std::string();
  return std::move((*file)->data);
}

// A message file's removal, one durable step of its own.
Error removeMessage(const std::string& path) {
  return removeIfExists(path);  // an interruption point of its own
}

}  // namespace

Result<Policy> policy(Mailbox& m) {
  // Each field is overwritten on its own below. With a record holding only server "allowed" and
  // options setting only Unknown "inbox", the result is "inbox" and "allowed".
  Policy out{"held", "all"};
  Result<std::optional<std::string>> got = stateGet(m, "box", "policy");
  if (!got.ok()) return got.error();
  const std::optional<std::string>& kept = *got;
  if (kept) {
    PolicyRecord record;
    if (Error e = json::Unmarshal(*kept, &record); !e.ok()) return Wrap(kPolicyRecord, e);
    if (record.Unknown) {
      if (*record.Unknown != "held" && *record.Unknown != "inbox") {
        return refuse(std::string(kPolicyRecord) + ": its unknown is \"held\" or \"inbox\"");
      }
      out.Unknown = *record.Unknown;
    }
    if (record.Server) {
      if (*record.Server != "all" && *record.Server != "allowed") {
        return refuse(std::string(kPolicyRecord) + ": its server is \"all\" or \"allowed\"");
      }
      out.Server = *record.Server;
    }
  }
  // The options are applied last, so a record with a bad value fails the call even when the
  // options set both fields.
  if (!m.policySet.Unknown.empty()) out.Unknown = m.policySet.Unknown;
  if (!m.policySet.Server.empty()) out.Server = m.policySet.Server;
  return out;
}

Result<std::vector<protocol::Address>> addresses(const Mailbox& m, std::string_view list) {
  const std::string path = m.path({list});
  Result<std::string> data = m.judgedMissing(list) ? std::string() : bytesOf(path);
  if (!data.ok()) return data.error();
  std::vector<protocol::Address> out;
  std::string_view rest = *data;
  for (int line = 1; !rest.empty(); ++line) {
    const size_t lf = rest.find('\n');
    // With no LF left, lf is npos and substr takes all that remains, so a last line without its LF
    // is still read.
    std::string_view piece = trim(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // The test comes after trimming, so an indented "#" line is skipped as well. A note after an
    // address on the same line is not a comment: the whole piece must parse.
    if (piece.empty() || piece.front() == '#') continue;
    Result<protocol::Address> a = protocol::ParseAddress(piece);
    if (!a.ok()) {
      return refuse(path + ", line " + std::to_string(line) +
                    ": not an address (\"n_\" and 64 characters of base64url)");
    }
    out.push_back(*a);
  }
  return out;
}

Result<int> addAll(const Mailbox& m, std::string_view list, std::span<const protocol::Address> add) {
  m.writing(list);  // the lines written back are the file's as read now
  Result<std::vector<protocol::Address>> have = addresses(m, list);
  if (!have.ok()) return have.error();
  std::vector<protocol::Address> known = std::move(*have);
  // Sorted only for the binary search; what is written back comes from the raw bytes, so the
  // file's own order stays.
  std::sort(known.begin(), known.end());
  std::set<protocol::Address> fresh;  // a repeat within add is written once
  std::string lines;
  int added = 0;
  for (const protocol::Address& a : add) {
    if (std::binary_search(known.begin(), known.end(), a)) continue;
    if (!fresh.insert(a).second) continue;
    lines += a.String();
    lines += '\n';
    ++added;
  }
  if (added == 0) return 0;
  const std::string path = m.path({list});
  // The parsed addresses cannot rebuild the file, since comments, blank lines and spacing are gone
  // from them; the raw bytes are needed to keep those.
  Result<std::string> data = bytesOf(path);
  if (!data.ok()) return data.error();
  // Without this LF the last old line and the first new one would join into a single piece that
  // the next read refuses. An empty file gets no leading LF.
  if (!data->empty() && data->back() != '\n') *data += '\n';
  *data += lines;
  if (Error e = writeFile(path, *data); !e.ok()) return e;
  return added;
}

// The count is dropped, so an address already listed succeeds just like a new one.
Error addTo(const Mailbox& m, std::string_view list, const protocol::Address& address) {
  Result<int> n = addAll(m, list, {&address, 1});
  return n.ok() ? Error() : n.error();
}

Result<protocol::ACLList> allowed(const Mailbox& m) {
  Result<std::vector<protocol::Address>> listed = addresses(m, kAllowed);
  if (!listed.ok()) return listed.error();
  Result<std::vector<Alias>> named = aliases(m);
  if (!named.ok()) return named.error();
  // Aliases are joined in at each read, so an alias's address stays allowed even when its line is
  // deleted from the file.
  for (const Alias& a : *named) listed->push_back(a.Address);
  return protocol::NewACLList(false, *listed);
}

Result<protocol::ACLList> blocked(const Mailbox& m) {
  Result<std::vector<protocol::Address>> listed = addresses(m, kBlocked);
  if (!listed.ok()) return listed.error();
  return protocol::NewACLList(false, *listed);
}

// The order of the tests is the rule: an address in both lists is dropped, and the policy matters
// only for one in neither. Only "inbox" lets such a sender through; any other value holds the
// message.
Landing senders::land(const protocol::Address& from) const {
  if (blocked.Any || blocked.Has(from)) return Landing::kDropped;
  if (allowed.Any || allowed.Has(from)) return Landing::kInbox;
  if (policy.Unknown == "inbox") return Landing::kInbox;
  return Landing::kHeld;
}

Result<senders> readSenders(Mailbox& m) {
  senders out;
  Result<Policy> p = policy(m);
  if (!p.ok()) return p.error();
  out.policy = std::move(*p);
  Result<protocol::ACLList> a = allowed(m);
  if (!a.ok()) return a.error();
  out.allowed = std::move(*a);
  Result<protocol::ACLList> b = blocked(m);
  if (!b.ok()) return b.error();
  out.blocked = std::move(*b);
  return out;
}

Partial<std::vector<keptMessage>> allow(const Mailbox& m, const protocol::Address& address) {
  Partial<std::vector<keptMessage>> out;
  Result<protocol::ACLList> no = blocked(m);
  if (!no.ok()) return {{}, no.error()};
  if (no->Has(address)) {
    out.error = refuse(address.String() + " is blocked, and blocking wins, so nothing is allowed or moved: " +
                       "delete its line in " + m.path({kBlocked}) + " first");
    return out;
  }
  // Appended before the moves: if a later step fails, the address is already allowed, and a second
  // call adds nothing and moves what is still held.
  if (Error e = addTo(m, kAllowed, address); !e.ok()) return {{}, e};
  Result<std::vector<keptMessage>> held = keptMessages(m, "held");
  if (!held.ok()) return {{}, held.error()};
  const std::string from = m.path({"held"});
  for (keptMessage& k : *held) {
    if (k.From != address) continue;
    m.sweepOnce("inbox");
    const std::string name = k.ID + ".json";
    // The listing checked and read the file just now, under this lock:
    // the bytes it holds are the kept line moved.
    if (out.error = writeFile(m.path({"inbox", name}), k.Line); !out.error.ok()) break;
    // Removed only once the inbox copy is written, so an interruption leaves the message in both
    // folders rather than in neither. When the removal fails, the message is in the inbox but not
    // among those returned.
    if (out.error = removeMessage(from + "/" + name); !out.error.ok()) break;
    out.value.push_back(std::move(k));
  }
  // Runs after a break too, so that removals already made are flushed; the flush's own error is
  // kept only when no earlier one stands.
  if (!out.value.empty()) {
    if (Error e = syncDir(from); out.error.ok()) out.error = e;
  }
  return out;
}

Partial<int> block(const Mailbox& m, const protocol::Address& address) {
  // The allowed list is neither checked nor changed, since land tests blocked first.
  if (Error e = addTo(m, kBlocked, address); !e.ok()) return {0, e};
  Result<std::vector<keptMessage>> held = keptMessages(m, "held");
  if (!held.ok()) return {0, held.error()};
  const std::string from = m.path({"held"});
  Partial<int> removed{0, {}};
  for (const keptMessage& k : *held) {
    if (k.From != address) continue;
    if (removed.error = removeMessage(from + "/" + k.ID + ".json"); !removed.error.ok()) break;
    // Counted after the removal succeeds: if the third of three fails, the result is 2 beside the
    // error.
    ++removed.value;
  }
  if (removed.value > 0) {
    if (Error e = syncDir(from); removed.error.ok()) removed.error = e;
  }
  return removed;
}

Result<int> rebuildAllowed(const Mailbox& m) {
  std::vector<protocol::Address> all;
  Result<std::vector<Alias>> named = aliases(m);
  if (!named.ok()) return named.error();
  for (const Alias& a : *named) all.push_back(a.Address);
  Result<std::vector<std::string>> sent = matching(m.path({"sent"}) + "/*.json");
  if (!sent.ok()) return sent.error();
  for (const std::string& path : *sent) {
    std::string_view name = path;
    name.remove_prefix(name.rfind('/') + 1);
    // The address is what stands before the first dot, as base64url has none: "A.M.json" gives A.
    // A name that yields no address is skipped, not an error. A blocked recipient is added as
    // well, and land still drops it.
    Result<protocol::Address> to = protocol::ParseAddress(name.substr(0, name.find('.')));
    if (to.ok()) all.push_back(*to);
  }
  // unique drops only neighbouring repeats, so the sort must come first.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // One append of them all, in that order: the lines an append for each
  // would leave, without a rewrite and a flush of the file for each.
  return addAll(m, kAllowed, all);
}

Error SetAlias(Mailbox& m, const Context& ctx, std::string_view name, const protocol::Address& address) {
  // Checked before the lock is taken, so a bad name fails without waiting for it.
  if (Error e = ValidAlias(name); !e.ok()) return e;
  // Under the writer's lock that refuses a revoked mailbox, as peer allow
  // is: an alias allows its peer, and the access-list sync that follows
  // would refuse it anyway, after the files were changed.
  return m.lockedDo(ctx, [&] { return setAlias(m, name, address); });
}

Error RemoveAlias(Mailbox& m, const Context& ctx, std::string_view name) {
  return m.lockedFinishedDo(ctx, [&] { return removeAlias(m, name); });
}

Result<std::vector<Alias>> Aliases(Mailbox& m, const Context& ctx) {
  Partial<std::vector<Alias>> out = reading(ctx, m, [&] { return aliases(m); });
  if (!out.ok()) return out.error;
  return std::move(out.value);
}

namespace {

Result<std::vector<protocol::Address>> listed(Mailbox& m, const Context& ctx,
                                              Result<protocol::ACLList> (*list)(const Mailbox&)) {
  // The lambda spells out its return type because its two returns, an error and a vector, differ.
  Partial<std::vector<protocol::Address>> out =
      reading(ctx, m, [&]() -> Result<std::vector<protocol::Address>> {
        Result<protocol::ACLList> l = list(m);
        if (!l.ok()) return l.error();
        return std::move(l->Addrs);
      });
  if (!out.ok()) return out.error;
  return std::move(out.value);
}

}  // namespace

// These are the addresses land goes by, sorted, and not the file's lines: Allowed includes those
// known only through an alias.
Result<std::vector<protocol::Address>> Allowed(Mailbox& m, const Context& ctx) { return listed(m, ctx, allowed); }
Result<std::vector<protocol::Address>> Blocked(Mailbox& m, const Context& ctx) { return listed(m, ctx, blocked); }

Partial<int> RebuildAllowed(Mailbox& m, const Context& ctx) {
  return lockedFinished(ctx, m, [&] { return rebuildAllowed(m); });
}

}  // namespace nevrik::client
