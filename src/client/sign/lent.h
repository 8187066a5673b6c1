// A key lent by an ssh-agent, as a signer whose failures the client words
// itself (an agent that stopped answering becomes its locked-identity error).
#ifndef NEVRIK_CLIENT_SIGN_LENT_H_
#define NEVRIK_CLIENT_SIGN_LENT_H_

#include <functional>
#include <memory>

#include "base/error.h"
#include "ssh/signer.h"

namespace nevrik::client::sign {

// Maps the agent signer's failure to the error the client reports.
using Failed = std::function<Error(const Error&)>;

// Signs with signer; a failure comes back as failed(that error).
std::shared_ptr<ssh::Signer> Lent(std::shared_ptr<ssh::Signer> signer, Failed failed);

}  // namespace nevrik::client::sign

#endif  // NEVRIK_CLIENT_SIGN_LENT_H_
