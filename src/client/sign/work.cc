/*
 * Signs messages, passes and prekey statements with a key that is ready from the start, asking
 * finished_ before each signature and taking no lock.
 */
#include "client/sign/work.h"

#include "protocol/namespaces.h"
#include "protocol/signature.h"

namespace nevrik::client::sign {

Work::Work(std::shared_ptr<ssh::Signer> key, Finished finished)
    : key_(std::move(key)), finished_(std::move(finished)) {}

std::unique_ptr<Work> NewWork(std::shared_ptr<ssh::Signer> key, Finished finished) {
  return std::make_unique<Work>(std::move(key), std::move(finished));
}

Result<std::string> Work::Message(const crypto::Digest512& line_sha512, const protocol::Address& to) {
  // With no finished_ given the check is skipped; an error from it returns here, before the key is
  // used.
  if (finished_) NEVRIK_TRY(finished_());
  return protocol::Sign(*key_, line_sha512, protocol::MessageNamespace(to));
}

Result<protocol::NewPassResult> Work::Pass(const protocol::Address& address, std::string_view server, Time now) {
  if (finished_) NEVRIK_TRY(finished_());
  return protocol::NewPass(*key_, server, now, address);
}

Result<std::string> Work::Statement(const protocol::Prekey& prekey) {
  if (finished_) NEVRIK_TRY(finished_());
  return protocol::Sign(*key_, AsBytes(prekey.Statement()), protocol::PrekeyNamespace(prekey.Address));
}

}  // namespace nevrik::client::sign
