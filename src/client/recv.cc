// The receive pass and its drain.
//
// The drain takes the message list a page at a time.  What each page's
// messages leave on the disk reaches it in this order, so that a crash or
// a failure anywhere leaves every message exactly once, neither lost nor
// twice:
//
//  1. Per message, as it comes: fetched (a download cut short is kept in
//     the partial file and recorded, partial.h); judged; then
//     - landed (inbox or held): its kept-line file written with its data
//       flushed and renamed into place, a copy of the same id in the other
//       folder and a stale refused/ file removed (when present);
//     - dropped (blocked sender): only the stale refused/ file removed;
//     - refused: its refused/ file and its `refused` record made durable
//       at once (keepRefused);
//     - a duplicate: nothing, but a file of its own id in inbox/ or held/
//       removed (when present; see below).
//     Its partial download, whole now, is dropped: the server still holds
//     every byte until step 4, so a crash before step 3 costs one fetch.
//  2. Each folder whose entries changed is flushed, once for the page.
//  3. One update: the seen records of every landed and dropped message of
//     the page, an inbox delivery's owed record when owing, and the removal
//     of their `refused` records.
//  4. The acknowledgements (DELETE), in the list's order.
//
// A crash before 3 leaves landed files without seen records: the next pass
// fetches those messages again, judges them the same way and writes the
// same files under the same names, then records them; but when another
// copy of one of them (the same sender's msg_id under another id) is
// listed before it, that copy lands, and the one landed before is judged a
// duplicate and its file removed, its folder flushed in 2 before it is
// acknowledged in 4.  A crash after 3 leaves seen records without
// acknowledgements: the next pass finds the ids seen and only acknowledges
// them.  Nothing is acknowledged before its seen records are durable, and
// a message that fails ends the page there: the ones before it still go
// through 2 to 4 first.  Within a page the seen records not yet committed
// count as kept (Unrecorded), so a replay or a second copy in one page is
// judged as it would be across pages.
//
// So a page of n landed messages costs n flushes of file data, then one
// flush per changed folder and one commit (two flushes), whatever n is.
#include "client/recv.h"

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/acl.h"
#include "client/api.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/follow.h"
#include "client/kept.h"
#include "client/known.h"
#include "client/partial.h"
#include "client/peer.h"
#include "client/prekeys.h"
#include "client/rekey.h"
#include "client/senders.h"
#include "client/signer.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/revocation.h"
#include "client/store.h"
#include "client/transient.h"
#include "crypto/hash.h"
#include "protocol/envelope.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kSeen = "seen";
constexpr std::string_view kSeenSender = "seen-sender";
constexpr std::string_view kSeenTime = "seen-time";

std::string senderKey(std::string_view from, std::string_view msg_id) {
  std::string k(from);
  k += ' ';
  k += msg_id;
  return k;
}

std::string timeKey(int64_t sent, std::string_view id) {
  uint64_t v = sent < 0 ? 0 : static_cast<uint64_t>(sent);
  std::string k(8, '\0');
  for (int i = 7; i >= 0; i--) {
    k[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  k += id;
  return k;
}

int64_t timeOfKey(std::string_view key) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = v << 8 | static_cast<uint8_t>(key[i]);
  return static_cast<int64_t>(v);
}

}  // namespace

std::string messageID(ByteSpan ciphertext) { return HexEncode(crypto::Sha256(ciphertext)); }

Error recordSeen(Store& s, std::string_view id, const protocol::Envelope& envelope) {
  const int64_t sent = UnixSeconds(envelope.SentAt);
  const std::string from = envelope.From.String();
  NEVRIK_TRY(s.put(kSeen, id, std::to_string(sent) + " " + from + " " + envelope.MsgID));
  NEVRIK_TRY(s.put(kSeenSender, senderKey(from, envelope.MsgID), id));
  return s.put(kSeenTime, timeKey(sent, id), "");
}

Result<bool> seenHash(Mailbox& m, std::string_view id) {
  bool seen = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    seen = s.get(kSeen, id).has_value();
    return {};
  }));
  return seen;
}

Result<bool> seenMsgID(Mailbox& m, const protocol::Address& from, std::string_view msg_id) {
  bool seen = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    seen = s.get(kSeenSender, senderKey(from.String(), msg_id)).has_value();
    return {};
  }));
  return seen;
}

Error pruneSeen(Mailbox& m, Time now) {
  const int64_t cutoff = UnixSeconds(now) - kSeenKeep;
  // The oldest send time kept, through the memo: a pass whose cutoff is
  // not past it has nothing to prune and opens no write transaction.
  MemoRead memo(m);
  if (memo.get() && memo.get()->oldestSeen) {
    const std::optional<int64_t>& oldest = *memo.get()->oldestSeen;
    if (!oldest || *oldest >= cutoff) return {};
  }
  std::optional<int64_t> first;  // the first key's time the walk kept
  bool pruned = false;
  Error err = m.update([&](Store& s) -> Error {
    // Keys come in send-time order: the walk stops at the first one kept.
    std::vector<std::string> old;
    static constexpr Sentinel kStop{"stop"};
    Error walked = s.each(kSeenTime, [&](std::string_view key, std::optional<std::string_view>) -> Error {
      if (key.size() < 8 || timeOfKey(key) >= cutoff) {
        // A malformed short key stops the walk as a kept one does.
        first = key.size() < 8 ? std::numeric_limits<int64_t>::min() : timeOfKey(key);
        return kStop;
      }
      old.emplace_back(key);
      return {};
    });
    pruned = !old.empty();
    if (!walked.ok() && !Is(walked, kStop)) return walked;
    for (const std::string& key : old) {
      std::string_view id = std::string_view(key).substr(8);
      if (std::optional<std::string> v = s.get(kSeen, id)) {
        std::vector<std::string_view> fields;
        std::string_view rest = *v;
        while (!rest.empty()) {
          size_t b = rest.find_first_not_of(" \t\n\v\f\r");
          if (b == std::string_view::npos) break;
          rest.remove_prefix(b);
          size_t e = rest.find_first_of(" \t\n\v\f\r");
          fields.push_back(rest.substr(0, e));
          rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        }
        if (fields.size() == 3) NEVRIK_TRY(s.del(kSeenSender, senderKey(fields[1], fields[2])));
      }
      NEVRIK_TRY(s.del(kSeen, id));
      NEVRIK_TRY(s.del(kSeenTime, key));
    }
    return {};
  });
  // Kept only from a walk that changed nothing: the state as committed.
  if (err.ok() && !pruned) {
    if (StateMemo* keep = memo.keep()) keep->oldestSeen = first;
  }
  return err;
}

Error aboutOther(Error err) { return MakeError<AboutOther>(std::move(err)); }

namespace {

// The largest plaintext a message may carry.
constexpr size_t kMaxPlaintext = 16u << 20;
// A ciphertext from this size on has its line's SHA-512 taken on a thread
// beside the decryption: below it the hash costs less than the thread.
constexpr size_t kDigestAside = 1u << 20;

Error ownFault(const Error& e) { return WrapAll("a fault of this mailbox, so the message stays on the server", {e}); }

constexpr std::string_view kNoStanzaWords =
    "it is encrypted to no recipient of a prekey's type, which no server takes as a send: nothing was decrypted";
constexpr std::string_view kManyStanzasWords =
    "it is not encrypted to exactly one recipient of a prekey's type, as every server takes a send: nothing was "
    "decrypted";
constexpr std::string_view kNoDecryptWords = "it does not decrypt with this mailbox's prekeys";
constexpr std::string_view kSenderRevokedWords =
    "its sender's address is revoked, and the revocation verifies: nothing signed for that address is taken, "
    "whenever it was signed";
constexpr std::string_view kCertificateRevokedWords =
    "it is signed under a certificate its sender's identity has revoked: nothing signed under it is taken, "
    "whenever it was signed";
constexpr std::string_view kAlreadyReceivedWords = "message_already_received: this ciphertext was already received";

}  // namespace

Result<Against> keptAgainst(Mailbox& m, const protocol::Signer& signer, const protocol::Address& address) {
  Result<bool> gone = revoked(m, address);
  if (!gone.ok()) return gone.error();
  if (*gone) return Against{true, false};
  Result<std::optional<protocol::RevokedCertificates>> certs = revokedCerts(m, address);
  if (!certs.ok()) return certs.error();
  const bool cert = signer.Certificate() != nullptr && certs->has_value() && (*certs)->Revokes(signer.Rank());
  return Against{false, cert};
}

Result<Refusal> refusalOf(Mailbox& m, std::string_view code, std::string_view words, protocol::Findings findings) {
  if (findings.Signed && findings.Identity) {
    Result<Held> h = held(m, *findings.Identity);
    if (!h.ok()) return ownFault(h.error());
    const bool cert = findings.Rank != 0 && h->Certificates && h->Certificates->Revokes(findings.Rank);
    if (h->Revoked || cert) {
      protocol::Findings kept;
      kept.At = findings.At;
      kept.Identity = std::move(findings.Identity);
      findings = std::move(kept);
    }
  }
  return Refusal{{}, std::string(code), std::string(words), std::move(findings)};
}

// A large download decrypted on a thread of its own as its bytes come,
// the line's SHA-512 taken beside as each chunk opens, so that both end
// about when the last byte does rather than one after the other once it
// has.  Nothing of it is judged before the download is whole and its id
// taken: the judge takes its plaintext, the same as its own decryption
// would give, only when it read exactly the bytes judged, and decrypts
// them itself otherwise (a fetch begun again, or cut short, stops it).
class earlyOpen {
 public:
  // p must outlive it; with.load has run.
  earlyOpen(const Decryption& with, partial& p) : p_(p), space_(p.space()) {
    p.tell(&arrivals_);
    thread_ = std::thread([this, &with] {
      plain_ = with.openArriving(space_, digest_.Watch(), [this](size_t n) { return arrivals_.Await(n); });
      arrivals_.Done();
    });
  }
  earlyOpen(const earlyOpen&) = delete;
  earlyOpen& operator=(const earlyOpen&) = delete;
  ~earlyOpen() {
    p_.stopReader();
    arrivals_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Whether it decrypted ciphertext, all the bytes it was reading; once it
  // has ended.
  bool opened(ByteSpan ciphertext) {
    // With the whole room in, the decryption ends of itself; asked of any
    // other bytes, it is stopped.
    if (ciphertext.data() != space_.data() || ciphertext.size() != space_.size()) p_.stopReader();
    if (thread_.joinable()) thread_.join();
    return !arrivals_.stopped();
  }
  Result<RawBuffer>& plain() { return plain_; }
  protocol::LineDigest& digest() { return digest_; }

 private:
  partial& p_;
  const ByteSpan space_;
  Arrivals arrivals_;
  // The digest's thread reads the plaintext: declared after it, so that
  // it is joined before the plaintext goes.
  Result<RawBuffer> plain_{RawBuffer()};
  protocol::LineDigest digest_;
  std::thread thread_;
};

// The kept file of a large message, written and flushed on a thread of its
// own from the moment its envelope opens, beside the signature's check and
// the judge's lookups, so that landing it is a rename.  Only a body its
// kept line holds as it lies (no byte at or above 0x7F) is written so,
// from the plaintext, which must stay until released().  The file is kept
// only when it is the delivery's very line (take); any other goes.
class keptAhead {
 public:
  keptAhead(std::string dir, const protocol::Envelope& envelope, std::string_view body) {
    Result<aroundBody> around = keptAround(envelope);
    if (!around.ok()) return;
    around_ = std::move(*around);
    thread_ = std::thread([this, dir = std::move(dir), body] {
      if (allSeen(body)) {
        const std::string_view pieces[] = {around_.head(), body, around_.tail()};
        file_ = Ahead::Write(dir, pieces, [this] { release(); });
      }
      release();
    });
  }
  keptAhead(const keptAhead&) = delete;
  keptAhead& operator=(const keptAhead&) = delete;
  ~keptAhead() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the body is read no more.
  void released() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_ || !thread_.joinable(); });
  }
  // The file once flushed, when it holds exactly line; else empty.
  Ahead take(std::string_view line) {
    if (thread_.joinable()) thread_.join();
    if (!file_.ok() || file_->empty()) return Ahead();
    const std::string_view head = around_.head(), tail = around_.tail();
    if (file_->size() != line.size() || !line.starts_with(head) || !line.ends_with(tail)) return Ahead();
    return std::move(*file_);
  }

 private:
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  aroundBody around_;
  Result<Ahead> file_{Ahead()};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

Result<Judged> judge(Mailbox& m, const Context& ctx, ByteSpan ciphertext, std::string_view id, const Judging& with,
                     earlyOpen* early) {
  const protocol::Address* own = m.Address();
  if (own == nullptr) return Error::New("the mailbox's identity is not loaded");
  const Time now = m.now ? m.now->Now() : SystemClock::Shared()->Now();
  Judged out;
  out.findings.At = now;
  auto refuse = [&](std::string_view code, std::string_view words) -> Result<Judged> {
    Result<Refusal> r = refusalOf(m, code, words, out.findings);
    if (!r.ok()) return r.error();
    r->ID = std::string(id);
    out.findings = r->Findings;
    out.refusal = std::move(*r);
    return std::move(out);
  };

  NEVRIK_TRY(with.decrypt.load());
  // The line's SHA-512 of a large message is taken beside the decryption
  // and the examination; a small one's is cheaper than starting a thread
  // for it, and is taken where it is asked for.  The digest is declared
  // after the plaintext, so that its thread, which reads the plaintext, is
  // joined before the plaintext goes.
  Result<RawBuffer> decrypted{RawBuffer()};
  protocol::LineDigest summed;
  const bool came = early != nullptr && early->opened(ciphertext);
  Result<RawBuffer>& plain = came ? early->plain() : decrypted;
  protocol::LineDigest& digest = came ? early->digest() : summed;
  if (!came) {
    decrypted =
        with.decrypt.open(ciphertext, ciphertext.size() >= kDigestAside ? summed.Watch() : age::OpenedWatch());
  }
  if (!plain.ok()) {
    if (with.decrypt.noStanza && with.decrypt.noStanza(plain.error())) return refuse(kDecryptError, kNoStanzaWords);
    if (with.decrypt.manyStanzas && with.decrypt.manyStanzas(plain.error())) {
      return refuse(kDecryptError, kManyStanzasWords);
    }
    return refuse(kDecryptError, kNoDecryptWords);
  }
  if (plain->size() > kMaxPlaintext) return refuse(kDecryptError, kNoDecryptWords);

  // The body stays in the plaintext until the message lands (below).  A
  // large one's kept file is begun as soon as its envelope opens; declared
  // after the plaintext, it is joined before the plaintext goes.
  std::optional<keptAhead> kept;
  protocol::EnvelopeRead read;
  if (came && with.keptDir) {
    read = [&](const protocol::Envelope& e, std::string_view body) {
      if (std::string dir = with.keptDir(e.From); !dir.empty()) kept.emplace(std::move(dir), e, body);
    };
  }
  Result<protocol::Signed> signed_ =
      protocol::Examine(*plain, now, *own, &out.findings, &digest, protocol::BodyIn::kPlace, read);
  if (!signed_.ok()) {
    if (const auto* e = As<protocol::EnvelopeError>(signed_.error())) return refuse(e->Code(), e->Why());
    return signed_.error();
  }
  const protocol::Address sender = signed_->Sender.Address();

  Result<Against> against = keptAgainst(m, signed_->Signer, sender);
  if (!against.ok()) return ownFault(against.error());
  if (!against->revoked && !against->certRevoked && with.lookups != nullptr && !with.lookups->contains(sender)) {
    Result<bool> asked = lookupRevocation(m, ctx, with.lookups, sender);
    if (!asked.ok()) {
      Error cause = asked.error();
      if (const RevokedError* r = As<RevokedError>(cause); r == nullptr || !r->Own) cause = aboutOther(cause);
      return WrapAll("whether its sender is revoked could not be asked, so the message stays on the server", {cause});
    }
    against = keptAgainst(m, signed_->Signer, sender);
    if (!against.ok()) return ownFault(against.error());
  }
  if (against->revoked) return refuse(kSenderRevoked, kSenderRevokedWords);
  if (against->certRevoked) return refuse(kCertificateRevoked, kCertificateRevokedWords);

  Result<bool> replay = seenHash(m, id);
  if (!replay.ok()) return replay.error();
  if (*replay || (with.unrecorded != nullptr && with.unrecorded->ids.contains(id))) {
    return refuse(kAlreadyReceived, kAlreadyReceivedWords);
  }

  NEVRIK_TRY(with.pin(m, signed_->Sender));
  Result<bool> dup = seenMsgID(m, sender, signed_->Envelope.MsgID);
  if (!dup.ok()) return dup.error();
  if (*dup || (with.unrecorded != nullptr &&
               with.unrecorded->senders.contains(senderKey(sender.String(), signed_->Envelope.MsgID)))) {
    out.duplicate = true;
    return out;
  }

  // It lands.  Each buffer of up to 16 MiB goes once read no more, so that
  // the next takes its storage, already in memory, and not fresh pages
  // from the kernel: the download as the body is copied out of the
  // plaintext, the plaintext as the kept line is made.
  if (with.judged) with.judged();
  signed_->Envelope.Body = std::string(signed_->Body);
  digest.Opened({});
  signed_->Line = signed_->Signature = signed_->Body = {};
  if (kept) kept->released();
  plain = RawBuffer();

  // The kept line leaves the identity out: set aside for the marshal, so
  // that the body is not copied to drop it.
  std::string identity = std::exchange(signed_->Envelope.Identity, {});
  Result<std::string> line = keptLineOf(signed_->Envelope);
  signed_->Envelope.Identity = std::move(identity);
  if (!line.ok()) return line.error();
  Delivery d;
  d.ID = std::string(id);
  d.Envelope = std::move(signed_->Envelope);
  d.Line = std::move(*line);
  d.findings = out.findings;
  if (kept) out.kept = kept->take(d.Line);
  out.delivery = std::move(d);
  return out;
}

Duration Received::Again() const {
  Duration d = std::max(Paced, Duration(std::chrono::seconds(PollAfter)));
  return d > Duration::zero() ? d : Duration(std::chrono::seconds(60));
}

const Error& errDrainTime() {
  static const Error e = WrapAll("the drain ran as long as one drain runs", {ErrDeadlineExceeded});
  return e;
}

bool wellFormedTag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.size() > 130 || tag.front() != '"' || tag.back() != '"') return false;
  tag = tag.substr(1, tag.size() - 2);
  return std::all_of(tag.begin(), tag.end(), [](char c) { return c == '!' || (c >= '#' && c <= '~'); });
}

bool sameTag(std::string_view a, std::string_view b) {
  if (!wellFormedTag(a) || !wellFormedTag(b)) return false;
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

namespace {

constexpr std::string_view kBox = "box";
constexpr std::string_view kETag = "etag";

constexpr size_t kMaxPages = 100;
constexpr uint64_t kMaxMessages = 1000;
constexpr uint64_t kMaxBytes = 64u << 20;
constexpr uint64_t kMaxPollAfter = 86400;

std::string_view codeOf(const Error& e) {
  const APIError* api = As<APIError>(e);
  return api != nullptr ? std::string_view(api->Problem.Code.str()) : std::string_view();
}

// Removes a file that may be there (a copy an interrupted landing or an
// earlier refusal left): a look first, since it is nearly always absent.
// True when one was removed, so that its folder is flushed with the page.
Result<bool> removeStale(const std::string& path) {
  Result<bool> there = present(path);
  if (!there.ok() || !*there) return there;
  NEVRIK_TRY(removeIfExists(path));
  return true;
}

}  // namespace

// One list page of the drain.  Its landings' files are written (each
// file's data flushed) as the messages come; the folders' names, the seen
// records and the acknowledgements wait for finishPage.
struct drainPage {
  struct Record {
    std::string id;
    protocol::Envelope envelope;  // only what recordSeen reads
    Landing where;
    Delivery delivery;     // inbox and held
    bool refused = false;  // a replay later in the page was refused under this id
  };
  std::vector<Record> records;
  Unrecorded unrecorded;
  std::vector<std::string> acks;  // listed ids, in the list's order
  std::set<std::string, std::less<>> folders;  // whose entries changed
};

namespace {

// The folder a message that lands is kept in; the other is where an
// earlier copy of it may be.
std::string_view folderOf(Landing where) { return where == Landing::kInbox ? "inbox" : "held"; }
std::string_view otherFolder(Landing where) { return where == Landing::kInbox ? "held" : "inbox"; }

// The page made durable, then acknowledged: each changed folder flushed
// once, then one update with every seen record (with the owed record of an
// inbox delivery when owing, and the removal of a `refused` record), then
// one DELETE per message in the list's order.  Nothing is acknowledged
// before its seen records are on the disk; a failure leaves the rest to
// the next pass, which finds the landed files again or the seen records.
Error finishPage(Mailbox& m, const Context& ctx, Receiving& with, drainPage& page, Received* out) {
  for (const std::string& folder : page.folders) NEVRIK_TRY(syncDir(m.path({folder})));
  page.folders.clear();
  if (!page.records.empty()) {
    Error recorded = m.update([&](Store& s) -> Error {
      for (drainPage::Record& r : page.records) {
        NEVRIK_TRY(recordSeen(s, r.id, r.envelope));
        if (out->owing && r.where == Landing::kInbox) {
          Result<std::string> key = with.owe ? with.owe(s, r.id) : owe(s, r.id);
          if (!key.ok()) return key.error();
          r.delivery.owed = std::move(*key);
        }
        if (!r.refused) NEVRIK_TRY(s.del("refused", r.id));
      }
      return {};
    });
    if (!recorded.ok()) return recorded;
    for (drainPage::Record& r : page.records) {
      if (r.where == Landing::kInbox) {
        out->Delivered.push_back(std::move(r.delivery));
      } else if (r.where == Landing::kHeld) {
        out->Held.push_back(std::move(r.delivery));
      } else {
        out->Blocked.push_back(r.id);
      }
    }
    page.records.clear();
    page.unrecorded = {};
  }
  std::vector<std::string> acks = std::move(page.acks);
  page.acks.clear();
  for (const std::string& id : acks) {
    const std::string path = mailboxPath(m, "/messages/" + id);
    Partial<Answer> a = ownerWith(m, ctx, "DELETE", path, nullptr, Send::None(), Into::None());
    if (!a.ok() && codeOf(a.error) != "message_not_found") return a.error;
  }
  return {};
}

}  // namespace


Result<std::optional<std::string>> ifNoneMatch(Mailbox& m) {
  Result<std::optional<std::string>> v = stateGet(m, kBox, kETag);
  if (!v.ok()) return v.error();
  if (*v && wellFormedTag(**v)) return std::move(*v);
  return std::optional<std::string>();
}

Error keepETag(Store& s, const protocol::MessageList& list, std::string_view tag) {
  if (list.TotalCount == 0 && list.Messages.empty() && wellFormedTag(tag)) return s.put(kBox, kETag, tag);
  return s.del(kBox, kETag);
}

Partial<uint64_t> receiveOne(Mailbox& m, const Context& ctx, Receiving& with, const senders& from,
                             const protocol::MessageInfo& listed, drainPage& page, Received* out) {
  const std::string path = mailboxPath(m, "/messages/" + listed.ID);

  Result<bool> seen = seenHash(m, listed.ID);
  if (!seen.ok()) return {0, seen.error()};
  if (*seen || page.unrecorded.ids.contains(listed.ID)) {
    page.acks.push_back(listed.ID);
    return {0, {}};
  }

  const std::string call = "GET " + path;
  uint64_t fetched = 0;
  // A resumed download whose result is not the listed id is fetched once
  // more from byte 0: its kept bytes, or the server's answer to the Range,
  // may be what is wrong, and a refusal would lose a sound message.
  std::unique_ptr<partial> p;
  std::optional<earlyOpen> early;  // of *p: stopped before p goes
  const Decryption& decrypt = with.judging.decrypt;
  for (int attempt = 0;; attempt++) {
    early.reset();
    Result<std::unique_ptr<partial>> r = resume(m, listed.ID, listed.Size);
    if (!r.ok()) return {fetched, r.error()};
    p = std::move(*r);
    // A failure to load is the judge's to report, after the download.
    if (listed.Size >= kDigestAside && decrypt.openArriving && decrypt.load().ok()) early.emplace(decrypt, *p);
    std::optional<http::Headers> range = p->ask();
    ciphertext c = ciphertext::Fetch(call, listed.Size, p.get());
    Partial<Answer> a = ownerWith(m, ctx, "GET", path, range ? &*range : nullptr, Send::None(), Into::Cipher(c));
    fetched += p->got();
    if (Error e = p->end(); !e.ok()) return {fetched, e};
    if (!a.ok()) {
      const std::string_view code = codeOf(a.error);
      if (code == "message_not_found") return {0, p->drop()};
      if (code == "fetch_rate_limited") {
        const APIError* api = As<APIError>(a.error);
        if (api->RetryAfter > std::chrono::seconds(0)) return {0, MakeError<PacedError>(api->RetryAfter, a.error)};
      }
      return {fetched, a.error};
    }
    if (p->kept() > 0 && attempt == 0 && (!c.fetched() || p->sum() != listed.ID)) {
      if (Error e = p->drop(); !e.ok()) return {fetched, e};
      continue;
    }
    break;
  }

  const ByteSpan bytes = p->have();
  const std::string id = p->sum();
  const Unrecorded* outer = std::exchange(with.judging.unrecorded, &page.unrecorded);
  // A message whose id is not the listed one is refused, its ciphertext
  // kept, even when the judge would land it; any other that lands needs
  // its download no more once judged.
  std::function<void()> outerJudged =
      std::exchange(with.judging.judged, [&p, same = id == listed.ID] {
        if (same) p->release();
      });
  std::function<std::string(const protocol::Address&)> outerDir =
      std::exchange(with.judging.keptDir, [&m, &from](const protocol::Address& sender) {
        const Landing where = from.land(sender);
        return where == Landing::kDropped ? std::string() : m.path({folderOf(where)});
      });
  Result<Judged> j = judge(m, ctx, bytes, id, with.judging, early ? &*early : nullptr);
  with.judging.unrecorded = outer;
  with.judging.judged = std::move(outerJudged);
  with.judging.keptDir = std::move(outerDir);
  if (!j.ok()) return {fetched, j.error()};
  if (!j->refusal && id != listed.ID) {
    j->refusal = Refusal{id, std::string(kIDMismatch), "the server's id for it is not the SHA-256 of its ciphertext",
                         j->findings};
    j->duplicate = false;
    j->delivery.reset();
  }

  if (j->refusal) {
    j->refusal->ID = id;
    if (Error e = keepRefused(m, listed, bytes, *j->refusal); !e.ok()) return {fetched, e};
    // A landing earlier in the page would delete the record just kept.
    for (drainPage::Record& r : page.records) r.refused = r.refused || r.id == id;
    out->Refused.push_back(std::move(*j->refusal));
  } else if (j->duplicate) {
    // Its own file may be there all the same: landed by a pass whose seen
    // records a crash lost, before another copy of the same msg_id (its
    // sender's flush posted it again) came first in a list and was
    // recorded.  It goes, so that the message is kept once whatever order
    // the server lists its copies in.
    const std::string name = id + ".json";
    for (std::string_view folder : {std::string_view("inbox"), std::string_view("held")}) {
      Result<bool> gone = removeStale(m.path({folder, name}));
      if (!gone.ok()) return {fetched, gone.error()};
      if (*gone) page.folders.emplace(folder);
    }
    out->Duplicates.push_back(id);
  } else {
    Delivery& d = *j->delivery;
    d.ID = id;
    const Landing where = from.land(d.Envelope.From);
    const std::string name = id + ".json";
    if (where != Landing::kDropped) {
      // The kept line, and a copy of the same id in the other folder (an
      // earlier landing whose seen records a crash lost, before the policy
      // changed) removed, so that one message is in one place.
      const std::string_view folder = folderOf(where);
      const std::string_view other = otherFolder(where);
      m.sweepOnce(folder);
      const std::string file = m.path({folder, name});
      Error e = !j->kept.empty() && j->kept.dir() == dirOf(file) ? writeNoDirSync(file, std::move(j->kept))
                                                                 : writeNoDirSync(file, d.Line, NewPrivateTemp);
      if (!e.ok()) return {fetched, e};
      page.folders.emplace(folder);
      Result<bool> gone = removeStale(m.path({other, name}));
      if (!gone.ok()) return {fetched, gone.error()};
      if (*gone) page.folders.emplace(other);
    }
    Result<bool> gone = removeStale(m.path({"refused", name}));
    if (!gone.ok()) return {fetched, gone.error()};
    if (*gone) page.folders.emplace("refused");
    page.unrecorded.ids.insert(id);
    page.unrecorded.senders.insert(senderKey(d.Envelope.From.String(), d.Envelope.MsgID));
    // The seen records take its sender, date and msg_id: the body, as
    // much as 16 MiB, is not copied into the page's record.
    protocol::Envelope recorded;
    recorded.From = d.Envelope.From;
    recorded.SentAt = d.Envelope.SentAt;
    recorded.MsgID = d.Envelope.MsgID;
    drainPage::Record r{id, std::move(recorded), where, {}, false};
    if (where != Landing::kDropped) r.delivery = std::move(d);
    page.records.push_back(std::move(r));
  }
  // A whole download's partial file goes now: until the acknowledgement
  // the server still holds every byte of it, so a crash before the page's
  // records costs at most this fetch again.
  if (Error e = p->drop(); !e.ok()) return {fetched, e};
  page.acks.push_back(listed.ID);
  return {fetched, {}};
}

Error drainPages(Mailbox& m, const Context& ctx, Receiving& with, Received* out) {
  std::optional<Result<senders>> read;
  if (with.from == nullptr) read.emplace(readSenders(m));
  const Result<senders>& from = with.from != nullptr ? *with.from : *read;
  if (!from.ok()) return from.error();
  const std::string list = mailboxPath(m, "/messages");
  std::string cursor;
  uint64_t messages = 0, bytes = 0;
  for (size_t page = 0;; page++) {
    if (page == kMaxPages) {
      out->More = true;
      return {};
    }
    std::string path = list;
    if (!cursor.empty()) path += "?cursor=" + cursor;
    std::optional<std::string> sent;
    http::Headers headers;
    if (page == 0) {
      Result<std::optional<std::string>> tag = ifNoneMatch(m);
      if (!tag.ok()) return tag.error();
      sent = std::move(*tag);
      if (sent) headers.Set("If-None-Match", *sent);
    }
    protocol::MessageList got;
    Partial<Answer> a = ownerWith(m, ctx, "GET", path, sent ? &headers : nullptr, Send::None(), Into::Record(&got));
    // A 304 to a list request that asked no condition is the request
    // path's error; here it is the list's own: a 304 about another tag.
    if (!a.ok() && !(a.value.status == 304 && !sent)) return a.error;
    if (page == 0) {
      out->listedAt = m.now ? m.now->Now() : SystemClock::Shared()->Now();
      NEVRIK_TRY(pruneSeen(m, out->listedAt));
    }
    std::optional<std::string_view> retry = a.value.headers.Get("Retry-After");
    Result<uint64_t> poll = protocol::PollInterval(retry ? *retry : std::string_view());
    if (!poll.ok()) return WrapAll("GET " + list, {poll.error()});
    out->PollAfter = std::min(*poll, kMaxPollAfter);

    std::optional<std::string_view> etag = a.value.headers.Get("ETag");
    if (a.value.status == 304) {
      if (sent && etag && sameTag(*etag, *sent)) return {};
      NEVRIK_TRY(m.update([](Store& s) { return s.del(kBox, kETag); }));
      return Error::New("GET " + list + ": a 304 about another tag than the one the poll sent");
    }
    if (page == 0) NEVRIK_TRY(m.update([&](Store& s) { return keepETag(s, got, etag ? *etag : ""); }));

    // Every way out of the page finishes it first: what it landed is
    // recorded and acknowledged, also before the error of the message that
    // stopped it.
    drainPage landed;
    auto finish = [&](Error err) -> Error {
      Error done = finishPage(m, ctx, with, landed, out);
      if (err.ok()) return done;
      return done.ok() ? err : Join({err, done});
    };
    for (const protocol::MessageInfo& listed : got.Messages) {
      if (!IsID(listed.ID)) continue;
      if (messages >= kMaxMessages || bytes >= kMaxBytes || Is(ctx.Cause(), errDrainTime())) {
        out->More = true;
        return finish({});
      }
      Partial<uint64_t> one = receiveOne(m, ctx, with, *from, listed, landed, out);
      if (const PacedError* paced = As<PacedError>(one.error)) {
        out->More = true;
        out->Paced = paced->Wait;
        return finish({});
      }
      if (!one.ok()) return finish(one.error);
      messages++;
      bytes += one.value;
    }
    NEVRIK_TRY(finish({}));
    if (!got.NextCursor) return {};
    cursor = *got.NextCursor;
  }
}

bool renewalMends(const Error& err) {
  if (As<AboutOther>(err) != nullptr) return false;
  if (const RefusedError* r = As<RefusedError>(err); r != nullptr && r->renews) return true;
  return codeOf(err) == "mailbox_not_found";
}

bool mendable(Mailbox& m, const Error& err) {
  if (ownRevoked(std::span<const Error>(&err, 1)) != nullptr) return false;
  return renewalMends(err) || usesRevoked(m);
}

Error drain(Mailbox& m, const Context& ctx, Receiving& with, Received* out) {
  Error e = drainPages(m, ctx, with, out);
  if (!e.ok() && Is(ctx.Cause(), errDrainTime()) && (Is(e, ErrDeadlineExceeded) || Is(e, ErrCanceled))) {
    out->More = true;
    return {};
  }
  return e;
}

// ---- The pass. ----

Error prekeyKept(Mailbox& m) {
  Result<std::vector<uint64_t>> lost = lostPrekeys(m);
  if (!lost.ok()) return lost.error();
  if (lost->empty()) return {};
  std::string which;
  for (uint64_t serial : *lost) {
    if (!which.empty()) which += ", and ";
    which += "prekey " + std::to_string(serial) + ", which is not at " + prekeyFile(m, serial);
  }
  return refuse("this mailbox's state file records " + which +
                ": put rotating-keys-dir right, or run nevrik prekey renew, which publishes a new prekey and "
                "forgets each one missing, after which recv refuses and acks every message sealed to it, and "
                "those messages are lost");
}

Receiving receiving(Mailbox& m) {
  // The identities are read at the first message that needs them and kept
  // for the rest of the pass; a failure is read again at the next message,
  // since the message it failed stays on the server.
  auto ids = std::make_shared<std::optional<PrekeyIdentities>>();
  Receiving with;
  with.judging.decrypt.load = [&m, ids]() -> Error {
    if (ids->has_value()) return {};
    Result<PrekeyIdentities> got = prekeyIdentities(m);
    if (!got.ok()) return got.error();
    ids->emplace(std::move(*got));
    return {};
  };
  with.judging.decrypt.open = [ids](ByteSpan ciphertext, const age::OpenedWatch& watch) -> Result<RawBuffer> {
    if (!ids->has_value()) return ErrNoPrekeys;
    return decryptWatching(ciphertext, **ids, watch);
  };
  with.judging.decrypt.openArriving = [ids](ByteSpan ciphertext, const age::OpenedWatch& watch,
                                            const age::Arriving& arriving) -> Result<RawBuffer> {
    if (!ids->has_value()) return ErrNoPrekeys;
    return decryptArriving(ciphertext, **ids, watch, arriving);
  };
  with.judging.decrypt.noStanza = [](const Error& e) { return Is(e, ErrNoNativeStanza); };
  with.judging.decrypt.manyStanzas = [](const Error& e) { return Is(e, ErrManyNativeStanzas); };
  // The sender of every message taken is pinned in the peers record.
  with.judging.pin = pin;
  return with;
}

namespace {

// The access list after a renewal is checked against the one the server
// holds (a renewal may have registered the mailbox afresh); otherwise only
// synced.  True when the server's list was replaced.
Partial<bool> aclAt(Mailbox& m, const Context& ctx, bool renewed, const Result<senders>& from) {
  if (!renewed) return {false, from.ok() ? syncACL(m, ctx, *from) : from.error()};
  Result<bool> replaced = checkACL(m, ctx);
  if (!replaced.ok()) return {false, replaced.error()};
  return {*replaced, Error()};
}

const Error* ownRevokedOf(std::initializer_list<const Error*> errs) {
  for (const Error* e : errs) {
    if (ownRevoked(std::span<const Error>(e, 1)) != nullptr) return e;
  }
  return nullptr;
}

}  // namespace

Partial<std::optional<Received>> receive(Mailbox& m, const Context& ctx, bool owing) {
  Receiving with = receiving(m);
  return receiveWith(m, ctx, owing, with);
}

Partial<std::optional<Received>> receiveWith(Mailbox& m, const Context& ctx, bool owing, Receiving& with) {
  if (Error e = keysMatch(m); !e.ok()) return {std::nullopt, e};
  if (Error e = prekeyKept(m); !e.ok()) return {std::nullopt, e};
  Lookups lookups;
  with.judging.lookups = &lookups;

  Partial<std::optional<protocol::Prekey>> renewed = renewIfDue(m, ctx);
  Error renewErr = renewed.error;
  std::optional<protocol::Prekey> prekey = std::move(renewed.value);
  // The lists are read once, under this lock, for the sync and the drain.
  const Result<senders> from = readSenders(m);
  const Result<senders>* outer = std::exchange(with.from, &from);
  struct Restore {
    Receiving& with;
    const Result<senders>* outer;
    ~Restore() { with.from = outer; }
  } restore{with, outer};
  Partial<bool> acl = aclAt(m, ctx, prekey.has_value(), from);
  Error aclErr = acl.error;
  bool replaced = acl.value;

  std::optional<Received> out(std::in_place);
  out->owing = owing;
  auto [dctx, end] = WithTimeout(ctx, drainBound(m), errDrainTime());

  Error err = drain(m, dctx, with, &*out);
  if (!err.ok() && !prekey && renewErr.ok() && mendable(m, err)) {
    Partial<std::optional<protocol::Prekey>> again = renewNow(m, ctx);
    renewErr = again.error;
    if (again.value) {
      prekey = std::move(again.value);
      Partial<bool> after = aclAt(m, ctx, true, from);
      aclErr = after.error;
      replaced = replaced || after.value;
      err = drain(m, dctx, with, &*out);
      if (!err.ok() && mendable(m, err)) {
        Error held = holdRenewal(
            m, WrapAll("it was taken, and the drain after it was refused as the one before", {err}), Transient(err));
        if (!held.ok()) err = Join({err, held});
      }
    }
  }

  out->Renewed = prekey;
  out->ACLReplaced = replaced;
  if (const Error* own = ownRevokedOf({&err, &renewErr, &aclErr})) {
    Error revoked = *own;
    end();
    return {std::move(out), std::move(revoked)};
  }
  if (!err.ok() && Transient(renewErr) && renewalMends(err)) err = MakeError<RenewalOwed>(err);
  out->RenewErr = renewErr;
  out->ACLErr = aclErr;

  Result<std::optional<NotMade>> notMadeRecord = notMade(m);
  if (!notMadeRecord.ok()) {
    if (err.ok()) err = notMadeRecord.error();
  } else {
    out->NotMade = std::move(*notMadeRecord);
  }

  if (out->listedAt != Time{}) {
    if (err.ok() && !out->More) {
      err = dropRetired(m, out->listedAt);
      if (err.ok()) err = dropPartials(m);
    }
    if (Error e = prune(m, out->listedAt); !e.ok() && err.ok()) err = e;
  }
  if (std::optional<Duration> n = ownLifetime(m)) out->receiveWithin = RecvWithin(*n);
  end();
  return {std::move(out), std::move(err)};
}

}  // namespace nevrik::client
