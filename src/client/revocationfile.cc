// Placeholder until the revocation file's writer lands: a mailbox that
// names a revocation file is refused before anything is made.
#include "client/revocationfile.h"

#include "client/mailbox.h"

namespace nevrik::client {

Error checkRevocationFile(const Mailbox& m) {
  return Error::New("revocation-file, " + m.revocationFile + ": this build writes no revocation file");
}

Error writeRevocationFile(Mailbox& m) { return checkRevocationFile(m); }

}  // namespace nevrik::client
