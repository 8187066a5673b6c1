// Revoking earlier certificates and renewing above them: the remedy for a
// working key that may have been taken, or for a server that serves a
// rolled-back prekey under an older certificate, without giving up the
// address.  The identity signs a revocation of every certificate below a
// new serial and publishes it; then the mailbox renews its prekey under a
// new working key whose certificate has that serial.
//
// The two halves fail apart, so the outcome reports each:
//
//   Partial<std::optional<Remedy>> r = RenewAndRevoke(m, ctx);
//   if (!r.value) return r.error;          // refused or stopped: nothing done
//   // r.value->Prekey / NotRenewed: the renewal's half
//   // r.value->Revoked / NotRevoked: the revocation's half
//   // r.value->Unread: the own record could not be read; numbered from
//   //                  what this mailbox knows
//   // r.error: a failure beside them (the revocation kept nowhere, the
//   //          renewal's record or prune), none when both halves are clean
//
// A revocation made here is published before it is kept, so it is kept
// only once the server took it; a run after a partial failure starts
// again from the kept revocation, and the new serial lies above it.
#ifndef NEVRIK_CLIENT_REMEDY_H_
#define NEVRIK_CLIENT_REMEDY_H_

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "protocol/prekey.h"
#include "protocol/revokedcerts.h"

namespace nevrik::client {

class Mailbox;

struct Remedy {
  // Every certificate with a lower serial is revoked; also the serial of
  // the new prekey and of its certificate.
  uint64_t Below = 0;
  std::optional<protocol::Prekey> Prekey;  // the new prekey, once the server took it
  Error NotRenewed;                        // why no new prekey was taken
  // The revocation of certificates now in force: made here, or the
  // server's higher one.
  std::optional<protocol::RevokedCertificates> Revoked;
  Error NotRevoked;  // why no revocation was made or found
  Error Unread;      // reading the own record failed, and the remedy went on
};

// The cert revoke-earlier command: under locked, the kept restore refusal
// first, then renewAndRevoke.  No remedy comes back for a refusal made
// before anything was written (an identity-signed mailbox with no
// certificate to revoke, the serial range), for the own address revoked,
// and for failures reading the state or the own record.
Partial<std::optional<Remedy>> RenewAndRevoke(Mailbox& m, const Context& ctx);
Partial<std::optional<Remedy>> renewAndRevoke(Mailbox& m, const Context& ctx);

// Revokes the own certificates below below: the identity signs a
// revocation through the larger of below - 1 and the kept one, publishes
// it, and keeps it once the server took it.  A server holding a higher
// one (serial_too_low) is read: its revocation, when it verifies and
// covers every serial below below, comes back in place of one made here.
// None, with no error, for below under 2.  An error beside a revocation
// is a failure after it was in force (keeping it here).
Partial<std::optional<protocol::RevokedCertificates>> revokeBelow(Mailbox& m, const Context& ctx, uint64_t below);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_REMEDY_H_
