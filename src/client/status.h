// The status report: what the owner of a mailbox needs to know to keep it
// working, gathered in one read of the mailbox.  Its facts are the address,
// the places, the signer, the published prekey and certificate, the counts
// of the kept folders and the sender policy; its attention list holds one
// plain sentence per thing that needs a look, in a fixed order, each
// naming the command that mends it where there is one.
//
//   Result<Status> s = ReadStatus(ctx, m);
//   print(json::Marshal(*s));            // the "status" record
//   exit(s->Attention.empty() ? 0 : 3);
//
// The report writes nothing.  Most failures become attention items; only
// a failure to resolve a path, list a folder or read the own revocation,
// a pending sync's words, the prekey records, the not-made record or the
// owed-callback records ends it with an error.
#ifndef NEVRIK_CLIENT_STATUS_H_
#define NEVRIK_CLIENT_STATUS_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "client/known.h"
#include "json/record.h"

namespace nevrik::client {

class Mailbox;

// The sender policy as the report shows it, also when it did not read.
struct StatusPolicy {
  std::string Unknown;
  std::string Admit;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("unknown", &StatusPolicy::Unknown), json::Member("admit", &StatusPolicy::Admit));
  }
};

struct Status {
  std::string Address;
  std::string Signer;       // "certificate" or "identity"
  std::string IdentityKey;  // "agent", "file", "passphrase" or "none"
  std::string Agent;
  int64_t Format = 0;
  std::map<std::string, std::string> Paths;  // written in key order
  uint64_t PrekeySerial = 0;
  std::string PrekeyNotAfter;
  std::string PrekeySignedAt;
  int64_t PrekeyLifetimeSeconds = 0;
  uint64_t CertificateSerial = 0;
  std::string CertificateNotAfter;
  std::string RenewalPendingSince;
  uint64_t Inbox = 0, Sent = 0, Outbox = 0, OutboxFailed = 0, Refused = 0, Held = 0;
  StatusPolicy Policy;
  bool Revoked = false;
  std::optional<NotMade> PrekeyNotMade;
  uint64_t ExecPending = 0;
  std::vector<std::string> Failed;
  std::vector<std::string> Attention;  // always written, [] when empty

  static constexpr auto JSONFields() {
    using S = Status;
    using json::kOmitEmpty;
    using json::Member;
    return json::Fields(
        Member("address", &S::Address), Member("signer", &S::Signer), Member("identity_key", &S::IdentityKey),
        Member("agent", &S::Agent, kOmitEmpty), Member("format", &S::Format), Member("paths", &S::Paths),
        Member("prekey_serial", &S::PrekeySerial), Member("prekey_not_after", &S::PrekeyNotAfter),
        Member("prekey_signed_at", &S::PrekeySignedAt, kOmitEmpty),
        Member("prekey_lifetime_seconds", &S::PrekeyLifetimeSeconds),
        Member("certificate_serial", &S::CertificateSerial, kOmitEmpty),
        Member("certificate_not_after", &S::CertificateNotAfter, kOmitEmpty),
        Member("renewal_pending_since", &S::RenewalPendingSince, kOmitEmpty), Member("inbox", &S::Inbox),
        Member("sent", &S::Sent), Member("outbox", &S::Outbox), Member("outbox_failed", &S::OutboxFailed),
        Member("refused", &S::Refused), Member("held", &S::Held), Member("policy", &S::Policy),
        Member("revoked", &S::Revoked, kOmitEmpty), Member("prekey_not_made", &S::PrekeyNotMade, kOmitEmpty),
        Member("exec_pending", &S::ExecPending, kOmitEmpty), Member("failed", &S::Failed, kOmitEmpty),
        Member("attention", &S::Attention));
  }
};

// The places the report names, by their logical names (Mailbox::path).
inline constexpr std::array<std::string_view, 13> statusPaths{
    "base", "identity", "state", "work", "prekeys", "inbox", "held", "refused",
    "outbox", "sent", "aliases", "allowed", "blocked"};

// A prekey this far past its end of validity should have been deleted.
inline constexpr int64_t kDeletionSeconds = 604800;

// The report under the shared read lock, which refuses a state file of
// another format or identity.
Result<Status> ReadStatus(const Context& ctx, Mailbox& m);

// The report inside the caller's lock.
Result<Status> status(Mailbox& m);

// How many of the serials have a statement that reads and an end of
// validity kDeletionSeconds or more before the mailbox's clock.
int pastDeletion(Mailbox& m, const std::vector<uint64_t>& serials);
// The codes of the refused listing, each once, sorted bytewise, joined by
// ", "; none when the listing fails.
std::string refusedCodes(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_STATUS_H_
