// The mailbox's identity key as a signer.  Its public half is known from
// the start; the private half is unlocked (from an agent, or a key file and
// a passphrase) only when a signature is first needed, checked against the
// public half, and kept until Forget.
//
// Signers are shared: a signature in progress holds its own reference, so
// a Forget on another thread never frees a key under it.  What the release
// callback closes (an agent's connection) then makes that signature fail
// with an error.
#ifndef NEVRIK_CLIENT_SIGN_IDENTITY_H_
#define NEVRIK_CLIENT_SIGN_IDENTITY_H_

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "client/sign/signer.h"
#include "protocol/certificate.h"
#include "protocol/identity.h"
#include "protocol/revokedcerts.h"
#include "ssh/public_key.h"
#include "ssh/signer.h"

namespace nevrik::client::sign {

inline constexpr Sentinel ErrIdentityNoUnlock{"the identity key is locked and nothing was given to unlock it"};
inline constexpr Sentinel ErrIdentityKeyMismatch{
    "the identity's private key is not the key of its public key: identity.pub and the key file, or the agent, "
    "name two keys"};

// What unlocking gives: the identity's signer and, for a key that is only
// lent (an agent's), the callback that gives it back.
struct Unlocked {
  std::shared_ptr<ssh::Signer> key;
  std::function<void()> release;  // may be empty
};
using Unlock = std::function<Result<Unlocked>()>;

class Identity final : public Signer {
 public:
  // Nothing is unlocked until the first signature.
  Identity(ssh::PublicKey pub, Unlock unlock, Finished finished);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // The public key as loaded; never unlocks.
  const ssh::PublicKey& PublicKey() const { return pub_; }
  // Whether the unlocked key came with a release callback (a lent key).
  bool Borrowed() const;
  // Gives back a lent key and drops the unlocked one; nothing when locked.
  // Never waits for an unlock in progress: a key that unlock then gives is
  // used for the one signature that asked for it, and given back at once.
  void Forget();

  // A working-key certificate issued by the identity key.
  Result<protocol::Certificate> Certify(const protocol::Identity& identity, const ssh::PublicKey& working_key,
                                        uint64_t serial, Time now, Duration lifetime);
  // The revocation of address, signed by the identity key.
  Result<std::string> Revocation(const protocol::Address& address);
  // A revocation of certificates, signed by the identity key.
  Result<std::string> RevokedCertificates(const protocol::RevokedCertificates& statement);

  using Signer::Message;
  Result<std::string> Message(const crypto::Digest512& line_sha512, const protocol::Address& to) override;
  Result<protocol::NewPassResult> Pass(const protocol::Address& address, std::string_view server, Time now) override;
  Result<std::string> Statement(const protocol::Prekey& prekey) override;

 private:
  // finished, then the cached key or a fresh unlock checked against pub_.
  // One caller unlocks at a time, outside mu_ (unlocking may ask for a
  // passphrase); the others wait for its key.
  Result<std::shared_ptr<ssh::Signer>> Take();
  // Take, then finished once more before a statement, message or pass.
  Result<std::shared_ptr<ssh::Signer>> TakeToSign();

  const ssh::PublicKey pub_;
  const Unlock unlock_;
  const Finished finished_;
  mutable std::mutex mu_;
  std::condition_variable unlocked_;  // signalled when an unlock ends
  std::shared_ptr<ssh::Signer> key_;  // guarded by mu_
  std::function<void()> release_;     // guarded by mu_
  bool unlocking_ = false;            // guarded by mu_: a caller is in unlock_
  uint64_t forgets_ = 0;              // guarded by mu_: Forget calls so far
};

std::unique_ptr<Identity> NewIdentity(ssh::PublicKey pub, Unlock unlock, Finished finished);

}  // namespace nevrik::client::sign

#endif  // NEVRIK_CLIENT_SIGN_IDENTITY_H_
