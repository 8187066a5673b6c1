/*
 * Joins a mailbox to an account and takes it out again, each as an owner request made under the
 * mailbox's lock. Adopt puts the key into a request body that is wiped when it goes out of scope,
 * and returns the account name only after it has passed the name pattern. Leave sends no body.
 */
#include "client/account.h"

#include <re2/re2.h>

#include "client/api.h"
#include "client/errors.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "protocol/api.h"

namespace nevrik::client {

namespace {

const RE2& accountName() {
  // Never deleted, so the pattern stays usable while other statics are destroyed at exit.
  static const RE2* const re = new RE2("[a-z0-9-]{1,32}");
  return *re;
}

// The request's copy of the key, wiped when the request is done with it.
struct AdoptBody {
  protocol::AdoptRequest req;
  explicit AdoptBody(const crypto::SecretBuffer& key) { req.Key.assign(AsText(key.span())); }
  ~AdoptBody() { crypto::Wipe(req.Key.data(), req.Key.size()); }
  AdoptBody(const AdoptBody&) = delete;
  AdoptBody& operator=(const AdoptBody&) = delete;
};

}  // namespace

bool isAccountName(std::string_view name) { return RE2::FullMatch(name, accountName()); }

Result<std::string> Adopt(Mailbox& m, const Context& ctx, const crypto::SecretBuffer& key) {
  Partial<std::string> out = locked(ctx, m, [&]() -> Result<std::string> {
    // ownerWith may send the request twice, after a refused pass, so this copy of the key has to
    // live until it returns.
    AdoptBody body(key);
    protocol::AccountResponse answer;
    NEVRIK_TRY(ownerWith(m, ctx, "PUT", mailboxPath(m, "/account"), nullptr, Send::Secret(body.req, key.size()),
                         Into::Record(&answer))
                   .error);
    if (!isAccountName(answer.Account)) {
      return refuse(
          "the server's answer does not name an account as the protocol writes one, 1 to 32 of a-z, 0-9 and -");
    }
    return std::move(answer.Account);
  });
  if (!out.error.ok()) return out.error;
  return std::move(out.value);
}

Error Leave(Mailbox& m, const Context& ctx) {
  return m.lockedDo(ctx, [&]() -> Error {
    return owner(m, ctx, "DELETE", mailboxPath(m, "/account"), Send::None(), Into::None()).error;
  });
}

}  // namespace nevrik::client
