// The mailbox's identity: the key whose public half names the mailbox, its
// files (the key file, identity.pub, identity.doc, address), the unlocking
// of its private half (an ssh-agent first, then the key file with a
// passphrase asked through the caller's callback), and the mailbox's
// folders, made once and then required.
//
// The public key is read at Open; the private key is unlocked only when a
// signature first needs it, and forgotten at the end of each lock call
// (Mailbox::forgetIdentity), unless it came from the key file and
// KeepIdentity was given.
//
//   if (As<IdentityLockedError>(err)) ...   the key could not be unlocked
//   Is(err, ErrNoPassphrase())              the callback had no passphrase
#ifndef NEVRIK_CLIENT_IDENTITYKEY_H_
#define NEVRIK_CLIENT_IDENTITYKEY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "client/mailbox.h"
#include "client/sign/identity.h"
#include "ssh/agent.h"
#include "ssh/private_key.h"
#include "ssh/public_key.h"
#include "ssh/signer.h"

namespace nevrik::client {

// The identity's private key could not be had: from no agent, and not from
// the key file.  The command line reports it as "identity_locked".
class IdentityLockedError final : public ErrorValue {
 public:
  // cause, when given, stays reachable through the chain (a callback's
  // ErrNoPassphrase, the agent's silence); its words are in reason.
  IdentityLockedError(std::string file, std::string agent, std::string reason, Error cause = {})
      : File(std::move(file)), Agent(std::move(agent)), Reason(std::move(reason)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override;

  const std::string File;   // the identity key file's path
  const std::string Agent;  // the agent socket; "" none
  const std::string Reason;

 private:
  const Error cause_;
};

// What a passphrase callback returns (or wraps) when it has none to give.
const Error& ErrNoPassphrase();
// An exchange with the agent missed its deadline.
const Error& errAgentNoAnswer();

// The deadline of each exchange with the agent: 120 seconds.
Duration agentWait();
// The time-out of connecting to the agent's socket: 5 seconds.
Duration agentDialTimeout();

// The identity's public key: from the key file, or from identity.pub when
// the key file is missing or has a passphrase and names no public key.
Result<ssh::PublicKey> identityPublicKey(const Mailbox& m);
// One public key line ("type base64 [comment]") from the file at path.
Result<ssh::PublicKey> readPublicKey(const std::string& path);

// A fresh key of type "ssh-ed25519" or "ecdsa-sha2-nistp256".
Result<ssh::PrivateKey> newKey(std::string_view type);
// Makes the identity key (of the mailbox's identity type, ssh-ed25519 when
// unset) without a passphrase, placed so that an existing key file is never
// replaced, then writes identity.pub.
Error newIdentityKey(Mailbox& m);
// Writes identity.pub: the key's line without a comment.
Error writeIdentityPub(const Mailbox& m, const ssh::PublicKey& key);

// The unlock function of the mailbox's signing identity.
Result<sign::Unlocked> unlockIdentity(Mailbox& m);

// Where the identity's private key would come from: "agent" (asked only
// when ask_agent and a socket is set), else by the key file: "none" when
// it cannot be read, "passphrase" when it has one, "file".
std::string identityKey(const Mailbox& m, bool ask_agent);

// Whether the agent at socket holds key.
bool AgentHolds(const std::string& socket, const ssh::PublicKey& key);

// A key the agent lent: its signer, over the connection it keeps open.
struct AgentKeyLent {
  std::shared_ptr<ssh::Signer> signer;
  std::shared_ptr<ssh::AgentConn> conn;
};
Result<AgentKeyLent> agentKey(const std::string& socket, const ssh::PublicKey& key);
// Connects to the agent; "no agent answers at <socket>" when that fails, and
// a refusal (ssh::ErrAgentForeign) when another user's process listens there.
Result<std::shared_ptr<ssh::AgentConn>> dialAgent(const std::string& socket);
// err, or the silent form when the connection missed a deadline.
Error agentFailed(const ssh::AgentConn& conn, const Error& err);
// Hands key to the agent, with lifetime (above zero: whole seconds rounded
// up; zero or less: none).
Error addToAgent(const std::string& socket, const ssh::PrivateKey& key, Duration lifetime);

// The not-ready refusal when folders-made is recorded and a mail folder is
// missing; no error before the folders were made.
Error foldersThere(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_IDENTITYKEY_H_
