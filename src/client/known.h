// The mailbox's own record as its server serves it, and the not-made record.
#ifndef NEVRIK_CLIENT_KNOWN_H_
#define NEVRIK_CLIENT_KNOWN_H_

#include "base/context.h"
#include "base/error.h"

namespace nevrik::client {

class Mailbox;

// Reads this mailbox's own record from its server and records the
// statement of its own that the server took, so that the next pass is
// signed by that statement's signer.
Error known(Mailbox& m, const Context& ctx);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_KNOWN_H_
