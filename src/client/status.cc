/*
 * Builds the mailbox's status report from its state and its folders. status fills one Status from
 * top to bottom and gathers sentences for the owner in Attention, in the order of its checks.
 * Later steps use what earlier ones stored: the revocation silences advice that no longer helps,
 * the published prekey feeds the renewal and signer items, and the counts decide which message
 * items appear. Depending on the step, a failure ends the report with its error, becomes an
 * attention item or leaves a field at its default. ReadStatus runs it all inside reading.
 */
#include "client/status.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "base/syserror.h"
#include "client/acl.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/follow.h"
#include "client/identitykey.h"
#include "client/kept.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/prekeys.h"
#include "client/recv.h"
#include "client/rekey.h"
#include "client/restore.h"
#include "client/revocation.h"
#include "client/senders.h"
#include "client/signer.h"
#include "client/store.h"
#include "client/version.h"
#include "protocol/timestamp.h"

namespace nevrik::client {
namespace {

// The path made absolute against the working directory, cleaned, with no
// link resolved: the report shows the places as configured.
Result<std::string> absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  // Doubles the buffer while the path does not fit: 4,096, then 8,192 and so on. ERANGE is the one
  // error worth another try, and once the buffer is 1,048,576 bytes even that is returned.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() >= (1u << 20)) return SysError("getcwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  // getcwd ends the path with a NUL; the padding from there on must go before anything is
  // appended.
  cwd.resize(cwd.find('\0'));
  return cleanPath(cwd + "/" + path);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The stale temporary files of the folders the counts read, by folder.
using StaleByDir = std::map<std::string, std::vector<std::string>, std::less<>>;

// The temporary files of stopped writes that no sweep has removed, as an
// attention item; "" when there are none.  A folder the counts read
// already is not read again.
std::string staleTempsLeft(const Mailbox& m, const StaleByDir& counted) {
  size_t n = 0;
  std::vector<std::string> where;
  for (const std::string& dir : m.tempDirs()) {
    auto seen = counted.find(dir);
    // A folder found in counted is reported from that list. One that is read here and fails is
    // skipped, so it neither adds to the number nor stops the report.
    Result<std::vector<std::string>> stale = seen != counted.end() ? seen->second : staleTemps(dir);
    if (!stale.ok() || stale->empty()) continue;
    n += stale->size();
    where.push_back(dir);
  }
  if (n == 0) return {};
  return std::to_string(n) + " temporary files left by writes that were stopped, older than " +
         std::to_string(kStaleTemp.count()) + " minutes, in " + joined(where) +
         ": each may hold a message or a key. The next command that writes there removes them; one that stays "
         "could not be removed, and is for its owner to delete";
}

}  // namespace

int pastDeletion(Mailbox& m, const std::vector<uint64_t>& serials) {
  const Time now = m.now->Now();
  int n = 0;
  for (uint64_t serial : serials) {
    Result<protocol::Prekey> p = prekeyStatement(m, serial);
    // A statement that cannot be read is left out of the count. The age runs from NotAfter, and a
    // prekey exactly kDeletionSeconds past it already counts.
    if (p.ok() && now - p->NotAfter >= std::chrono::seconds(kDeletionSeconds)) ++n;
  }
  return n;
}

std::string refusedCodes(Mailbox& m) {
  Partial<std::vector<RefusedMalformedMessage>> listed = refusedMessages(m, false);
  // The codes are an extra in a sentence that already gives the number, so a failed listing leaves
  // them blank and raises no error.
  if (!listed.ok()) return {};
  // The set drops repeats and sorts: messages refused with the codes b, a, b come out as "a, b".
  std::set<std::string> codes;
  for (const RefusedMalformedMessage& r : listed.value) codes.insert(r.Code);
  return joined(std::vector<std::string>(codes.begin(), codes.end()));
}

Result<Status> status(Mailbox& m) {
  if (m.Address() == nullptr) return Error::New("status: the mailbox has no identity");
  Status st;
  std::vector<std::string>& attention = st.Attention;
  // Read once, so that the prekey's expiry and the certificate's remaining time are judged at the
  // same moment; pastDeletion reads the clock for itself.
  const Time now = m.now->Now();
  const protocol::Address& self = *m.Address();

  // 1. Address, format and places.
  st.Address = self.String();
  st.Format = m.format;
  for (std::string_view name : statusPaths) {
    // "base" stands for the mailbox's own folder, so it takes m.dir; the other names are looked up
    // below it through m.path.
    Result<std::string> p = absolute(name == "base" ? m.dir : m.path({name}));
    if (!p.ok()) return p.error();
    st.Paths[std::string(name)] = std::move(*p);
  }
  // These two places are set by the layout, so they are read from there and not derived from a
  // name as above.
  for (const auto& [name, place] : {std::pair{"rotating_keys", &m.layout.RotatingKeys}, {"mail", &m.layout.Mail}}) {
    Result<std::string> p = absolute(*place);
    if (!p.ok()) return p.error();
    st.Paths[name] = std::move(*p);
  }
  if (!m.configFile.empty()) st.Paths["config"] = m.configFile;

  // 2. The own revocation.
  Result<bool> revoked = client::revoked(m, self);
  if (!revoked.ok()) return revoked.error();
  // A revoked address does not end the report: the rest is still filled in, and later items test
  // this flag where their advice would be of no use.
  st.Revoked = *revoked;
  if (st.Revoked)
    attention.push_back(
        "this mailbox's address is revoked, for good, and the revocation verifies: it sends and receives nothing "
        "more. Make a new mailbox and give its address to those who wrote to this one");

  // 3, 4. The policy and the access list.
  Result<Policy> pol = policy(m);
  if (pol.ok()) {
    st.Policy = {pol->Unknown, pol->Server};
  } else {
    // With no readable policy the report shows the values in m.policySet, or "held" and "all"
    // where those are empty. The item added next tells the owner that neither sending nor
    // receiving works meanwhile.
    st.Policy = {m.policySet.Unknown.empty() ? "held" : m.policySet.Unknown,
                 m.policySet.Server.empty() ? "all" : m.policySet.Server};
    attention.push_back(
        "the mailbox's policy cannot be read, so it neither sends nor receives until that is put right: " +
        pol.error().message());
  }
  // Asked only when the policy reads: otherwise the item above already says that nothing is sent
  // or received.
  if (pol.ok()) {
    Result<bool> pending = aclPending(m);
    if (!pending.ok()) {
      attention.push_back(
          "whom this mailbox allows or blocks cannot be read, so it neither sends nor receives until that is put "
          "right: " +
          pending.error().message());
    } else if (*pending) {
      Result<std::string> why = aclWhy(m);
      if (!why.ok()) return why.error();
      attention.push_back(*why + ": the next send, recv, allow or block sends this mailbox's own");
    }
  }

  // 5. The counts.
  struct Counted {
    // Points at a field of st, so the loop below writes its counts straight into the report.
    uint64_t* into;
    std::string pattern;
  } counted[] = {
      {&st.Inbox, m.path({"inbox"}) + "/*.json"},          {&st.Sent, m.path({"sent"}) + "/*.json"},
      {&st.Outbox, m.path({"outbox"}) + "/*.P"},           {&st.OutboxFailed, m.path({"outbox", "failed"}) + "/*.P"},
      {&st.Refused, m.path({"refused"}) + "/*.json"},      {&st.Held, m.path({"held"}) + "/*.json"},
  };
  StaleByDir stale;
  for (const Counted& c : counted) {
    std::vector<std::string> temps;
    Result<uint64_t> n = countMatching(c.pattern, &temps);  // a missing folder has none
    // Any other failure ends the report, since a count of 0 would tell the owner that the folder
    // is empty.
    if (!n.ok()) return n.error();
    *c.into = *n;
    // Keyed by the folder as the pattern spells it. staleTempsLeft reuses the list when tempDirs
    // gives the same spelling, and otherwise reads the folder again.
    stale.insert_or_assign(dirOf(c.pattern), std::move(temps));
  }
  st.PrekeyLifetimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(prekeyLifetime(m)).count();

  // 6-9. Folders, prekey files, the restore check, keys in git.
  if (Error e = foldersThere(m); !e.ok()) attention.push_back(e.message());
  if (std::string left = staleTempsLeft(m, stale); !left.empty()) attention.push_back(std::move(left));
  if (Error e = prekeyKept(m); !e.ok()) attention.push_back(e.message());
  if (Error e = notMatched(m); !e.ok()) attention.push_back(e.message());
  for (std::string& w : m.KeysInGit()) attention.push_back(std::move(w));

  // 10. The published prekey.
  bool published = false;
  Result<uint64_t> serial = current(m);
  std::optional<protocol::Prekey> prekey;
  // No serial and an unreadable statement end alike: prekey stays empty and published false, which
  // later silences the signer item and makes the pending-renewal search start from 0.
  if (serial.ok()) {
    Result<protocol::Prekey> p = prekeyStatement(m, *serial);
    if (p.ok()) prekey = std::move(*p);
  }
  if (!prekey) {
    attention.push_back(
        "this mailbox holds no prekey it published: nevrik prekey renew publishes one, and senders are refused "
        "until then");
  } else {
    published = true;
    st.PrekeySerial = *serial;
    st.PrekeyNotAfter = protocol::FormatTime(prekey->NotAfter);
    // The signing time is optional: when it cannot be read, PrekeySignedAt stays empty and no item
    // is added.
    if (Result<Time> t = made(m, *serial); t.ok()) st.PrekeySignedAt = protocol::FormatTime(*t);
    if (prekey->Expired(now))
      attention.push_back("the prekey expired at " + st.PrekeyNotAfter +
                          ": senders are refused until nevrik recv or nevrik prekey renew renews it");
  }

  // 11. Who signs, and where the identity's key is.
  Result<bool> cert = certified(m);
  // A failed read also shows as "identity" and is not reported here; the step that asks
  // currentSigner covers a signer that cannot be had.
  st.Signer = cert.ok() && *cert ? "certificate" : "identity";
  // The renewal item below takes the values "passphrase" and "none" to mean a locked key, so a
  // change to these words must be made there too.
  st.IdentityKey = identityKey(m, !st.Revoked);
  st.Agent = m.unlock.agent;

  // 12. A renewal due with the key locked.
  if (!st.Revoked && (st.IdentityKey == "passphrase" || st.IdentityKey == "none") && renewDue(m))
    attention.push_back("the prekey is due for renewal, which needs the identity's key, and the key is locked (" +
                        st.IdentityKey + "): senders are refused " +
                        (st.PrekeyNotAfter.empty() ? std::string("once the prekey expires")
                                                   : "from " + st.PrekeyNotAfter) +
                        " unless the key is unlocked and the mailbox renewed before then. nevrik agent add loads it "
                        "into the mailbox's agent; a key file with a passphrase is also unlocked at a terminal, or "
                        "by --askpass");

  // 13. The current signer.
  Result<MailboxSigner> signer = currentSigner(m);
  if (!signer.ok()) {
    // With no published prekey, or once revoked, an item above already tells the owner what is
    // wrong, and a second one about the signer would add nothing.
    if (published && !st.Revoked) {
      if (st.Signer == "certificate")
        attention.push_back(
            "this mailbox holds no working key it can sign with, or its certificate has ended: it cannot poll or "
            "send until nevrik prekey renew makes new ones");
      else
        attention.push_back("this mailbox cannot sign: " + signer.error().message());
    }
  } else if (signer->certificate) {
    st.CertificateSerial = signer->certificate->Serial();
    st.CertificateNotAfter = protocol::FormatTime(signer->certificate->NotAfter());
    // The signer was found, so polling can go on; this covers a certificate with too little time
    // left for messages, which are refused sooner than other signatures.
    if (!signer->certificate->SignsMessages(now))
      attention.push_back("the certificate ends at " + st.CertificateNotAfter +
                          ", too soon to sign messages: sends are refused until nevrik recv or nevrik prekey renew "
                          "renews it");
  }

  // 14-16. The prekey records: a renewal never seen taken, and prekeys past
  // their deletion time.
  Result<std::vector<uint64_t>> serials = prekeys(m);
  if (!serials.ok()) return serials.error();
  const uint64_t above = published ? st.PrekeySerial : 0;
  // upper_bound needs the serials in ascending order. With 3, 4 and 6 kept and 4 published it
  // finds 6; with 7 kept as well it still reports 6, the first one above. When nothing is
  // published, above is 0 and the lowest kept serial over 0 counts as pending.
  if (auto next = std::upper_bound(serials->begin(), serials->end(), above); next != serials->end()) {
    std::string when = "an unknown time";
    if (Result<Time> t = made(m, *next); t.ok()) {
      st.RenewalPendingSince = protocol::FormatTime(*t);
      when = st.RenewalPendingSince;
    }
    attention.push_back("a new prekey signed at " + when +
                        " was never seen published: the server refused it or did not answer; nevrik recv sends it "
                        "again");
  }
  // A revoked mailbox gets no such item: the remedy is a server that accepts its pass and its
  // renewal, and it sends and receives nothing more.
  if (int past = pastDeletion(m, *serials); past > 0 && !st.Revoked)
    attention.push_back(
        "prekeys past their deletion time by this mailbox's clock, which reads " + protocol::FormatTime(now) + ": " +
        std::to_string(past) +
        ". Each stays on disk because this mailbox deletes a key only once a server has answered a drain's list or "
        "taken a renewal, and it holds its current prekey until a server accepts its next renewal. A server may be "
        "refusing its passes, its clock may be ahead, or no recv has run: only the owner can judge the clock, and "
        "nevrik recv deletes each once a server accepts its pass and its renewal");

  // 17. The not-made record.
  Result<std::optional<NotMade>> not_made = notMade(m);
  if (!not_made.ok()) return not_made.error();
  // The record moves into the report, so the test and the words that follow read it from st and
  // not from not_made.
  st.PrekeyNotMade = std::move(*not_made);
  if (st.PrekeyNotMade) attention.push_back(st.PrekeyNotMade->Words());

  // 18, 19. Refused and held messages.
  if (st.Refused > 0)
    attention.push_back(std::to_string(st.Refused) + " refused in refused/ (" + refusedCodes(m) +
                        "): each failed a check and was never delivered; nevrik refused list says which, and nevrik "
                        "refused rm deletes them");
  if (st.Held > 0)
    attention.push_back(std::to_string(st.Held) +
                        " held in held/ from senders this mailbox has not allowed: nevrik held list lists them by "
                        "sender; nevrik peer allow <address> delivers a sender's to inbox/, and nevrik peer block "
                        "<address> deletes them");

  // 20. Callbacks owed and given up.
  Result<OwedCounts> owed = owedCounts(m);
  if (!owed.ok()) return owed.error();
  // Callbacks still owed appear as a number alone; those given up also need the owner, so they are
  // named in an item.
  st.ExecPending = owed->owed;
  st.Failed = std::move(owed->gaveUp);
  if (!st.Failed.empty())
    attention.push_back(std::to_string(st.Failed.size()) +
                        " in inbox/ whose callback gave up, which nothing tries again (" + joined(st.Failed) +
                        "): nevrik inbox show <id> | <program> hands one to a program by hand, and nevrik inbox "
                        "clear-failed clears this for every one");

  // 21-23. Versions and the outbox.
  for (std::string& v : versionsAttention(m)) attention.push_back(std::move(v));
  // Waiting and failed messages are counted from separate folders because the advice differs: the
  // first can be sent again, the second can only be deleted.
  if (st.Outbox > 0)
    attention.push_back(std::to_string(st.Outbox) + " in outbox/ not delivered yet: nevrik outbox flush sends them again");
  if (st.OutboxFailed > 0)
    attention.push_back(std::to_string(st.OutboxFailed) +
                        " in outbox/failed/ can never be delivered: delete a file to drop it");
  return st;
}

Result<Status> ReadStatus(const Context& ctx, Mailbox& m) {
  Partial<Status> out = reading(ctx, m, [&] { return status(m); });
  // On an error the value beside it is dropped, so the caller gets a whole report or none.
  if (!out.ok()) return out.error;
  return std::move(out.value);
}

}  // namespace nevrik::client
