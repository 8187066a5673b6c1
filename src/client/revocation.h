// Kept revocations, the ended state, and the proof of the server's
// revocation claims.
#ifndef NEVRIK_CLIENT_REVOCATION_H_
#define NEVRIK_CLIENT_REVOCATION_H_

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace nevrik::client {

class Mailbox;

// The error a call returns, after its server claimed a revocation: for an
// APIError mailbox_revoked, sender_revoked or certificate_revoked the claim
// is tested against revocations that verify; any other error comes back
// unchanged.
Error proved(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path, Error err);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_REVOCATION_H_
