// The envelope: one line of compact JSON that names sender, recipient, send
// time, message id and body,
//
//   {"v":1,"from":"n_...","to":"n_...","sent_at":"2025-01-01T00:00:00Z",
//    "msg_id":"<uuid>","identity":"<base64>","body":...,"subject":"...",
//    "in_reply_to":"...","supersedes":"..."}
//
// members in that order, the last four left out when empty, then LF.  It
// is signed under "nevrik-msg-v1:" and the recipient's address.
#ifndef NEVRIK_PROTOCOL_ENVELOPE_H_
#define NEVRIK_PROTOCOL_ENVELOPE_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/address.h"

namespace nevrik::protocol {

// The refusal codes of a received message.
inline constexpr std::string_view kMalformedMessage = "malformed_message";
inline constexpr std::string_view kInvalidEnvelope = "invalid_envelope";
inline constexpr std::string_view kInvalidIdentity = "invalid_identity";
inline constexpr std::string_view kSenderMismatch = "sender_mismatch";
inline constexpr std::string_view kRecipientMismatch = "recipient_mismatch";
inline constexpr std::string_view kUnsupportedKeyType = "unsupported_key_type";
inline constexpr std::string_view kInvalidSignature = "invalid_signature";
inline constexpr std::string_view kMessageExpired = "message_expired";
inline constexpr std::string_view kMessageNotYetValid = "message_not_yet_valid";

// How far a send time may lie from the reader's clock (both bounds pass).
inline constexpr int kMaxMessageAgeDays = 7;
inline constexpr int kMaxMessageAheadMinutes = 60;
// The deepest a JSON body may nest, so that the envelope stays within the
// reader's 32.
inline constexpr int kMaxBodyDepth = 31;

inline constexpr Sentinel ErrBodyNotUTF8{
    "the body is not UTF-8 text: JSON carries text only, and would replace the bad bytes"};
inline constexpr Sentinel ErrBodyNotJSON{"the body is not a JSON value its reader takes (PROTOCOL.md §3.3)"};
inline constexpr Sentinel ErrNoBody{"an envelope needs a body"};
inline constexpr Sentinel ErrNoSenderIdentity{"an envelope to sign carries its sender's identity document"};

// A refusal of a received envelope: a code and the words; its text is the words.
class EnvelopeError final : public ErrorValue {
 public:
  EnvelopeError(std::string_view code, std::string why) : code_(code), why_(std::move(why)) {}
  const std::string& Code() const { return code_; }
  const std::string& Why() const { return why_; }
  std::string Message() const override { return why_; }

 private:
  std::string code_;
  std::string why_;
};

struct Envelope {
  Address From;
  Address To;
  Time SentAt{};
  std::string MsgID;
  std::string Body;  // one compact JSON value
  std::string Subject;
  std::string InReplyTo;
  std::string Supersedes;
  std::string Identity;  // the sender's identity document; may be empty

  // The compact object, without LF; ErrNoBody without a body.
  Result<std::string> Marshal() const;
  // The same appended to *out (nothing appended on failure), for a caller
  // that writes the object inside a larger text.
  Error MarshalTo(std::string* out) const;
  // Marshal and LF; ErrNoSenderIdentity without an identity document.
  Result<std::string> Line() const;
};

// An envelope whose body is text as a JSON string; text must be UTF-8.
Result<Envelope> NewEnvelope(std::string_view text, Time now, const Address& from, const Address& to);
// An envelope whose body is one JSON value (not necessarily an object),
// compacted.
Result<Envelope> NewJSONEnvelope(std::string_view body, Time now, const Address& from, const Address& to);

// A random version-4 UUID in lower case.
Result<std::string> NewMsgID();
// Any 8-4-4-4-12 lower-case hexadecimal text.
bool IsMsgID(std::string_view text);

// Reads an envelope line (its LF optional) expected from `from` to `to`,
// without the clock.  Failures are EnvelopeErrors.
Result<Envelope> OpenEnvelopeRecord(std::string_view line, const Address& from, const Address& to);
// The same, for the writer of the line, who holds its body: when the line
// opens and *body is byte for byte the body it carries, *body is moved into
// the envelope (and left empty) in place of a copy out of the line;
// otherwise it is left as it is.  The line is read and judged all the same.
Result<Envelope> OpenEnvelopeRecord(std::string_view line, const Address& from, const Address& to,
                                    std::string* body);
// The same for a line kept after it was judged, whose sender is its own
// "from"; the line is read once.
Result<Envelope> OpenKeptEnvelope(std::string_view line, const Address& to);
// The same, then the send time against now.
Result<Envelope> OpenEnvelope(std::string_view line, Time now, const Address& from, const Address& to);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_ENVELOPE_H_
