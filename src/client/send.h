// Sending: the outbox, sealing, posting, the sent records and the flush.
//
// A send writes the message's unsigned envelope line into the outbox
// before it calls any server, so that nothing asked for is lost once the
// call has begun.  Every post of an entry seals it afresh: dated at the
// post, signed by the mailbox's current signer, padded and encrypted to the
// recipient's current prekey.  The durable order of one post is
//
//   outbox/<to>.<msg_id>.P written -> ciphertext posted
//     -> sent/<to>.<msg_id>.json written -> outbox entry removed
//
// so an interruption leaves nothing posted and no entry, the entry, the
// entry and its sent record, or the record; a later flush posts an entry
// again with the same msg_id, and its reader drops the second copy.  An
// entry that can never be delivered moves to outbox/failed/.
//
// An entry is named throughout by its path without the ".P" suffix.
#ifndef NEVRIK_CLIENT_SEND_H_
#define NEVRIK_CLIENT_SEND_H_

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/context.h"
#include "client/files.h"
#include "client/mailbox.h"
#include "client/revocation.h"
#include "client/sign/signer.h"
#include "crypto/hash.h"
#include "protocol/address.h"
#include "protocol/api.h"
#include "protocol/certificate.h"
#include "protocol/envelope.h"
#include "protocol/prekey.h"
#include "protocol/signer.h"

namespace nevrik::client {

// The optional envelope fields of a send; empty when absent.
struct Fields {
  std::string Subject;
  std::string InReplyTo;
  std::string Supersedes;

  // A UTF-8 subject and msg_ids in the reply fields, else a refusal.
  Error check() const;
};

// One posted message.
struct Sent {
  protocol::Address To;
  std::string MsgID;
  protocol::Receipt Receipt;
  Error ACLErr;  // the failed access-list sync before the post, or none
};

// An outbox entry waits at most this long.
inline constexpr int64_t kOutboxDays = 7;

// The entry of a message: outbox/<to>.<msg_id>, without ".P".
std::string entryOf(const Mailbox& m, const protocol::Address& to, std::string_view msg_id);
// Whether a file name of outbox/ is an entry's: an address text, ".", a
// msg_id and ".P".
bool isEntryName(std::string_view file_name);
// Writes the entry's file with the envelope line; ahead, when it holds a
// file, is an Ahead of outbox/ that holds line and nothing else, and the
// write finishes it.
Error writeEntry(const std::string& entry, std::string_view line, Ahead ahead = {});
// The entry file's bytes, bounded by the line that seals within the
// largest ciphertext.  Unless the state's permission checks are relaxed,
// the file read must be a regular file of the user, not writable by group
// or others (a FileRefused otherwise): whatever it holds is signed.
Result<std::string> readEntry(const Mailbox& m, const std::string& entry);

// The entry's sent_at, when the file reads and the member is a time.
std::optional<Time> sentAt(const Mailbox& m, const std::string& entry);
// Whether the entry has a sent_at older than now minus 7 days; the same of
// an entry's line already read (readEntry).
bool expired(const Mailbox& m, const std::string& entry);
bool lineExpired(const Mailbox& m, std::string_view line);

// A sent record's first bytes, written ahead of its receipt
// (writeSentAhead).
struct sentAhead {
  Ahead file;
  std::string head;  // the record's bytes before the body
};
// Writes sent/<to>.<msg_id>.json for the posted envelope (sealEnvelope's,
// from this mailbox to the entry's address) and its receipt; the Sent comes
// back beside the write's error.  Taken by value: its identity is cleared
// for the record, not copied around.  ahead, when it holds a file, is
// writeSentAhead's of this same posted envelope: the record is finished
// from it.
Partial<std::optional<Sent>> recordSent(const Mailbox& m, const std::string& entry, protocol::Envelope posted,
                                        const protocol::Receipt& receipt, sentAhead ahead = {});
// The sent record's head and body for the posted envelope written ahead
// (files.h's Ahead) into dir, sent/, while the post goes out, so that
// recordSent has only the receipt's tail to write and a flush that finds
// the rest on its way; nothing is ahead (no file) for a body that the
// record escapes.  body is the posted body's bytes, wherever they lie (its
// Body is not read); they must stay there until it returns.  It reads
// those and posted and touches nothing of the mailbox, so it runs on a
// thread beside the post.
Result<sentAhead> writeSentAhead(const std::string& dir, const protocol::Envelope& posted, std::string_view body);
// The sent record's bytes: the envelope without its identity, the receipt,
// every unseen character escaped.
Result<std::string> sentRecord(const protocol::Envelope& posted, const protocol::Receipt& receipt);

// Renames the entry into outbox/failed/ (made when missing) and flushes
// both folders; an entry already gone is no error.
Error moveToFailed(const Mailbox& m, const std::string& entry);
// moveToFailed, and err with words that say so; when the move fails, err
// joined with its error (the entry stays).
Error undelivered(const Mailbox& m, const std::string& entry, const Error& err);

// Whether the receipt names exactly these bytes and its times are times;
// else a refusal.
Error checkReceipt(const protocol::Receipt& receipt, ByteSpan ciphertext);
// The same given the ciphertext's SHA-256.
Error checkReceipt(const protocol::Receipt& receipt, const crypto::Digest256& ciphertextSha256);

// What the certificate a working key signs under must meet before a
// message is signed now: not revoked by this mailbox (revokedThrough), not
// held by someone else (notMadeSerial: the certificate serial of a kept
// not-made record that names an own certificate), more than 7 days left,
// begun at least an hour ago.  The first failure, as a refusal.
Error certificateRefusal(const protocol::Certificate& cert, std::optional<uint64_t> revokedThrough,
                         std::optional<uint64_t> notMadeSerial, Time now);

// from, to, sent_at, msg_id, body, subject, in_reply_to, supersedes and
// the identity all equal.
bool sameEnvelope(const protocol::Envelope& a, const protocol::Envelope& b);

// One sealing of an entry.
struct sealed {
  protocol::SendQuery query;
  RawBuffer ciphertext;
  protocol::Envelope posted;  // dated for this post, with identity: what was signed
};

// The envelope of an entry dated now, signed by signer for `to`, padded and
// encrypted to the prekey's age recipient; statement is the recipient's
// prekey statement.  Refuses an entry written more than 7 days before now.
// checked, when not empty, is envelope.Line() as the caller made it and
// read it back as envelope, undated since: sealed as it is when the date
// is unchanged, signed over checkedSum when that holds checked's SHA-512.
Result<sealed> sealEnvelope(const Mailbox& m, protocol::Envelope envelope, sign::Signer& signer,
                            std::string_view recipient, ByteSpan statement, std::string_view checked = {},
                            const std::shared_future<crypto::Digest512>& checkedSum = {});

// A recipient's checked prekey: the statement, its signer, and the
// statement's bytes as served (hashed for the post's query).
struct resolvedPrekey {
  protocol::Prekey prekey;
  protocol::Signer signer;
  std::string statement;
};

// The recipient's record read from its server and checked: a kept or
// served revocation is its RevokedError, a failure to read the record a
// LookupError, and an identity, prekey or key type this mailbox cannot
// send to a refusal.  Read anew for every sealing.
Result<resolvedPrekey> resolve(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& to);

// The entry a send just wrote, as it holds it: the line and the envelope
// that line read back as before it was written.  Its post takes these
// rather than reading the file back and parsing it again.  The envelope is
// taken by the first sealing; a second one parses the line.  sum is the
// line's SHA-512, taken on a thread of its own from the moment the line
// was made (beside its read-back, the entry's write and flush and the
// recipient's lookup), so that signing it finds the digest ready.
struct heldEntry {
  std::string_view line;
  std::optional<protocol::Envelope> envelope;
  std::shared_future<crypto::Digest512> sum;
  // A large line's sent record, begun from the body where the line holds
  // it once the entry is durable; the first post takes it in place of one
  // begun beside itself.
  std::future<Result<sentAhead>> record;
};

// One sealing of an entry: the entry must be this mailbox's own envelope
// to `to`; the current signer's certificate must pass certificateRefusal;
// the recipient is resolved; then sealEnvelope.  line is the entry's file
// as readEntry read it (or its failure), read once for all the sealings of
// one post; or held is the send's own, whose envelope (while it has one)
// is taken in place of parsing line.
Result<sealed> seal(Mailbox& m, const Context& ctx, const Result<std::string>& line, Lookups* lookups,
                    const protocol::Address& to, heldEntry* held = nullptr);
// POST of the ciphertext naming the statement it is sealed to; the
// receipt must name exactly what was posted.
Result<protocol::Receipt> postSealed(Mailbox& m, const Context& ctx, const sealed& s, const protocol::Address& to);
// seal and postSealed, sealed once more after prekey_superseded; *posted is
// the envelope of the last sealing, and *ahead (when given) its sent
// record written ahead beside its post (writeSentAhead).
Partial<protocol::Receipt> trySend(Mailbox& m, const Context& ctx, const Result<std::string>& line,
                                   Lookups* lookups, const protocol::Address& to, protocol::Envelope* posted,
                                   heldEntry* held = nullptr, sentAhead* ahead = nullptr);
// One post of an entry and what follows from its outcome: the sent record
// and the entry's removal, the entry moved to outbox/failed/ when it can
// never be delivered, or left with words that say so.  The removal is
// collected in removals, which the caller flushes before it reports.
// held: the entry as the send that just wrote it holds it, or null to read
// it back (and judge its age) as a flush does.
Partial<std::optional<Sent>> post(Mailbox& m, const Context& ctx, const std::string& entry, Lookups* lookups,
                                  const protocol::Address& to, Removals* removals, heldEntry* held = nullptr);
// With a failed sync: whether the list the server last took admits the
// recipient's reply (no error), or the post must wait (an error).
Error replyWaits(Mailbox& m, const Error& syncErr, const protocol::Address& to);
// The send of one envelope inside the writer's lock: checks, the
// recipient allowed, the entry written, the sync, the post.
Partial<std::optional<Sent>> sendWith(Mailbox& m, const Context& ctx, protocol::Envelope envelope,
                                      const protocol::Address& to, const Fields& fields);

// A text message, or one whose body is one JSON value, under locked.  A
// Sent may come back beside an error (the entry's removal failed).
Partial<std::optional<Sent>> SendWith(Mailbox& m, const Context& ctx, std::string_view text,
                                      const protocol::Address& to, const Fields& fields);
Partial<std::optional<Sent>> SendJSON(Mailbox& m, const Context& ctx, std::string_view body,
                                      const protocol::Address& to, const Fields& fields);
// Posts every outbox entry in name order, after one sync; the messages
// posted and the joined failures of the others, each named by its file.
// Under lockedFinished: a revoked mailbox moves every entry to failed/.
Partial<std::vector<Sent>> flush(Mailbox& m, const Context& ctx);
Partial<std::vector<Sent>> Flush(Mailbox& m, const Context& ctx);

// The mailbox's link: its base URL, "/to/" and its address text.
std::string Link(const Mailbox& m);
// Whether text names this mailbox's server as a pass does, with the same
// scheme, no user information and not https on port 80.
bool ownLink(const Mailbox& m, std::string_view text);
// The recipient a user named: an alias (the private files checked first),
// a link to a mailbox of this server, or an address text.  A word of the
// alias pattern is never read as anything but an alias.  Takes no lock.
Result<protocol::Address> Destination(const Mailbox& m, std::string_view text);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_SEND_H_
