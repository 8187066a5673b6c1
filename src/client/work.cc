#include "client/work.h"

#include "client/mailbox.h"

namespace nevrik::client {

// Not built yet: the working keys and passes come next.
Result<std::string> pass(Mailbox& /*m*/, const Context& /*ctx*/) {
  return Error::New("this mailbox cannot sign a pass yet");
}

Error dropPass(Mailbox& /*m*/) { return {}; }

}  // namespace nevrik::client
