#include "client/revocation.h"

#include "client/mailbox.h"

namespace nevrik::client {

// Not built yet: every claim comes back as the server made it.
Error proved(Mailbox& /*m*/, const Context& /*ctx*/, std::string_view /*method*/, std::string_view /*path*/,
             Error err) {
  return err;
}

}  // namespace nevrik::client
