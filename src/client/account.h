// The account a mailbox belongs to: joining the one a server-issued adopt
// key names (which can lift the mailbox's limits), and leaving it.
#ifndef NEVRIK_CLIENT_ACCOUNT_H_
#define NEVRIK_CLIENT_ACCOUNT_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::client {

class Mailbox;

// Whether name is an account name as the protocol writes one: 1 to 32 of
// a-z, 0-9 and "-".
bool isAccountName(std::string_view name);

// PUT /v1/<a>/account with the key, under the writer lock; the joined
// account's name.  The key is secret: it appears in no error.
Result<std::string> Adopt(Mailbox& m, const Context& ctx, const crypto::SecretBuffer& key);
// DELETE /v1/<a>/account, under the writer lock.
Error Leave(Mailbox& m, const Context& ctx);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_ACCOUNT_H_
