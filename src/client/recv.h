// Receiving: what a received message becomes (a delivery, a refusal), and
// the seen records that tell a replayed ciphertext and a second copy of one
// message apart from a new one.
//
// Seen records are written together, in one update, for every message
// landed in inbox/ or held/ or dropped as blocked; refused and duplicate
// messages get none:
//
//   seen         <id>                        "<sent_at unix> <from> <msg_id>"
//   seen-sender  "<from> <msg_id>"           <id>
//   seen-time    <8-byte BE sent_at><id>     ""   (a sent_at before 1970 is 0)
//
// seen-time orders the records by send time, so that pruneSeen walks only
// the ones it drops.
#ifndef NEVRIK_CLIENT_RECV_H_
#define NEVRIK_CLIENT_RECV_H_

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/address.h"
#include "protocol/envelope.h"
#include "protocol/signed.h"

namespace nevrik::client {

class Mailbox;
class Store;

// One message landed, or read back from inbox/ (then only ID, Envelope and
// Line are set).
struct Delivery {
  std::string ID;  // the lowercase hex SHA-256 of its ciphertext
  protocol::Envelope Envelope;
  std::string Line;       // the kept line: exactly the bytes of its file
  std::string Plaintext;  // the signed envelope line as carried
  std::string Signature;  // the armored signature as carried
  protocol::Findings findings;
  std::string owed;  // the key of its owed-callback record; "" none
};

// One refused message.
struct Refusal {
  std::string ID;  // the lowercase hex SHA-256 of its ciphertext
  std::string Code;
  std::string Reason;  // this client's words; nothing of the message is quoted
  protocol::Findings Findings;
};

// The codes the receiving side gives itself; the examination's codes are
// the envelope errors' own.
inline constexpr std::string_view kDecryptError = "decrypt_error";
inline constexpr std::string_view kSenderRevoked = "sender_revoked";
inline constexpr std::string_view kCertificateRevoked = "certificate_revoked";
inline constexpr std::string_view kAlreadyReceived = "message_already_received";
inline constexpr std::string_view kIDMismatch = "id_mismatch";

// The lowercase hex SHA-256 of a ciphertext: the id it is kept under.
std::string messageID(ByteSpan ciphertext);

// The three seen records of a message of this id, inside the caller's
// update.  The first error is returned.
Error recordSeen(Store& s, std::string_view id, const protocol::Envelope& envelope);
// Whether a seen record exists for the id / for that sender's msg_id.
Result<bool> seenHash(Mailbox& m, std::string_view id);
Result<bool> seenMsgID(Mailbox& m, const protocol::Address& from, std::string_view msg_id);

// How long seen records are kept after their message's sent_at.
inline constexpr int64_t kSeenKeep = 14 * 86400 + 3600;
// Drops, in one update, every seen record whose sent_at is before now less
// kSeenKeep (the cut-off second itself is kept).
Error pruneSeen(Mailbox& m, Time now);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_RECV_H_
