// How every waiting loop judges an error: whether waiting may mend it
// (Transient), and whether it ends the loop as the server's or this
// mailbox's refusal (Fatal).
#ifndef NEVRIK_CLIENT_TRANSIENT_H_
#define NEVRIK_CLIENT_TRANSIENT_H_

#include "base/error.h"

namespace nevrik::client {

// The first rule that holds of err or an error it wraps decides: no error
// is not; a revocation is not; the lock held elsewhere is; a not-ready
// refusal is; a renewal owed after a drain is; a held renewal gives its
// own mark; a server answer is when its status is 500 or above, 429 or
// 408; a failure that got no answer is; anything else is not.
bool Transient(const Error& err);
// Present, not transient, and a revocation, a format error, a server
// answer or a refusal.
bool Fatal(const Error& err);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_TRANSIENT_H_
