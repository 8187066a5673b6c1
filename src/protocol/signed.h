// The examination of a received message.  The sealed plaintext is the
// envelope line, its armored signature and padding; Examine splits it,
// checks the carried identity, the sender, the signature under this
// mailbox's message namespace and the envelope with the clock, and answers
// a Signed message or an EnvelopeError, with what it learned in Findings.
#ifndef NEVRIK_PROTOCOL_SIGNED_H_
#define NEVRIK_PROTOCOL_SIGNED_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "protocol/address.h"
#include "protocol/envelope.h"
#include "protocol/identity.h"
#include "protocol/signer.h"

namespace nevrik::protocol {

// What an examination established, whether or not the message passed.
struct Findings {
  Time At{};                                  // the examination's time
  std::optional<protocol::Address> Identity;  // of the carried identity document
  bool Signed = false;                        // at At, or at its certificate's start
  uint64_t Rank = 0;                          // the signer's
  std::optional<Time> Began;                  // the working certificate's validity
  std::optional<Time> Ends;
  std::optional<Time> SentAt;  // from the signed line, when well formed
  std::string MsgID;           // likewise; empty otherwise
};

// A message that passed.  Line and Signature view the plaintext Examine
// was given: they are valid only while the caller keeps it, and copy
// nothing of a message that may be 16 MiB.
struct Signed {
  protocol::Envelope Envelope;
  std::string_view Line;       // as received, LF included
  std::string_view Signature;  // the armor as received
  protocol::Identity Sender;
  protocol::Signer Signer;
};

// The examination at now for the mailbox own.  *findings is filled in
// every case; a refusal is an EnvelopeError.
Result<Signed> Examine(ByteSpan plaintext, Time now, const Address& own, Findings* findings);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_SIGNED_H_
