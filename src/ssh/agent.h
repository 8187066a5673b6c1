// A client of the ssh-agent protocol over a Unix socket: list the agent's
// keys (each with a signer), sign with one of them, add a private key with
// a lifetime.
//
// An AgentConn is one connection.  Its exchanges (a request and its answer)
// are serialised.  Each runs under a deadline that is set before the request
// is written and kept until the whole answer is read.  An exchange that
// misses it marks the connection silent; a failure of the stream itself (a
// missed deadline, a hang-up, a frame over 256 KiB, a failed write) also
// ends the connection's use, since a late or unread answer could otherwise
// be taken for the next one.  A well-framed answer of the wrong kind does not.
//
// Close may come from any thread: it shuts the socket down first, which
// wakes an exchange blocked on it (that exchange fails with ErrAgentClosed),
// and the descriptor itself is closed only once no exchange holds it, so its
// number is never reused under a running exchange.
//
//   auto conn = DialAgent(socket, 5s, 120s);
//   if (!conn.ok()) return conn.error();
//   auto keys = (*conn)->List();
//   ... (*keys)[i].signer->Sign(data) ...
//   (*conn)->Close();
#ifndef NEVRIK_SSH_AGENT_H_
#define NEVRIK_SSH_AGENT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "ssh/public_key.h"
#include "ssh/signature.h"
#include "ssh/signer.h"

namespace nevrik::ssh {

// The agent answered with a failure (SSH_AGENT_FAILURE, or one of the other
// failure answers agents give: 28, 30 and 102).
inline constexpr Sentinel ErrAgentRefused{"ssh: the agent refused the request"};
// An answer of the wrong type, or one whose contents do not parse.
inline constexpr Sentinel ErrAgentMalformed{"ssh: malformed answer from the agent"};
// A message, either way, over the protocol's 256 KiB.
inline constexpr Sentinel ErrAgentTooLarge{"ssh: agent message over 256 KiB"};
// An exchange missed its deadline; the connection is silent from then on.
inline constexpr Sentinel ErrAgentTimeout{"ssh: the agent did not answer in time"};
// The agent closed the connection before its answer was complete.
inline constexpr Sentinel ErrAgentHungUp{"ssh: the agent closed the connection"};
// The connection was closed on this side.
inline constexpr Sentinel ErrAgentClosed{"ssh: the agent connection is closed"};
// The process at the socket runs as another user (neither this process's
// real user nor root): it is sent nothing, since whoever runs it would read
// every key added and every request signed.  Made as a ForeignAgent record.
inline constexpr Sentinel ErrAgentForeign{"ssh: the agent runs as another user"};

// ErrAgentForeign with the socket and the uid the kernel gave for its peer.
class ForeignAgent final : public ErrorValue {
 public:
  ForeignAgent(std::string socket_, uint32_t uid_) : socket(std::move(socket_)), uid(uid_) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {Error(ErrAgentForeign)}; }

  const std::string socket;
  const uint32_t uid;
};

// The largest frame (type and contents) either side sends.
inline constexpr uint32_t kAgentMaxFrame = 256 * 1024;

// A private key to hand to an agent: the public key and its secret, which
// stays where the caller keeps it (wiped storage) and is only borrowed.
struct AgentPrivateKey {
  PublicKey public_key;  // ssh-ed25519 or ecdsa-sha2-nistp256, not a certificate
  ByteSpan secret;       // the 32-byte Ed25519 seed, or the 32-byte big-endian P-256 scalar d
};

struct AgentKey {
  PublicKey key;
  std::string comment;             // as the agent gave it; bytes, not checked text
  std::shared_ptr<Signer> signer;  // signs through this connection
};

class AgentConn : public std::enable_shared_from_this<AgentConn> {
 public:
  // Made by DialAgent; the key keeps the constructor to this module.
  struct Private;
  AgentConn(const Private&, int fd, std::string socket, Duration wait);
  ~AgentConn();
  AgentConn(const AgentConn&) = delete;
  AgentConn& operator=(const AgentConn&) = delete;

  // The socket path dialled.
  const std::string& socket() const { return socket_; }
  // The deadline of each exchange.
  Duration wait() const { return wait_; }
  // Whether an exchange missed its deadline.
  bool silent() const;

  // The agent's keys, in its order.  Key blobs this program does not parse
  // (other types, other certificate forms) are left out, as if the agent
  // did not hold them.
  Result<std::vector<AgentKey>> List();
  // key's signature of data, with flags 0.  Only ssh-ed25519 and
  // ecdsa-sha2-nistp256 keys (and certificates of them) are asked, others
  // fail with ErrUnsupportedKeyType; the answer must be a well-formed
  // signature of the key's own format.
  Result<Signature> Sign(const PublicKey& key, ByteSpan data);
  // Adds key with an empty comment and no confirmation.  A lifetime above
  // zero is sent as whole seconds rounded up, at most 2^32 - 1; zero or
  // less adds the key without one.  ErrBadPrivateKey when the secret is not
  // the public key's, ErrUnsupportedKeyType for other key types; neither
  // sends anything.  The request is wiped once sent.
  Error Add(const AgentPrivateKey& key, Duration lifetime);

  // Shuts the connection down; later exchanges fail with ErrAgentClosed.
  void Close();

 private:
  // Writes the request frame and reads the answer's frame into *answer
  // (its type byte first), under one deadline.  A secret request is wiped
  // once written (or once it cannot be).
  Error Exchange(Buffer* request, bool secret, Buffer* answer);
  // Closes fd_ when closed and idle; mu_ held.
  void ReleaseLocked();

  const std::string socket_;
  const Duration wait_;
  std::mutex exchange_mu_;  // held through each exchange: one at a time
  mutable std::mutex mu_;   // guards the fields below
  int fd_;                  // -1 once closed
  bool closed_ = false;
  bool busy_ = false;       // an exchange is using fd_
  bool silent_ = false;
  Error broken_;            // the stream failure that ended the connection's use
};

// Connects to the agent listening at socket within dial_timeout (a listener
// whose queue stays full until then fails with ETIMEDOUT); each exchange
// then has wait.  Before any byte is sent, the peer's credentials
// (SO_PEERCRED) must name this process's real user or root, else
// ErrAgentForeign with the peer's uid.  Other failures are SystemError
// records (As<SystemError>).
Result<std::shared_ptr<AgentConn>> DialAgent(const std::string& socket, Duration dial_timeout, Duration wait);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_AGENT_H_
