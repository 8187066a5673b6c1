// Passes: a short-lived signed statement that a request acts for one
// mailbox at one server, carried in the Authorization header as
//
//   nevrik-pass address="n_...", not_after="2025-01-01T00:10:00Z", signature="<base64 of the armor>"
//
// The server verifies a pass; the client only reads its own kept pass back.
#ifndef NEVRIK_PROTOCOL_PASS_H_
#define NEVRIK_PROTOCOL_PASS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/address.h"
#include "protocol/servername.h"  // ErrBadPass

namespace nevrik::ssh {
class Signer;
}

namespace nevrik::protocol {

inline constexpr std::string_view kPassScheme = "nevrik-pass";
// The longest Authorization value: one whose armored signature has the
// largest size read (947 bytes, 1264 characters of base64).
inline constexpr size_t kMaxPassSize = 1400;
// How long a pass is good for after it is made.
inline constexpr Duration kPassLifetime = std::chrono::seconds(600);

// The four LF-ended lines a pass signs.
std::string PassStatement(const Address& address, std::string_view server, Time not_after);

class Pass {
 public:
  Pass(const Address& address, Time not_after, std::string signature)
      : address_(address), not_after_(UnixSeconds(not_after)), signature_(std::move(signature)) {}
  // not_after in Unix seconds: any time stamp, also those past what Time holds.
  Pass(const Address& address, int64_t not_after, std::string signature)
      : address_(address), not_after_(not_after), signature_(std::move(signature)) {}

  const Address& address() const { return address_; }
  Time not_after() const;
  int64_t not_after_unix() const { return not_after_; }
  // The armored signature as carried.
  const std::string& signature() const { return signature_; }

  // The Authorization value, its ECDSA signature rewritten to low S.
  std::string Authorization() const;

 private:
  Address address_;
  int64_t not_after_;
  std::string signature_;
};

struct NewPassResult {
  std::string authorization;
  Time not_after;
};
// Signs a pass for server that ends 600 seconds after now's whole second.
Result<NewPassResult> NewPass(ssh::Signer& signer, std::string_view server, Time now, const Address& address);

// Reads an Authorization value without verifying its signature; every
// failure is ErrBadPass with words.
Result<Pass> ParsePass(std::string_view authorization);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_PASS_H_
