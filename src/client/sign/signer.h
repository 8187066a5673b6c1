// What signs for a mailbox: its identity key, or a working key under a
// certificate the identity issued.  Both refuse to sign once the mailbox
// has ended (its own address revoked for good).
#ifndef NEVRIK_CLIENT_SIGN_SIGNER_H_
#define NEVRIK_CLIENT_SIGN_SIGNER_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/hash.h"
#include "protocol/address.h"
#include "protocol/pass.h"
#include "protocol/prekey.h"

namespace nevrik::client::sign {

// Reports the mailbox's end: an error once its own revocation is on
// record, no error before.
using Finished = std::function<Error()>;

class Signer {
 public:
  virtual ~Signer() = default;
  // The armored signature of an envelope line, exactly as passed, under the
  // message namespace of its recipient.
  Result<std::string> Message(std::string_view line, const protocol::Address& to) {
    return Message(crypto::Sha512(AsBytes(line)), to);
  }
  // The same of the line given by its SHA-512, the digest the signature is
  // made over: a sender takes it beside its other work once the line is
  // made, the line's one pass over its bytes.
  virtual Result<std::string> Message(const crypto::Digest512& line_sha512, const protocol::Address& to) = 0;
  // A new pass for address at the server of that name: the Authorization
  // value and its end.
  virtual Result<protocol::NewPassResult> Pass(const protocol::Address& address, std::string_view server, Time now) = 0;
  // The armored signature of the prekey's statement under its mailbox's
  // prekey namespace.
  virtual Result<std::string> Statement(const protocol::Prekey& prekey) = 0;
};

}  // namespace nevrik::client::sign

#endif  // NEVRIK_CLIENT_SIGN_SIGNER_H_
