/*
 * Hands the mailbox's private key to its signing calls, unlocking it on first use and sharing the
 * unlocked signer afterwards. A signing method gets its signer from Take or TakeToSign, passes any
 * error on, and otherwise signs through its own reference with no lock held. Take and Forget meet
 * on mu_: Take fills key_ and release_, Forget empties them, and forgets_ tells an unlock in
 * flight that it was overtaken. The unlock and release callbacks run outside mu_, so a slow one
 * does not hold up Borrowed or Forget.
 */
#include "client/sign/identity.h"

#include <algorithm>

#include "protocol/namespaces.h"
#include "protocol/revocation.h"
#include "protocol/signature.h"

namespace nevrik::client::sign {

Identity::Identity(ssh::PublicKey pub, Unlock unlock, Finished finished)
    : pub_(std::move(pub)), unlock_(std::move(unlock)), finished_(std::move(finished)) {}

std::unique_ptr<Identity> NewIdentity(ssh::PublicKey pub, Unlock unlock, Finished finished) {
  return std::make_unique<Identity>(std::move(pub), std::move(unlock), std::move(finished));
}

bool Identity::Borrowed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(release_);
}

void Identity::Forget() {
  std::function<void()> release;
  std::shared_ptr<ssh::Signer> key;  // dropped outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted even when nothing is held: an unlock in progress compares this count to learn that
    // its key must not be kept.
    ++forgets_;
    key = std::move(key_);
    release = std::move(release_);
    key_.reset();
    // A moved-from std::function may still hold a target, so it is emptied by hand; Borrowed and
    // the next Forget read it.
    release_ = nullptr;
  }
  if (release) release();
}

Result<std::shared_ptr<ssh::Signer>> Identity::Take() {
  // Before the lock, so that an ended mailbox never asks for a passphrase.
  if (finished_) NEVRIK_TRY(finished_());
  uint64_t forgets = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Wait for another caller's unlock; if it failed, try again here.
    unlocked_.wait(lock, [this] { return key_ != nullptr || !unlocking_; });
    if (key_) return key_;
    unlocking_ = true;
    // Taken in the same locked step as unlocking_, so no Forget slips between: with 2 here and one
    // Forget during the unlock, the check below finds 3 and does not cache the key.
    forgets = forgets_;
  }
  Result<Unlocked> unlocked = unlock_ ? unlock_() : Result<Unlocked>(ErrIdentityNoUnlock);
  Result<std::shared_ptr<ssh::Signer>> taken = ErrIdentityKeyMismatch;
  std::function<void()> give_back;  // called outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    unlocking_ = false;
    if (!unlocked.ok()) {
      taken = unlocked.error();
    } else if (!unlocked->key || !std::ranges::equal(unlocked->key->public_key().wire(), pub_.wire())) {
      // taken still holds the mismatch error it began with; what was lent with a null or wrong key
      // is given back all the same.
      give_back = std::move(unlocked->release);
    } else if (forgets != forgets_) {
      // Forgotten while unlocking: this signature may use the key, but it
      // is not kept, and a lent one goes back now.
      taken = std::move(unlocked->key);
      give_back = std::move(unlocked->release);
    } else {
      key_ = std::move(unlocked->key);
      release_ = std::move(unlocked->release);
      taken = key_;
    }
  }
  // Wakes every waiter: they share key_ if it was kept, otherwise one of them sets unlocking_ and
  // tries its own unlock.
  unlocked_.notify_all();
  if (give_back) give_back();
  return taken;
}

Result<std::shared_ptr<ssh::Signer>> Identity::TakeToSign() {
  Result<std::shared_ptr<ssh::Signer>> key = Take();
  if (!key.ok()) return key;
  // The unlock may have waited long for a passphrase, and the mailbox may have ended meanwhile.
  if (finished_) NEVRIK_TRY(finished_());
  return key;
}

Result<protocol::Certificate> Identity::Certify(const protocol::Identity& identity, const ssh::PublicKey& working_key,
                                                uint64_t serial, Time now, Duration lifetime) {
  // Take, not TakeToSign: finished_ is asked before the unlock and not again after it.
  Result<std::shared_ptr<ssh::Signer>> key = Take();
  if (!key.ok()) return key.error();
  return protocol::NewCertificate(identity, **key, working_key, serial, now, lifetime);
}

Result<std::string> Identity::Revocation(const protocol::Address& address) {
  Result<std::shared_ptr<ssh::Signer>> key = Take();
  if (!key.ok()) return key.error();
  return protocol::SignRevocation(**key, address);
}

Result<std::string> Identity::RevokedCertificates(const protocol::RevokedCertificates& statement) {
  Result<std::shared_ptr<ssh::Signer>> key = Take();
  if (!key.ok()) return key.error();
  return protocol::SignRevokedCertificates(**key, statement);
}

Result<std::string> Identity::Message(const crypto::Digest512& line_sha512, const protocol::Address& to) {
  Result<std::shared_ptr<ssh::Signer>> key = TakeToSign();
  if (!key.ok()) return key.error();
  return protocol::Sign(**key, line_sha512, protocol::MessageNamespace(to));
}

Result<protocol::NewPassResult> Identity::Pass(const protocol::Address& address, std::string_view server, Time now) {
  Result<std::shared_ptr<ssh::Signer>> key = TakeToSign();
  if (!key.ok()) return key.error();
  return protocol::NewPass(**key, server, now, address);
}

Result<std::string> Identity::Statement(const protocol::Prekey& prekey) {
  Result<std::shared_ptr<ssh::Signer>> key = TakeToSign();
  if (!key.ok()) return key.error();
  return protocol::Sign(**key, AsBytes(prekey.Statement()), protocol::PrekeyNamespace(prekey.Address));
}

}  // namespace nevrik::client::sign
