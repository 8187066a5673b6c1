// Init, registration and restore, and the restore check of every writer.
//
// A mailbox's prekey files outlive its state when the state is lost or put
// back from an older copy.  Such files hold private keys that messages on
// the server may be sealed to, and the state knows nothing of them: the
// replay set went with the state, and the prekeys the server serves may be
// newer than any the state names.  Each writer lock therefore counts the
// readable key files the state does not name (matchKeys).  While there are
// any, every writer that uses prekeys refuses with "restore_required"
// (keysMatch) until `init --restore` adopts them (bucket "adopted") and
// renews above what the server serves.
//
// Init opens a mailbox that may not exist yet and then, by what the state
// and the server say, registers it (no identity key existed and nothing is
// published), restores it (a key existed, nothing is published: the own
// record decides between renewing above the served statement and
// registering again), or checks it (a prekey is published: nothing is sent
// unless a restore adopted prekeys, which renews).
#ifndef NEVRIK_CLIENT_RESTORE_H_
#define NEVRIK_CLIENT_RESTORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"

namespace nevrik::client {

class Mailbox;

// What a writer lock asked to restore did.
struct Restored {
  int Adopted = 0;  // prekey files the state did not name, now adopted
  bool Acknowledged() const { return Adopted > 0; }
};

// An error that came after prekeys were adopted: its text is err's, and
// unwrapping it gives err.
class afterRestore final : public ErrorValue {
 public:
  afterRestore(Restored restored, Error cause) : r(restored), err(std::move(cause)) {}
  std::string Message() const override { return err.message(); }
  std::vector<Error> Causes() const override { return {err}; }

  const Restored r;
  const Error err;
};

// The restore refusal: code "restore_required", naming n unnamed files,
// and the chmod that mends those of them others may read.
Error notTheKeys(int n, const std::vector<std::string>& open = {});
// The error's chain holds the restore refusal.
bool NotTheKeys(const Error& err);
// The Restored of the first afterRestore in the chain.
std::optional<Restored> RestoredBy(const Error& err);

// The restore refusal the last writer lock kept, or none.  Every writer
// that uses the prekeys returns it before it does anything else.
Error keysMatch(const Mailbox& m);
// The restore refusal when key files exist that the state does not name,
// else none or the error of counting them; for the status report.  Inside
// a lock wrapper.
Error notMatched(Mailbox& m);
// The prekeys/*.agekey files that the state does not name and that hold
// age identities, in name order.  A file of the user that fails the
// private-file check by its mode alone counts, and is listed in open too:
// the refusal names it, and no restore adopts it until it is private.
// Inside a lock wrapper.
struct UnnamedKeys {
  std::vector<uint64_t> serials;
  std::vector<std::string> open;  // paths, of files among serials' that others may read
};
Result<UnnamedKeys> unnamedKeys(Mailbox& m);

// The steps of Init (client/mailbox.h) under its write lock; the value
// says whether the mailbox comes back beside the error.
Partial<bool> init(Mailbox& m, const Context& ctx);
// A renewal above the statement the server serves, or a registration
// when the server forgot the mailbox; then prune.
Error restore(Mailbox& m, const Context& ctx);
// Neither "allowed" nor "blocked" exists in the base directory (looked up
// without following links).
Result<bool> withoutLists(const Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_RESTORE_H_
