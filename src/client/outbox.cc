// The file side of sending: outbox entries, sent records, the failed
// folder, the destination of a send and the sealing of one line.  Nothing
// here calls the server (client/send.cc does).
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "age/age.h"
#include "age/hybrid.h"
#include "base/syserror.h"
#include "base/text.h"
#include "client/alias.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/keyfile.h"
#include "client/kept.h"
#include "client/readfile_internal.h"
#include "client/send.h"
#include "client/transport.h"
#include "crypto/hash.h"
#include "http/url.h"
#include "json/reader.h"
#include "json/record.h"
#include "protocol/api.h"
#include "protocol/pad.h"
#include "protocol/servername.h"
#include "protocol/signer.h"
#include "protocol/timestamp.h"
#include "re2/re2.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kEntrySuffix = ".P";
constexpr int64_t kOutboxSeconds = kOutboxDays * 86400;

// The objects a sent record's body stands in: the record's and the
// envelope's.
constexpr int kRecordLevels = 2;

// An entry is a line that seals within the largest ciphertext.
constexpr size_t kEntryLimit = protocol::kMaxMessageSize;

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Error refuseMsgID(std::string_view member) {
  return refuse(std::string(member) +
                " is not a msg_id: it names a message by the 36-character msg_id in its envelope, as recv prints "
                "it and sent/ keeps it, never by the 64-character id the server gives it");
}

// Only the envelope's sent_at, for the age test; other members ignored.
struct SentAtOnly {
  std::string SentAt;
  static constexpr auto JSONFields() { return json::Fields(json::Member("sent_at", &SentAtOnly::SentAt)); }
};

// The server name a pass names, from a URL.
Result<std::string> passServer(std::string_view url) {
  Result<http::Url> u = http::ParseUrl(url);
  if (!u.ok()) return u.error();
  std::string name = protocol::ServerName(u->host);
  if (Error e = protocol::CheckServerName(name); !e.ok()) return e;
  return name;
}

Error notDestination(std::string_view text) {
  // The text is outside input of any length: shown cut and quoted, as a
  // server URL is.
  return refuse("not an address, a link to one, or an alias: " + QuotePrefix(text, 80));
}

}  // namespace

Error Fields::check() const {
  if (!ValidUTF8(Subject)) {
    return refuse("the subject is not UTF-8 text: JSON carries text only, and would replace the bad bytes");
  }
  if (!InReplyTo.empty() && !protocol::IsMsgID(InReplyTo)) return refuseMsgID("in_reply_to");
  if (!Supersedes.empty() && !protocol::IsMsgID(Supersedes)) return refuseMsgID("supersedes");
  return {};
}

std::string entryOf(const Mailbox& m, const protocol::Address& to, std::string_view msg_id) {
  return m.path({"outbox"}) + "/" + to.String() + "." + std::string(msg_id);
}

bool isEntryName(std::string_view name) {
  if (name.size() <= kEntrySuffix.size() || !name.ends_with(kEntrySuffix)) return false;
  name.remove_suffix(kEntrySuffix.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  return protocol::ParseAddress(name.substr(0, dot)).ok() && protocol::IsMsgID(name.substr(dot + 1));
}

Error writeEntry(const std::string& entry, std::string_view line, Ahead ahead) {
  const std::string path = entry + std::string(kEntrySuffix);
  if (!ahead.empty() && ahead.size() == line.size() && ahead.dir() == dirOf(path)) {
    return writeFile(path, std::move(ahead), {});
  }
  return writeFile(path, line);
}

Result<std::string> readEntry(const Mailbox& m, const std::string& entry) {
  const std::string path = entry + std::string(kEntrySuffix);
  Result<FileBytes> file = readFile(path, kEntryLimit);
  if (!file.ok()) return file.error();
  // Judged on the very file read: a name swapped after a check would not be.
  if (!m.unsafeState) {
    if (Error e = checkEntry(path, file->owner, file->mode); !e.ok()) return MakeError<FileRefused>(e);
  }
  return std::move(file->data);
}

namespace {

std::optional<Time> sentAtOf(std::string_view line) {
  SentAtOnly only;
  if (!json::Unmarshal(line, &only).ok()) return std::nullopt;
  Result<Time> t = protocol::ParseTime(only.SentAt);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

std::optional<Time> sentAt(const Mailbox& m, const std::string& entry) {
  Result<std::string> line = readEntry(m, entry);
  if (!line.ok()) return std::nullopt;
  return sentAtOf(*line);
}

bool lineExpired(const Mailbox& m, std::string_view line) {
  std::optional<Time> at = sentAtOf(line);
  return at && *at < m.now->Now() - std::chrono::seconds(kOutboxSeconds);
}

bool expired(const Mailbox& m, const std::string& entry) {
  Result<std::string> line = readEntry(m, entry);
  return line.ok() && lineExpired(m, *line);
}

Result<std::string> sentRecord(const protocol::Envelope& posted, const protocol::Receipt& receipt) {
  // The envelope as a kept line (no identity, unseen runes escaped),
  // marshalled straight into the record: escaping the whole record escapes
  // its envelope as keptLineOf would (the pieces around it are ASCII), so
  // the record is the same bytes, with one copy of the body instead of
  // three.  recordSent clears the identity first; only a caller that did
  // not pays for a copy without it.
  std::optional<protocol::Envelope> bare;
  if (!posted.Identity.empty()) {
    bare = posted;
    bare->Identity.clear();
  }
  const protocol::Envelope& env = bare ? *bare : posted;
  const std::string took = json::Marshal(receipt);
  constexpr std::string_view kOpen = "{\"envelope\":", kReceipt = ",\"receipt\":";
  std::string record;
  // Room for every member, so that the record never grows by a copy.
  record.reserve(env.Body.size() + env.Subject.size() + env.InReplyTo.size() + env.Supersedes.size() + took.size() +
                 512);
  record += kOpen;
  if (Error e = env.MarshalTo(&record); !e.ok()) return e;
  record += kReceipt;
  record += took;
  record += "}";
  record = escapeUnseen(std::move(record));
  if (json::checkText(record, true, 2 * protocol::kMaxBodyDepth + 2)) {
    return Error::New("the outbox entry's envelope is not a JSON object");
  }
  return record;
}

namespace {

// The posted envelope's record around its body (kept.h's aroundBody): a
// body with no byte at or above 0x7F is written from where it lies,
// checked as the value it is at its place in the record.  The file holds
// sentRecord's bytes, checked as strictly, without a copy of up to 16 MiB.
Result<aroundBody> recordAround(const protocol::Envelope& posted, const protocol::Receipt& receipt) {
  Result<std::string> record = sentRecord(bodyStandIn(posted), receipt);
  if (!record.ok()) return record.error();
  Result<aroundBody> a = splitAtStandIn(std::move(*record));
  if (!a.ok()) return Error::New("the outbox entry's envelope is not a JSON object");
  return a;
}

// The body's own checks before the record is made around it.
bool bodyChecks(std::string_view body) {
  return !json::checkText(body, false, 2 * protocol::kMaxBodyDepth + 2 - kRecordLevels);
}

}  // namespace

Result<sentAhead> writeSentAhead(const std::string& dir, const protocol::Envelope& posted, std::string_view body) {
  // The body's scans are taken here, beside the post, and only a body
  // that passes them is ahead: recordSent reports any other.
  if (!allSeen(body) || !bodyChecks(body)) return sentAhead();
  // The head depends on nothing of the receipt: any receipt gives it.
  Result<aroundBody> a = recordAround(posted, protocol::Receipt{});
  if (!a.ok()) return a.error();
  sentAhead out;
  out.head = a->head();
  const std::string_view pieces[] = {out.head, body};
  Result<Ahead> file = Ahead::Write(dir, pieces);
  if (!file.ok()) return file.error();
  out.file = std::move(*file);
  return out;
}

Partial<std::optional<Sent>> recordSent(const Mailbox& m, const std::string& entry, protocol::Envelope posted,
                                        const protocol::Receipt& receipt, sentAhead ahead) {
  std::string_view name = baseName(entry);
  Result<protocol::Address> to = protocol::ParseAddress(name.substr(0, name.find('.')));
  if (!to.ok() || m.Address() == nullptr) return {{}, Error::New("not an outbox entry")};
  // sealEnvelope read it back from the line it signed; the record is kept
  // only for an envelope of this mailbox to the entry's address.
  if (posted.From != *m.Address() || posted.To != *to || !protocol::IsMsgID(posted.MsgID)) {
    return {{}, Error::New("the posted envelope is not one this mailbox made for that address")};
  }
  // The record keeps no identity: cleared here, the body is not copied to
  // leave it out.
  posted.Identity.clear();
  const std::string dir = m.path({"sent"});
  const std::string path = dir + "/" + to->String() + "." + posted.MsgID + ".json";
  Result<aroundBody> around = recordAround(posted, receipt);
  if (!around.ok()) return {{}, around.error()};
  // Written ahead from this same posted envelope (the caller's word), its
  // head and body are the record's first bytes when its head is this one,
  // and its body passed the scans below.
  const bool fromAhead = !ahead.file.empty() && ahead.head == around->head() && ahead.file.dir() == dirOf(path) &&
                         ahead.file.size() == ahead.head.size() + posted.Body.size();
  Result<std::string> whole = std::string();
  std::string_view pieces[3];
  size_t count = 1;
  if (fromAhead || allSeen(posted.Body)) {
    if (!fromAhead && !bodyChecks(posted.Body)) {
      return {{}, Error::New("the outbox entry's envelope is not a JSON object")};
    }
    pieces[0] = around->head();
    pieces[1] = posted.Body;
    pieces[2] = around->tail();
    count = 3;
  } else {
    whole = sentRecord(posted, receipt);
    if (!whole.ok()) return {{}, whole.error()};
    pieces[0] = *whole;
  }
  if (Error e = makeDir(dir); !e.ok()) return {{}, e};
  m.sweepOnce("sent");
  Sent sent{*to, posted.MsgID, receipt, {}};
  if (fromAhead) {
    Error e = writeFile(path, std::move(ahead.file), std::span(&pieces[2], 1));
    return {std::move(sent), std::move(e)};
  }
  Error e = writeFile(path, std::span(pieces, count));
  return {std::move(sent), std::move(e)};
}

Error moveToFailed(const Mailbox& m, const std::string& entry) {
  const std::string failed = m.path({"outbox", "failed"});
  if (Error e = makeDir(failed); !e.ok()) return e;
  const std::string from = entry + std::string(kEntrySuffix);
  const std::string to = failed + "/" + std::string(baseName(from));
  if (Error e = faults::Interrupt(faults::Step::kMove, from); !e.ok()) return e;
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return SysError("rename " + from + " " + to, errno, from);
  }
  if (Error e = syncDir(failed); !e.ok()) return e;
  return syncDir(dirOf(from));
}

Error undelivered(const Mailbox& m, const std::string& entry, const Error& err) {
  if (Error e = moveToFailed(m, entry); !e.ok()) return Join({err, e});
  return Reworded(err.message() + " (it can never be delivered: moved to outbox/failed/)", err);
}

Error checkReceipt(const protocol::Receipt& receipt, ByteSpan ciphertext) {
  return checkReceipt(receipt, crypto::Sha256(ciphertext));
}

Error checkReceipt(const protocol::Receipt& receipt, const crypto::Digest256& sum) {
  if (receipt.ID != HexEncode(sum) || !protocol::ParseTime(receipt.ReceivedAt).ok() ||
      !protocol::ParseTime(receipt.ExpiresAt).ok()) {
    return refuse("the server's receipt does not name the ciphertext this mailbox posted, or its times are not times");
  }
  return {};
}

Error certificateRefusal(const protocol::Certificate& cert, std::optional<uint64_t> revokedThrough,
                         std::optional<uint64_t> notMadeSerial, Time now) {
  if (revokedThrough && *revokedThrough >= cert.Serial()) {
    return refuse(
        "this mailbox's identity has revoked the certificate it signs under, so a message signed now would be "
        "refused: nevrik recv or nevrik prekey renew publishes the new one first");
  }
  if (notMadeSerial && *notMadeSerial == cert.Serial()) {
    return refuse(
        "someone else holds the working key of the certificate this mailbox signs under, as a statement its "
        "server serves in its name shows, so a message signed now would go with that certificate: nevrik status "
        "says what to do, and the message waits for the mailbox's next certificate");
  }
  if (!cert.SignsMessages(now)) {
    return refuse("this mailbox's certificate ends within " + std::to_string(kOutboxDays) +
                  " days, too soon to sign a message that may wait that long: nevrik prekey renew makes a new "
                  "one, as nevrik recv does daily");
  }
  if (cert.NotBefore() > now - std::chrono::hours(1)) {
    return refuseNotReady(
        "this mailbox's certificate began less than an hour ago by this machine's clock, so it was made while "
        "the clock read ahead, and a reader whose clock is behind would refuse a message signed under it: nevrik "
        "prekey renew makes a new one, and the message waits for it");
  }
  return {};
}

namespace {

bool sameButBody(const protocol::Envelope& a, const protocol::Envelope& b) {
  return a.From == b.From && a.To == b.To && a.SentAt == b.SentAt && a.MsgID == b.MsgID && a.Subject == b.Subject &&
         a.InReplyTo == b.InReplyTo && a.Supersedes == b.Supersedes && a.Identity == b.Identity;
}

}  // namespace

bool sameEnvelope(const protocol::Envelope& a, const protocol::Envelope& b) {
  return sameButBody(a, b) && a.Body == b.Body;
}

Result<sealed> sealEnvelope(const Mailbox& m, protocol::Envelope envelope, sign::Signer& signer,
                            std::string_view recipient, ByteSpan statement, std::string_view checked,
                            const std::shared_future<crypto::Digest512>& checkedSum) {
  const Time written = envelope.SentAt;
  envelope.SentAt = std::chrono::floor<std::chrono::seconds>(m.now->Now());
  if (envelope.SentAt > written + std::chrono::seconds(kOutboxSeconds)) {
    return refuse("it was written more than " + std::to_string(kOutboxDays) +
                  " days ago, and an outbox posts a message no longer than that");
  }
  sealed out;
  // Dated in the second it was written, the envelope is the one the
  // checked line already read back as: that line is signed as it is, with
  // no second marshal and read-back.
  std::string remade;
  std::string_view line = checked;
  if (checked.empty() || envelope.SentAt != written) {
    Result<std::string> dated = envelope.Line();
    if (!dated.ok()) return dated.error();
    // The body read back is taken over from the envelope, not copied out
    // of the line; it is taken only when it is the line's byte for byte,
    // so a body left behind is one that does not read back as itself.
    std::string body = std::exchange(envelope.Body, std::string());
    Result<protocol::Envelope> again = protocol::OpenEnvelopeRecord(*dated, envelope.From, envelope.To, &body);
    if (!again.ok() || !body.empty() || !sameButBody(*again, envelope)) {
      return refuse("the outbox entry does not read back as itself once dated at this post");
    }
    envelope.Body = std::move(again->Body);
    remade = std::move(*dated);
    line = remade;
  }
  Result<age::HybridRecipient> to = age::HybridRecipient::Parse(recipient);
  if (!to.ok()) return to.error();
  // The digest the caller took of the checked line is that line's only
  // while it is the line signed.
  const bool summed = remade.empty() && checkedSum.valid();
  Result<std::string> signature =
      summed ? signer.Message(checkedSum.get(), envelope.To) : signer.Message(line, envelope.To);
  if (!signature.ok()) return signature.error();
  // Sealed from its pieces where they lie: the line, its signature and
  // the padding are never joined into one plaintext (protocol::Plaintext's
  // bytes, in the same order).
  const protocol::Padding pad = protocol::PaddingOf(line.size() + signature->size());
  const std::string dots(pad.pad, protocol::kPadByte);
  const ByteSpan pieces[] = {AsBytes(line), AsBytes(*signature), AsBytes(dots)};
  Result<RawBuffer> file = age::EncryptRaw(*to, pieces);
  if (!file.ok()) return file.error();
  if (file->size() != pad.sealed) {
    return refuse("the encrypted message is " + std::to_string(file->size()) +
                  " bytes, where its padding was made for " + std::to_string(pad.sealed) +
                  ": it is not sent at a size that tells its length");
  }
  out.query.Statement = protocol::StatementHash(statement);
  out.ciphertext = std::move(*file);
  out.posted = std::move(envelope);
  return out;
}

std::string Link(const Mailbox& m) {
  return m.base + "/to/" + (m.Address() != nullptr ? m.Address()->String() : std::string());
}

bool ownLink(const Mailbox& m, std::string_view text) {
  // A fragment is no part of the server a link names; the destination
  // refuses it on its own.
  text = text.substr(0, text.find('#'));
  Result<std::string> mine = passServer(m.base);
  Result<std::string> theirs = passServer(text);
  if (!mine.ok() || !theirs.ok() || *mine != *theirs) return false;
  Result<http::Url> link = http::ParseUrl(text);
  Result<http::Url> base = http::ParseUrl(m.base);
  return link.ok() && base.ok() && !httpsOnPort80(*link) && link->scheme == base->scheme;
}

Result<protocol::Address> Destination(const Mailbox& m, std::string_view text) {
  if (RE2::FullMatch(text, AliasNamePattern())) {
    if (Error e = m.judgeFiles(); !e.ok()) return e;
    return alias(m, text);
  }
  if (text.find("://") != std::string_view::npos) {
    if (!ownLink(m, text)) return refuse("a link to another server: this mailbox's server is " + m.base);
    if (text.find_first_of("?#") != std::string_view::npos) return notDestination(text);
    Result<http::Url> link = http::ParseUrl(text);
    Result<http::Url> base = http::ParseUrl(m.base);
    if (!link.ok() || !base.ok()) return notDestination(text);
    std::string_view path = link->path;
    const std::string prefix = base->path + "/to/";
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    Result<protocol::Address> a = protocol::ParseAddress(path);
    if (!a.ok()) return notDestination(text);
    return *a;
  }
  Result<protocol::Address> a = protocol::ParseAddress(text);
  if (!a.ok()) return notDestination(text);
  return *a;
}

}  // namespace nevrik::client
