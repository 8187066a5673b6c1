// The agent client's pieces below the connection: message numbers, the
// answer parsers and the lifetime rule, for the tests and the fuzz target.
#ifndef NEVRIK_SSH_AGENT_INTERNAL_H_
#define NEVRIK_SSH_AGENT_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "ssh/agent.h"

namespace nevrik::ssh {

struct AgentConn::Private {
  explicit Private() = default;
};

namespace agent {

inline constexpr uint8_t kFailure = 5;
inline constexpr uint8_t kSuccess = 6;
inline constexpr uint8_t kRequestIdentities = 11;
inline constexpr uint8_t kIdentitiesAnswer = 12;
inline constexpr uint8_t kSignRequest = 13;
inline constexpr uint8_t kSignResponse = 14;
inline constexpr uint8_t kAddIdentity = 17;
inline constexpr uint8_t kAddIdConstrained = 25;
inline constexpr uint8_t kConstrainLifetime = 1;

// Whether an answer type means failure: SSH_AGENT_FAILURE, the extension
// failure, and the failure numbers of older and other agents.
inline bool IsFailure(uint8_t type) { return type == 5 || type == 28 || type == 30 || type == 102; }

// The seconds sent for a lifetime: 0 for none (zero or less); else rounded
// up to whole seconds, from 1 to 2^32 - 1.
uint32_t LifetimeSeconds(Duration lifetime);

// The answers, each a whole frame body (type byte first).  A failure type
// gives ErrAgentRefused; any other unexpected type or malformed contents,
// ErrAgentMalformed.  Listed keys come without signers.
Result<std::vector<AgentKey>> ParseIdentitiesAnswer(ByteSpan body);
Result<Signature> ParseSignResponse(ByteSpan body, const PublicKey& key);
Error ParseAddAnswer(ByteSpan body);

}  // namespace agent

// A connection over an already connected stream socket, which it owns
// (made non-blocking here); socket names it in errors.
std::shared_ptr<AgentConn> AgentConnOver(int fd, std::string socket, Duration wait);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_AGENT_INTERNAL_H_
