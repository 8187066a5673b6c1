#include "client/known.h"

#include "client/mailbox.h"

namespace nevrik::client {

// Not built yet: with no record read, nothing is learnt.
Error known(Mailbox& /*m*/, const Context& /*ctx*/) { return {}; }

}  // namespace nevrik::client
