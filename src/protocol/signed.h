// The examination of a received message.  The sealed plaintext is the
// envelope line, its armored signature and padding; Examine splits it,
// checks the carried identity, the sender, the signature under this
// mailbox's message namespace and the envelope with the clock, and answers
// a Signed message or an EnvelopeError, with what it learned in Findings.
#ifndef NEVRIK_PROTOCOL_SIGNED_H_
#define NEVRIK_PROTOCOL_SIGNED_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "age/stream.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "crypto/hash.h"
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
  protocol::Envelope Envelope;  // its Body empty when Examine left it (BodyIn::kPlace)
  std::string_view Line;        // as received, LF included
  std::string_view Signature;   // the armor as received
  std::string_view Body;        // the envelope's body as the line holds it
  protocol::Identity Sender;
  protocol::Signer Signer;
};

// The SHA-512 of a plaintext's envelope line (through its first LF), the
// message its signature is checked over, taken on a thread of its own
// while the plaintext is still being opened: a line of 16 MiB costs its
// hash beside the decryption and the examination, not after them.
//
//   LineDigest digest;
//   Result<RawBuffer> plain = age::DecryptRaw(ids, file, digest.Watch());
//   Result<Signed> s = Examine(*plain, now, own, &findings, &digest);
//
// The thread reads only the prefix a watch was told of, which is never
// written again; an empty span stops it before the output is wiped, and
// the destructor stops and joins it.  What it hashed serves only a line
// that is the same bytes at the same place; any other is hashed where it
// is asked for.  One plaintext per LineDigest.
class LineDigest {
 public:
  LineDigest();
  LineDigest(const LineDigest&) = delete;
  LineDigest& operator=(const LineDigest&) = delete;
  ~LineDigest();

  // A watch for age::DecryptRaw that feeds this digest; it must not
  // outlive it.
  age::OpenedWatch Watch();
  // The opened prefix, the same storage each time and growing; empty:
  // stop reading, the storage is about to change.
  void Opened(ByteSpan prefix);
  // The SHA-512 of line, which lies in the plaintext: from the thread
  // when it hashed exactly these bytes, else taken here.  Kept, so that a
  // second ask takes no second hash.
  crypto::Digest512 Of(ByteSpan line);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Where a passing examination puts the body: copied into the envelope,
// or left in place, Signed::Body alone, for a caller that copies it only
// when the message lands (so that a body of 16 MiB is not copied for a
// message refused after the examination, or a duplicate).
enum class BodyIn { kEnvelope, kPlace };

// Told of the envelope the examination opened (its body as the line holds
// it, in place) before the signature over the line is checked: for work
// begun beside that check, which the caller throws away unless the
// examination passes.
using EnvelopeRead = std::function<void(const Envelope& envelope, std::string_view body)>;

// The examination at now for the mailbox own.  *findings is filled in
// every case; a refusal is an EnvelopeError.  With digest, the line's
// SHA-512 comes from it; with read, it is told of the envelope as soon as
// the envelope opens, though a refusal for the signature still comes first.
Result<Signed> Examine(ByteSpan plaintext, Time now, const Address& own, Findings* findings,
                       LineDigest* digest = nullptr, BodyIn body = BodyIn::kEnvelope, const EnvelopeRead& read = {});

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_SIGNED_H_
