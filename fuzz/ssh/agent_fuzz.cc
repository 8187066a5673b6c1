// The input is what an agent says on a connection, all of it at once: the
// client lists keys and asks for signatures (the first byte picks the
// order) until the stream fails.  Nothing may crash or hang, a signature
// taken must be of the asking key's format, and a stream failure must end
// the connection's use.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/syserror.h"
#include "ssh/agent.h"
#include "ssh/agent_internal.h"
#include "ssh/signer.h"

using namespace nevrik;
using namespace nevrik::ssh;

namespace {

// Keys the client may ask about without having listed them.
const std::vector<PublicKey>& FixedKeys() {
  static const std::vector<PublicKey> keys = [] {
    const Buffer seed(32, 7);
    Buffer scalar(32, 0);
    scalar[31] = 3;
    return std::vector<PublicKey>{NewEd25519Signer(seed).value()->public_key(),
                                  NewEcdsaP256Signer(scalar).value()->public_key()};
  }();
  return keys;
}

bool StreamFailure(const Error& e) {
  return Is(e, ErrAgentHungUp) || Is(e, ErrAgentTooLarge) || Is(e, ErrAgentTimeout) || As<SystemError>(e) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 200 * 1024) return 0;
  const uint8_t script = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  for (size_t at = 1; at < size;) {
    ssize_t n = write(sv[1], data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);  // the agent says no more; it still reads requests

  auto conn = AgentConnOver(sv[0], "fuzz.sock", std::chrono::seconds(5));
  std::vector<AgentKey> listed;
  for (int i = 0; i < 32; ++i) {
    Error e;
    if ((script >> (i % 8)) & 1) {
      auto keys = conn->List();
      if (keys.ok()) {
        for (const AgentKey& k : *keys)
          if (!k.signer || !(k.signer->public_key() == k.key)) std::abort();
        listed = std::move(*keys);
      }
      e = keys.ok() ? Error() : keys.error();
    } else {
      const PublicKey& key = !listed.empty() && (i & 2) ? listed[static_cast<size_t>(i) % listed.size()].key
                                                         : FixedKeys()[static_cast<size_t>(i) % 2];
      auto sig = conn->Sign(key, AsBytes("data"));
      if (sig.ok() && sig->format != (key.is_certificate() ? key.certificate()->key() : key).type()) std::abort();
      e = sig.ok() ? Error() : sig.error();
    }
    if (!e.ok() && StreamFailure(e)) {
      // Once the stream failed, nothing more goes over it.
      if (conn->List().ok()) std::abort();
      break;
    }
  }
  conn->Close();
  close(sv[1]);
  return 0;
}
