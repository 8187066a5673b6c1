// Working keys, certificates, signers and passes.
#ifndef NEVRIK_CLIENT_WORK_H_
#define NEVRIK_CLIENT_WORK_H_

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::client {

class Mailbox;

// The Authorization value of this mailbox's pass: the kept one while it
// lasts, else a fresh one signed and kept.  Runs inside a writer lock call.
Result<std::string> pass(Mailbox& m, const Context& ctx);
// Deletes the kept pass in one state update, so that the next pass is new.
Error dropPass(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_WORK_H_
