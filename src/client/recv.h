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

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "age/stream.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/partial.h"
#include "base/error.h"
#include "base/result.h"
#include "client/files.h"
#include "client/known.h"
#include "protocol/address.h"
#include "protocol/api.h"
#include "protocol/envelope.h"
#include "protocol/prekey.h"
#include "protocol/signed.h"
#include "protocol/signer.h"

namespace nevrik::client {

class Mailbox;
class Store;
struct senders;

// One message landed, or read back from inbox/ (then only ID, Envelope and
// Line are set).
struct Delivery {
  std::string ID;  // the lowercase hex SHA-256 of its ciphertext
  protocol::Envelope Envelope;
  std::string Line;  // the kept line: exactly the bytes of its file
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

// ---- Judging a received message. ----

// A failure that concerns another mailbox (whether a sender is revoked
// could not be asked); no renewal of this mailbox's prekey mends it.  Its
// text is err's; it unwraps to err.
class AboutOther final : public ErrorValue {
 public:
  explicit AboutOther(Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.message(); }
  std::vector<Error> Causes() const override { return {Err}; }
  const Error Err;
};
Error aboutOther(Error err);

// What the kept revocations say of a message's signer and its address.
struct Against {
  bool revoked = false;      // the address's revocation verifies
  bool certRevoked = false;  // the signer's certificate is revoked
};
Result<Against> keptAgainst(Mailbox& m, const protocol::Signer& signer, const protocol::Address& address);

// The refusal of a message with a code and this client's words.  When the
// carried identity signed it and its address, or the signing certificate,
// is revoked, the findings keep only the time and the claimed identity: a
// signature by a revoked key proves nothing.
Result<Refusal> refusalOf(Mailbox& m, std::string_view code, std::string_view words, protocol::Findings findings);

// The mailbox's prekeys as the judge uses them; the receive pass binds
// them to the kept key files.
struct Decryption {
  // Loads the identities; a failure is this mailbox's own.
  std::function<Error()> load;
  // The whole plaintext, or why the ciphertext does not decrypt; watch
  // may be told of its prefix as it opens (age::OpenedWatch).
  std::function<Result<RawBuffer>(ByteSpan ciphertext, const age::OpenedWatch& watch)> open;
  // The same of a ciphertext still arriving into its storage
  // (age::Arriving), with the same result once all of it is in; run on a
  // thread of its own after load.  Empty: a download is decrypted once it
  // is whole.
  std::function<Result<RawBuffer>(ByteSpan ciphertext, const age::OpenedWatch& watch, const age::Arriving& arriving)>
      openArriving;
  // Whether a failure of open is a header with no, or several, stanzas of
  // the prekey's type.
  std::function<bool(const Error&)> noStanza;
  std::function<bool(const Error&)> manyStanzas;
};

// Seen records the drain has landed messages for but not yet committed
// (its page's one update comes after the page's files): the judge counts
// them as kept, so that a replay or a second copy within one page is told
// apart as it would be across pages.
struct Unrecorded {
  std::set<std::string, std::less<>> ids;      // seen: message ids
  std::set<std::string, std::less<>> senders;  // seen-sender: "<from> <msg_id>"
};

// What the judge needs beside the state: decryption, and the pin of a
// sender's identity (its peer record, pinned on first contact), which runs
// inside an update.
struct Judging {
  Decryption decrypt;
  std::function<Error(Mailbox& m, const protocol::Identity& sender)> pin;
  std::set<protocol::Address>* lookups = nullptr;  // the senders whose revocations were asked this pass
  const Unrecorded* unrecorded = nullptr;          // the drain's page, while it runs
  // Called once the judgement can no longer refuse, so keeps no
  // ciphertext, and before the delivery's copies of the body are made: the
  // drain frees its download there, so that they take its storage.
  std::function<void()> judged;
  // The folder a large message from this sender would land in, for its
  // kept file to be written there ahead of the judgement; "" for none.
  std::function<std::string(const protocol::Address& from)> keptDir;
};

// Exactly one of delivery, duplicate and refusal, with what the
// examination found.
struct Judged {
  std::optional<Delivery> delivery;
  bool duplicate = false;
  std::optional<Refusal> refusal;
  protocol::Findings findings;
  // With a delivery, its kept file written ahead into keptDir's folder:
  // exactly the delivery's line, flushed, not yet named; empty: none.
  Ahead kept;
};

// A large download decrypted as it came (recv.cc).
class earlyOpen;

// The judgement of a fetched ciphertext whose SHA-256 hex is id, inside
// the receive pass's write lock.  An error is this mailbox's fault (its
// keys, its state, a revocation it could not ask about) and leaves the
// message on the server.  With early, whose decryption read these very
// bytes as they came, its plaintext stands in for a decryption here.
Result<Judged> judge(Mailbox& m, const Context& ctx, ByteSpan ciphertext, std::string_view id, const Judging& with,
                     earlyOpen* early = nullptr);

// ---- The drain: list, fetch, judge, land, record, acknowledge. ----

// What one pass did.
struct Received {
  std::vector<Delivery> Delivered;  // landed in inbox/, in the order received
  std::vector<Delivery> Held;       // landed in held/
  std::vector<std::string> Blocked;     // from blocked senders: seen and acknowledged, no file
  std::vector<std::string> Duplicates;  // a sender's msg_id seen before: acknowledged, nothing written
  std::vector<Refusal> Refused;         // kept in refused/
  bool More = false;                    // the drain stopped before the list's end
  Duration Paced{0};                    // the server's delay before the next fetch
  uint64_t PollAfter = 0;               // the list's Retry-After, at most 86400
  Time listedAt{};                      // the first page's answer; zero when none came
  bool owing = false;                   // inbox deliveries get an owed record

  std::optional<protocol::Prekey> Renewed;  // the prekey this pass renewed to
  Error RenewErr;                           // the failure of a due renewal
  Error ACLErr;                             // the failure of the access-list sync or check
  bool ACLReplaced = false;                 // the server held a list this mailbox did not send
  std::optional<client::NotMade> NotMade;   // a statement served in this name that it did not make
  // The longest wait before the next pass that keeps the published prekey
  // from lapsing; zero when its lifetime is not known.
  Duration receiveWithin{0};

  // The pause before the next pass after an early stop: the larger of
  // Paced and PollAfter, 60 seconds when neither is positive.
  Duration Again() const;
};

// The cancel cause of the drain's time bound: it wraps the deadline.
const Error& errDrainTime();

// The server paced fetching: its text and causes are err's.
class PacedError final : public ErrorValue {
 public:
  PacedError(Duration wait, Error err) : Wait(wait), Err(std::move(err)) {}
  std::string Message() const override { return Err.message(); }
  std::vector<Error> Causes() const override { return {Err}; }
  const Duration Wait;
  const Error Err;
};

// A drain failure that a renewal would mend, whose renewal failed in a way
// a wait may mend: a later recv tries again.  It unwraps to err.
class RenewalOwed final : public ErrorValue {
 public:
  explicit RenewalOwed(Error err) : Err(std::move(err)) {}
  std::string Message() const override {
    return Err.message() + "; the renewal that mends this failed in a way a wait may mend, and a later recv tries again";
  }
  std::vector<Error> Causes() const override { return {Err}; }
  const Error Err;
};

// Whether a renewal of the prekey mends err: never for a failure about
// another mailbox; for a refusal marked as mended by renewal, or the
// server's mailbox_not_found.
bool renewalMends(const Error& err);
// renewalMends, or the published prekey is under a certificate the own
// kept revocation covers; never for the mailbox's own revocation.
bool mendable(Mailbox& m, const Error& err);

// The list tag: an optional "W/", a quoted run of at most 128 of "!" and
// "#" to "~".
bool wellFormedTag(std::string_view tag);
// Weak comparison: both well formed, equal without their "W/".
bool sameTag(std::string_view a, std::string_view b);
// The If-None-Match of the first list request: box/etag when well formed.
Result<std::optional<std::string>> ifNoneMatch(Mailbox& m);
// Inside the caller's update: box/etag = tag for an empty, well-formed
// listing; deleted otherwise.
Error keepETag(Store& s, const protocol::MessageList& list, std::string_view tag);

// What the drain needs beside the mailbox: the judge's steps, and the owed
// record of an inbox delivery (its key), written in the update of the
// delivery's seen records when the pass is owing (unset: owe).
struct Receiving {
  Judging judging;
  std::function<Result<std::string>(Store& s, std::string_view id)> owe;
  // The sender lists the pass read for its access-list sync, which its
  // drain lands by; null: drainPages reads them itself.
  const Result<senders>* from = nullptr;
};

// drainPages; a stop by the drain's time bound (its context's cause
// errDrainTime) sets More and is no error.
Error drain(Mailbox& m, const Context& ctx, Receiving& with, Received* out);
// The pages of the list, within 100 pages, 1000 messages and 64 MiB.
Error drainPages(Mailbox& m, const Context& ctx, Receiving& with, Received* out);
// What one list page has landed and owes: the seen records of its
// landings, committed together, and its acknowledgements (recv.cc).
struct drainPage;
// One listed message: fetched unless its id was seen, judged, landed or
// refused; its seen records and acknowledgement go to the page, which
// commits and sends them once every message of it is landed.  Returns the
// bytes fetched.
Partial<uint64_t> receiveOne(Mailbox& m, const Context& ctx, Receiving& with, const senders& from,
                             const protocol::MessageInfo& listed, drainPage& page, Received* out);

// ---- The pass. ----

// Every prekey the state records, not marked going, still has its key
// file; otherwise the refusal that names each one missing.  Checked before
// any server call, so that no message sealed to a lost key is fetched and
// lost.
Error prekeyKept(Mailbox& m);

// The steps a pass judges with: the prekeys' identities, read once a pass
// from the kept key files, and the sender's pin.
Receiving receiving(Mailbox& m);

// One receive pass inside the caller's write lock: renewal when due, the
// access list brought in step, the drain within its limits and time bound,
// then the retired prekeys, the partial downloads and the prune.  The
// Received comes back whenever the pass got past its first checks (the
// keys-mismatch refusal and prekeyKept), also beside an error; failures of
// the renewal and of the access list travel in it, except the mailbox's
// own revocation, which is the pass's error.
Partial<std::optional<Received>> receive(Mailbox& m, const Context& ctx, bool owing);
// receive with the judge's steps given.
Partial<std::optional<Received>> receiveWith(Mailbox& m, const Context& ctx, bool owing, Receiving& with);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_RECV_H_
