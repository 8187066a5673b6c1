// Kept revocations, the ended state, and the proof of the server's
// revocation claims.
//
// A revocation is taken only when it verifies here, and every reading of a
// kept one verifies it again.  This mailbox's own are box/revoked (the
// signature of its address's revocation) and box/revoked-certs (a
// revocation record of its certificates); another address's live in its
// peers record.  A kept revocation of certificates only ever rises.
//
// Once box/revoked is first written within a lock call, m.ended holds the
// own RevokedError: later calls of that wrapper make no request, and
// finished() refuses every signature and every later locked call.
#ifndef NEVRIK_CLIENT_REVOCATION_H_
#define NEVRIK_CLIENT_REVOCATION_H_

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "protocol/address.h"
#include "protocol/api.h"
#include "protocol/identity.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"

namespace nevrik::client {

class Mailbox;
struct Answer;
struct Options;

// An address is revoked for good, by a revocation that verifies.
class RevokedError final : public ErrorValue {
 public:
  RevokedError(const protocol::Address& address, bool own) : Address(address), Own(own) {}
  std::string Message() const override;

  const protocol::Address Address;
  const bool Own;  // it is this mailbox's own address
};
Error revokedError(const protocol::Address& address, bool own);

// What this mailbox keeps, verified, of one address's revocations.
struct Held {
  bool Revoked = false;
  std::optional<protocol::RevokedCertificates> Certificates;
};

// The raw kept parts; empty when none is kept.
struct HeldParts {
  std::string identity;
  std::string signature;  // of the address's revocation
  std::string statement;  // the revocation of certificates
  std::string statementSignature;
};

// The addresses whose record or revocation one run read from the server.
using Lookups = std::set<protocol::Address>;

// box/revoked-certs read as a record: its statement and signature.
Result<HeldParts> ownCertsRecord(std::string_view raw);
Result<HeldParts> heldRecord(Mailbox& m, const protocol::Address& address);
// Whether a kept revocation of the address verifies; one that no longer
// does is an error, never "not revoked".
Result<bool> revoked(Mailbox& m, const protocol::Address& address);
// The kept revocation of the address's certificates, verified again.
Result<std::optional<protocol::RevokedCertificates>> revokedCerts(Mailbox& m, const protocol::Address& address);
Result<Held> held(Mailbox& m, const protocol::Address& address);
// The own RevokedError once the own revocation is kept; the signers'
// refusal test (Mailbox::finished).
Error finished(Mailbox& m);
// The first of errs that is or wraps an own RevokedError.
const RevokedError* ownRevoked(std::span<const Error> errs);
// Whether the own kept revocation of certificates reaches serial.
bool ownRevokes(Mailbox& m, uint64_t serial);

// Keeps a revocation of the identity's address, already verified.  For the
// own address box/pass and box/renew-failed go in the same update, and
// ended is set when box/revoked was absent.
Error keepRevocation(Mailbox& m, const protocol::Identity& identity, std::string_view signature);
// Keeps a revocation of certificates when it verifies and reaches higher
// than the kept one.
Error keepRevokedCerts(Mailbox& m, std::string_view document, std::string_view statement,
                       std::string_view signature, const protocol::Address& address);
// Keeps what verifies of record for address: whether it revoked it.
Result<bool> take(Mailbox& m, const protocol::Revocations& record, const protocol::Address& address);

// What keeping a user's record gave: the address it is about (always set)
// and what is now held.
struct KeptRecord {
  protocol::Address address;
  std::optional<Held> held;
};
Partial<KeptRecord> keepRevocationRecord(Mailbox& m, const protocol::Revocations& record);
// keepRevocationRecord under lockedFinished.
Partial<KeptRecord> KeepRevocation(Mailbox& m, const Context& ctx, const protocol::Revocations& record);
// Asks the server for the address's revocation, under lockedFinished.
Result<Held> Ask(Mailbox& m, const Context& ctx, const protocol::Address& address);

// Whether the address is revoked: kept, else asked of the server.
Result<bool> lookupRevocation(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& address);
// GET /v1/<a>/revocation, kept as it verifies.
Result<bool> readRevocations(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& address);
// GET /v1/<a>, any revocation of certificates it carries kept.
struct MailboxRead {
  std::optional<protocol::MailboxResponse> record;
  bool revoked = false;
};
Result<MailboxRead> readMailbox(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& address);
// A revocation record's answer must be a 200 that holds an identity and a
// revocation.
Error recordAnswer(std::string_view path, const Answer& answer, const protocol::Revocations& record);

// The error a call returns, after its server claimed a revocation: for an
// APIError mailbox_revoked, sender_revoked or certificate_revoked the claim
// is tested against revocations that verify; any other error comes back
// unchanged.  Runs where the state may be written.
Error proved(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path, Error err);
// proved under lockedDo, for a request made outside the lock.
Error provedLocked(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path, Error err);

// Which address a request's path names, and whether it is a read of that
// address's own record or revocation.
struct Named {
  bool self = false;
  bool ok = false;
  protocol::Address address;
};
Named named(std::string_view method, std::string_view path);
// record is present, holds a revocation of address and it verifies.
bool revokes(const protocol::Revocations* record, const protocol::Address& address);
// The record a mailbox_revoked problem carries; null otherwise.
const protocol::Revocations* recordOf(const Error& err);

// ---- The own revocation record, and publishing records. ----
//
// What the revocation commands call.  Every refusal of Revoke and Publish
// is a RefusedError without a code, made before any request; every result
// carries the record's address (the SHA-384 of its identity document),
// also beside an error.

// The mailbox's own revocation record: the kept one when the address is
// revoked, else one the identity signs now (unlocking it if needed).
// Nothing is stored.  Inside a lock wrapper.
Result<protocol::Revocations> revocation(Mailbox& m);
// revocation under reading (revocation make, revocation publish).
Result<protocol::Revocations> Revocation(Mailbox& m, const Context& ctx);
// The kept revocation of the own certificates as a record {identity,
// revoked_certificates, its signature}, verified again; none when none is
// kept.  Inside a lock wrapper.
Result<std::optional<protocol::Revocations>> certificatesRecord(Mailbox& m);
// certificatesRecord under reading (cert publish-revoked).
Result<std::optional<protocol::Revocations>> CertificatesRecord(Mailbox& m, const Context& ctx);

// Publishes a record whose revocation of the address verifies: refused
// otherwise (also for a record of certificates alone), then Publish.
Partial<protocol::Address> Revoke(Mailbox& m, const Context& ctx, const protocol::Revocations& record);
// Revoke with no mailbox here: a mailbox without directory or identity is
// built from options (its failure is returned), so nothing is locked or
// kept, and the record goes out as it is.
Partial<protocol::Address> Revoke(const Context& ctx, const protocol::Revocations& record, const Options& options);

// Publishes a record of any address: refused unless it holds a revocation
// of the address or of its certificates and each part it holds verifies.
// With an identity it runs under lockedFinishedDo, so also once the own
// address is revoked, and keeps nothing itself; a server that holds the
// address revoked already (served) is success.  For this mailbox's own
// certificates answered serial_too_low, the own record is read: success
// only when it now serves a verifying revocation of certificates reaching
// the record's, or, for a record that also revokes the address, when it
// shows the address revoked; else the server's error, with any read error.
Partial<protocol::Address> Publish(Mailbox& m, const Context& ctx, const protocol::Revocations& record);
// PUT /v1/<address>/revocation of record, through call, with no pass.
Error publishRecord(Mailbox& m, const Context& ctx, const protocol::Revocations& record,
                    const protocol::Address& address);
// The error is, or wraps, the RevokedError of that very address: for a
// publication, success.
bool served(const Error& err, const protocol::Address& address);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_REVOCATION_H_
