// A working key joined with its certificate as a signer: it signs
// statements, messages and passes for the mailbox while the identity key
// stays offline.  It holds no state.
#ifndef NEVRIK_CLIENT_SIGN_WORK_H_
#define NEVRIK_CLIENT_SIGN_WORK_H_

#include <memory>
#include <string>
#include <string_view>

#include "client/sign/signer.h"
#include "ssh/signer.h"

namespace nevrik::client::sign {

class Work final : public Signer {
 public:
  // key signs with the working key and presents its certificate.
  Work(std::shared_ptr<ssh::Signer> key, Finished finished);

  const ssh::Signer& Key() const { return *key_; }

  using Signer::Message;
  Result<std::string> Message(const crypto::Digest512& line_sha512, const protocol::Address& to) override;
  Result<protocol::NewPassResult> Pass(const protocol::Address& address, std::string_view server, Time now) override;
  Result<std::string> Statement(const protocol::Prekey& prekey) override;

 private:
  const std::shared_ptr<ssh::Signer> key_;
  const Finished finished_;
};

std::unique_ptr<Work> NewWork(std::shared_ptr<ssh::Signer> key, Finished finished);

}  // namespace nevrik::client::sign

#endif  // NEVRIK_CLIENT_SIGN_WORK_H_
