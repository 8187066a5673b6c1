/*
 * Wraps a signer so that its signing errors pass through a caller's mapping, while its public key
 * and its successful signatures come back unchanged.
 */
#include "client/sign/lent.h"

namespace nevrik::client::sign {

namespace {

class LentSigner final : public ssh::Signer {
 public:
  LentSigner(std::shared_ptr<ssh::Signer> signer, Failed failed)
      : signer_(std::move(signer)), failed_(std::move(failed)) {}

  const ssh::PublicKey& public_key() const override { return signer_->public_key(); }

  Result<ssh::Signature> Sign(ByteSpan data) override {
    Result<ssh::Signature> sig = signer_->Sign(data);
    // An empty failed_ is allowed: calling one would throw std::bad_function_call, so the signer's
    // own error goes back as it is.
    if (sig.ok() || !failed_) return sig;
    Error err = failed_(sig.error());
    // A mapping that answers no error must not turn a failure into success.
    return !err.ok() ? err : sig.error();
  }

 private:
  std::shared_ptr<ssh::Signer> signer_;
  Failed failed_;
};

}  // namespace

std::shared_ptr<ssh::Signer> Lent(std::shared_ptr<ssh::Signer> signer, Failed failed) {
  return std::make_shared<LentSigner>(std::move(signer), std::move(failed));
}

}  // namespace nevrik::client::sign
