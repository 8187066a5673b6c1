// The kept line and the kept message folders.
//
// Every file inbox/<id>.json and held/<id>.json holds exactly one kept
// line: the received envelope without its identity document, written by
// the envelope writer and then passed through escapeUnseen, with no LF.
// The form is canonical, so a reader takes a file as a kept message only
// when the envelope it holds would be written back to the very same bytes;
// anything else in these folders (a cut file, a hand edit, another
// program's file) is skipped by the listings.  The reader checks that form
// as it reads the line, in one pass (kept_internal.h), without writing the
// envelope again.
//
//   Result<std::vector<keptMessage>> held = keptMessages(m, "held");
//   for (const keptMessage& k : *held) show(k.ID, k.From, k.SentAt());
#ifndef NEVRIK_CLIENT_KEPT_H_
#define NEVRIK_CLIENT_KEPT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/partial.h"
#include "base/result.h"
#include "client/identitykey.h"
#include "client/recv.h"
#include "json/bytes.h"
#include "json/record.h"
#include "protocol/address.h"
#include "protocol/api.h"
#include "protocol/envelope.h"
#include "protocol/signed.h"

namespace nevrik::client {

class Mailbox;
class Store;

// The unseen runes: controls from U+007F, format characters, invisible
// fillers, separators and tags, which a terminal would hide or act on.
// U+0000..U+001F are not among them: the JSON writer escapes those already.
bool escaped(char32_t rune);

// Rewrites UTF-8 text rune by rune: each unseen rune becomes "\u" and four
// lowercase hex digits (one above U+FFFF its UTF-16 surrogate pair, each
// half so written); every other rune is copied.  A byte that is not valid
// UTF-8 comes out as U+FFFD.  Applied to compact JSON it gives the same
// JSON value, since these runes occur only inside strings.
std::string escapeUnseen(std::string_view text);
// The same, giving text itself back when it holds nothing to rewrite (no
// byte at or above 0x7F): a kept line of 16 MiB is then not copied.
std::string escapeUnseen(std::string&& text);
// Whether escapeUnseen gives text back as it is for want of any byte at
// or above 0x7F.
bool allSeen(std::string_view text);

// The kept line of a received envelope: its identity document cleared,
// the compact envelope object, escapeUnseen.  Fails only without a body.
// An envelope with no identity is marshalled as it is, with no copy.
Result<std::string> keptLineOf(const protocol::Envelope& envelope);

// A line of an envelope made around a stand-in for its body and split
// where the body goes.  A body with no byte at or above 0x7F is one that
// neither the envelope's writer nor escapeUnseen rewrites: head, that body
// from where it lies and tail are then the line made with it, without a
// copy of a body of up to 16 MiB.
struct aroundBody {
  std::string made;
  size_t headEnd = 0, tailStart = 0;
  std::string_view head() const { return std::string_view(made).substr(0, headEnd); }
  std::string_view tail() const { return std::string_view(made).substr(tailStart); }
};
// Every member of envelope but its body and identity, with the stand-in
// for the body.
protocol::Envelope bodyStandIn(const protocol::Envelope& envelope);
// made, a line written of a bodyStandIn envelope, split at its body.
Result<aroundBody> splitAtStandIn(std::string made);
// keptLineOf around the body: its Body and Identity are not read.
Result<aroundBody> keptAround(const protocol::Envelope& envelope);

// 64 lowercase hex digits: a message id as the receive pass names it.
bool IsID(std::string_view text);

// The most bytes a kept line can take, and so the most a reader of a kept
// file reads: the signed envelope comes in a message of at most
// kMaxMessageSize bytes, and escapeUnseen writes no byte as more than six
// ("\u007f").  A larger file is no kept line.
inline constexpr size_t kMaxKeptLine = 6 * protocol::kMaxMessageSize;

// A kept line as read back.
struct KeptLine {
  std::string Line;
  protocol::Envelope Env;
  protocol::Address From;
};

// Whether data is a kept line of a message to `to`: not empty, a "{"
// first and no CR or LF; a strict JSON object whose "from" is an address
// text; an envelope from that sender to `to` (no clock checks); and
// keptLineOf of that envelope gives back the same bytes.  Anything else is
// no kept line, which is no error.  The envelope is opened only for a line
// that passed.
std::optional<KeptLine> keptLine(std::string_view data, const protocol::Address& to);

// keptLine against the mailbox's own address; none before an identity is
// loaded.
std::optional<KeptLine> keptLine(const Mailbox& m, std::string_view data);

// Where the members of a kept line stand in it, as its check found them:
// the body, and the content (inside the quotes) of each optional text
// member, empty when the line leaves it out.  The head's members stand at
// the same places in every kept line.
struct KeptSpans {
  struct Span {
    uint32_t at = 0, size = 0;
  };
  Span body, subject, in_reply_to, supersedes;
};

// One kept message as read back from its folder: the line and what the
// listings show of it, not its whole envelope.
struct keptMessage {
  std::string ID;  // the file name without ".json"
  protocol::Address From;
  std::string_view Line;  // the file's content, the kept line, in `block`
  Time kept{};            // the file's modification time
  KeptSpans spans;
  // The memory Line lies in, shared by the messages of one listing, which
  // keeps its lines together rather than in an allocation each.
  std::shared_ptr<const char> block;

  // The envelope's sent_at, YYYY-MM-DDTHH:MM:SSZ, and msg_id as the line
  // writes them.
  std::string_view SentAt() const;
  std::string_view MsgID() const;
  // The body, one JSON value.
  std::string_view Body() const { return of(spans.body); }
  // The content of in_reply_to and supersedes as written: the text itself
  // when it is a msg id (which has nothing to escape).
  std::string_view InReplyTo() const { return of(spans.in_reply_to); }
  std::string_view Supersedes() const { return of(spans.supersedes); }

 private:
  std::string_view of(KeptSpans::Span s) const { return Line.substr(s.at, s.size); }
};

// The kept messages of "inbox" or "held", under the caller's lock: each
// file <id>.json whose name is an id, in name order, is checked as a kept
// file and read (no more than kMaxKeptLine bytes); those holding a kept
// line are listed, sorted by sent_at, then kept, then ID.  Names that are
// not ids and files that are not kept lines are skipped without a word;
// the permission check, a failed read and the folder's listing end the
// whole listing with their error.
//
// The list holds every line, each read straight into memory of its own
// (blocks of huge pages), with the little the order and the listings need
// beside it: walking it allocates nothing, however many it holds.
class KeptList {
 public:
  KeptList() = default;
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  // The message at i in listing order, written over *k: its ID and From
  // are assigned in place, so a k reused over the list makes no
  // allocation.  k's Line lies in this list's memory, which k does not
  // hold (its block is cleared): it is good while the list lives.
  void at(size_t i, keptMessage* k) const;

 private:
  struct Memory;
  struct Entry;
  friend Result<KeptList> keptList(const Mailbox& m, std::string_view folder);
  friend Result<std::vector<keptMessage>> keptMessages(const Mailbox& m, std::string_view folder);

  std::shared_ptr<Memory> memory_;
  std::vector<const Entry*> order_;
};
Result<KeptList> keptList(const Mailbox& m, std::string_view folder);
// The same list as messages each holding its line (block).
Result<std::vector<keptMessage>> keptMessages(const Mailbox& m, std::string_view folder);

// The refusal of a text that is not a message id, for the inbox's one
// message; no error for an id.
Error inboxID(std::string_view id);

// The kept line of inbox/<id>.json, under the caller's lock: the id
// checked (inboxID) before any file is touched, the file checked as a kept
// file and read.  A missing file, and a file that is not the kept line,
// are refusals naming the id; other failures are returned as they are.
Result<KeptLine> inboxMessage(const Mailbox& m, std::string_view id);

// ---- Reading the folders for the command line. ----

// The folders checked (foldersThere: once made, each must still exist),
// then read; the check's refusal in place of read's value.
template <class F>
auto there(Mailbox& m, F&& read) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (Error e = foldersThere(m); !e.ok()) {
    if constexpr (requires { R{{}, e}; }) {
      return R{{}, std::move(e)};
    } else {
      return e;
    }
  }
  return read();
}

// Every kept message of inbox/, in listing order; under the reader's lock.
Partial<KeptList> Inbox(const Context& ctx, Mailbox& m);
// The delivery of inbox/<id>.json; the id is checked before the lock.
Partial<Delivery> InboxMessage(const Context& ctx, Mailbox& m, std::string_view id);

// The held messages of one sender, in listing order.
struct UnknownSender {
  std::string From;
  std::vector<std::string> IDs;
  std::string FirstSentAt;
  std::string LastSentAt;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("from", &UnknownSender::From), json::Member("ids", &UnknownSender::IDs),
                        json::Member("first_sent_at", &UnknownSender::FirstSentAt),
                        json::Member("last_sent_at", &UnknownSender::LastSentAt));
  }
};
// held/ grouped by sender, senders in the order of their first message.
std::vector<UnknownSender> groupHeld(const std::vector<keptMessage>& held);
Partial<std::vector<UnknownSender>> HeldMessages(const Context& ctx, Mailbox& m);

// ---- Refused messages: refused/<id>.json and the record refused[id]. ----

// The refused file: the message as its server served it.  A listed value
// that is not well formed (an id not 64 lowercase hex, a time not a UTC
// timestamp to the second) is kept as base64 of its bytes instead.
struct keptRefusal {
  std::string ID;
  json::Bytes IDB64;
  std::string ReceivedAt;
  json::Bytes ReceivedAtB64;
  std::string ExpiresAt;
  json::Bytes ExpiresAtB64;
  json::Bytes Ciphertext;

  static constexpr auto JSONFields() {
    using R = keptRefusal;
    return json::Fields(json::Member("id", &R::ID, json::kOmitEmpty),
                        json::Member("id_b64", &R::IDB64, json::kOmitEmpty),
                        json::Member("received_at", &R::ReceivedAt, json::kOmitEmpty),
                        json::Member("received_at_b64", &R::ReceivedAtB64, json::kOmitEmpty),
                        json::Member("expires_at", &R::ExpiresAt, json::kOmitEmpty),
                        json::Member("expires_at_b64", &R::ExpiresAtB64, json::kOmitEmpty),
                        json::Member("ciphertext", &R::Ciphertext));
  }
};
keptRefusal servedRefusal(const protocol::MessageInfo& listed, ByteSpan ciphertext);

// What the examination established, as a refusal record keeps it; times
// are UTC timestamps to the second.
struct keptFindings {
  std::string At;
  std::string SignedBy;
  std::string ClaimsIdentity;
  uint64_t CertificateSerial = 0;
  std::string CertificateBegan;
  std::string CertificateEnds;
  std::string SentAt;
  std::string MsgID;

  static constexpr auto JSONFields() {
    using R = keptFindings;
    return json::Fields(json::Member("at", &R::At),
                        json::Member("signed_by", &R::SignedBy, json::kOmitEmpty),
                        json::Member("claims_identity", &R::ClaimsIdentity, json::kOmitEmpty),
                        json::Member("certificate_serial", &R::CertificateSerial, json::kOmitEmpty),
                        json::Member("certificate_began", &R::CertificateBegan, json::kOmitEmpty),
                        json::Member("certificate_ends", &R::CertificateEnds, json::kOmitEmpty),
                        json::Member("sent_at", &R::SentAt, json::kOmitEmpty),
                        json::Member("msg_id", &R::MsgID, json::kOmitEmpty));
  }
};
// None for findings without a time (nothing was judged).
std::optional<keptFindings> newKeptFindings(const protocol::Findings& f);

struct refusedRecord {
  std::string Code;
  std::string Reason;
  std::optional<keptFindings> Judged;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("code", &refusedRecord::Code), json::Member("reason", &refusedRecord::Reason),
                        json::Member("judged", &refusedRecord::Judged));
  }
};

// Writes refused/<refusal.ID>.json, then the record refused[refusal.ID],
// inside the caller's write lock.  The file comes first: a crash between
// the two leaves a file listed as "unknown", which the next fetch of the
// same (unacknowledged) message writes again with its record.
Error keepRefused(Mailbox& m, const protocol::MessageInfo& listed, ByteSpan ciphertext, const Refusal& refusal);

// The record refused[id] as the listing may show it, in the caller's
// view: code "unknown" and nothing more for a missing or unreadable record
// or a code outside [a-z0-9_]{1,40}; a reason that a terminal could
// mislead with (controls, unseen runes, bad UTF-8, over 500 bytes) is
// withheld.
refusedRecord refusedRecordOf(const Store& s, std::string_view id);
// Whether words are safe to print as a refusal's detail.
bool printableReason(std::string_view reason);

// One entry of the refused listing; every value from the record or the
// file copied only when well formed.
struct RefusedMalformedMessage {
  std::string ID;
  std::string Code;
  std::string Detail;
  std::string ReceivedAt;
  std::string JudgedAt;
  std::string SignedBy;
  std::string ClaimsIdentity;
  uint64_t CertificateSerial = 0;
  std::string CertificateNotBefore;
  std::string CertificateNotAfter;
  std::string SentAt;
  std::string MsgID;

  static constexpr auto JSONFields() {
    using R = RefusedMalformedMessage;
    return json::Fields(json::Member("id", &R::ID), json::Member("code", &R::Code),
                        json::Member("detail", &R::Detail, json::kOmitEmpty),
                        json::Member("received_at", &R::ReceivedAt, json::kOmitEmpty),
                        json::Member("judged_at", &R::JudgedAt, json::kOmitEmpty),
                        json::Member("signed_by", &R::SignedBy, json::kOmitEmpty),
                        json::Member("claims_identity", &R::ClaimsIdentity, json::kOmitEmpty),
                        json::Member("certificate_serial", &R::CertificateSerial, json::kOmitEmpty),
                        json::Member("certificate_not_before", &R::CertificateNotBefore, json::kOmitEmpty),
                        json::Member("certificate_not_after", &R::CertificateNotAfter, json::kOmitEmpty),
                        json::Member("sent_at", &R::SentAt, json::kOmitEmpty),
                        json::Member("msg_id", &R::MsgID, json::kOmitEmpty));
  }
};

// The refused listing under the caller's lock, in file-name order; a view
// error comes with the entries read.  Without receivedAt, each entry's
// ReceivedAt is left empty and no file is read: the ids are the names,
// the rest is the state's (what status and a removal of all need).
Partial<std::vector<RefusedMalformedMessage>> refusedMessages(Mailbox& m, bool receivedAt = true);
Partial<std::vector<RefusedMalformedMessage>> RefusedMessages(const Context& ctx, Mailbox& m);
// Deletes the refusals of ids (all listed ones when empty): every id is
// checked first and any failure deletes nothing; then file and record of
// each, in id order.  The ids deleted come with any error.
Partial<std::vector<std::string>> RemoveRefused(const Context& ctx, Mailbox& m, std::vector<std::string> ids);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_KEPT_H_
