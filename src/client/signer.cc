/*
 * Picks the mailbox's signer from its stored prekey statements and produces the Authorization
 * value for its requests. A serial leads through rankOf to the certificate its statement was
 * signed under: zero selects the identity, anything else the worker kept for that prekey. pass
 * first tries the stored record; on a miss it signs a new one through currentSigner and signPass
 * and stores it with keepPass. Several answers are remembered on the Mailbox or in its state memo,
 * so that repeated calls skip the work.
 */
#include "client/signer.h"

#include <chrono>

#include "base/text.h"
#include "client/api.h"
#include "client/errors.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/rekey.h"
#include "client/revocation.h"
#include "client/store.h"
#include "client/work.h"
#include "http/url.h"
#include "protocol/pass.h"
#include "protocol/prekey.h"
#include "protocol/servername.h"
#include "protocol/version.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kPassKey = "pass";

// A kept pass is reused while more than this is left of it...
constexpr auto kPassMargin = std::chrono::seconds(30);
// ...and no more than a new pass has (more means the clock went back).
constexpr auto kPassAtMost = protocol::kPassLifetime;

// 7 days and an hour: a certificate must run longer to sign messages at all.
constexpr int64_t kShortestCertificate = protocol::kSignsMessagesSeconds + protocol::kCertificateBackdate;

// Rounds down, also before 1970: half a second before the epoch gives -1, not 0.
int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The kept statement and its signature are parsed together, and the certificate part of their
// order key is the answer. A missing record is an error and not a zero, since zero would select
// the identity.
Result<uint64_t> rankOf(Mailbox& m, uint64_t serial) {
  Result<std::optional<PrekeyRecord>> r = prekeyOf(m, serial);
  if (!r.ok()) return r.error();
  if (!*r) return Error::New("the mailbox's state file keeps no statement of prekey " + std::to_string(serial));
  Result<protocol::PrekeyOrderKey> order = protocol::PrekeyOrder((*r)->statement(), (*r)->signature());
  if (!order.ok())
    return Wrap("the mailbox's state file keeps a statement of prekey " + std::to_string(serial) +
                    " that does not parse",
                order.error());
  return order->certificate;
}

Result<MailboxSigner> signerOf(Mailbox& m, uint64_t serial) {
  // Asked before the state is read, so an ended mailbox gets that error and not one about a
  // missing record or key.
  NEVRIK_TRY(m.finished());
  Result<uint64_t> rank = rankOf(m, serial);
  if (!rank.ok()) return rank.error();
  if (*rank == 0) {
    if (!m.identity) return Error::New("this mailbox has no identity to sign with");
    return MailboxSigner{m.identity.get(), nullptr, std::nullopt};
  }
  Result<Worker> w = worker(m, serial);
  if (!w.ok()) return w.error();
  MailboxSigner out;
  out.work = std::move(w->work);
  // The Work lives on the heap, so this raw pointer survives a move of the result; work must be
  // filled first.
  out.signer = out.work.get();
  out.certificate = std::move(w->certificate);
  return out;
}

Result<MailboxSigner> currentSigner(Mailbox& m) {
  Result<uint64_t> published = publishedSerial(m);
  if (!published.ok()) return published.error();
  if (*published == 0)
    return Error::New(
        "this mailbox has published no prekey: nevrik init registers it, and nevrik prekey renew recovers one "
        "restored from its identity");
  return signerOf(m, *published);
}

Result<bool> certified(Mailbox& m) {
  Result<uint64_t> published = publishedSerial(m);
  if (!published.ok()) return published.error();
  // No published prekey is a plain no here, where currentSigner makes it an error.
  if (*published == 0) return false;
  Result<uint64_t> rank = rankOf(m, *published);
  if (!rank.ok()) return rank.error();
  return *rank != 0;
}

Result<bool> madeCertificate(Mailbox& m) {
  Result<std::vector<uint64_t>> serials = prekeys(m);
  if (!serials.ok()) return serials.error();
  for (uint64_t n : *serials) {
    Result<uint64_t> rank = rankOf(m, n);
    // An unreadable statement ends the search with its error, unless an earlier serial has already
    // answered yes.
    if (!rank.ok()) return rank.error();
    if (*rank != 0) return true;
  }
  return false;
}

bool usesRevoked(Mailbox& m) {
  // Kept for the address it was asked of: the answer reads that address's
  // revocation.
  const std::string address = m.id ? m.id->Address().String() : std::string();
  MemoRead memo(m);
  if (memo.get() && memo.get()->usesRevoked && memo.get()->usesRevoked->first == address)
    return memo.get()->usesRevoked->second;
  bool uses = false;
  // A read failure answers false but keeps that answer out of the memo, so a later call reads
  // again. Having no published prekey is not a failure, and its false is kept.
  bool failed = false;
  if (Result<uint64_t> published = publishedSerial(m); !published.ok()) {
    failed = true;
  } else if (*published != 0) {
    Result<uint64_t> rank = rankOf(m, *published);
    failed = !rank.ok();
    uses = rank.ok() && *rank != 0 && ownRevokes(m, *rank);
  }
  if (StateMemo* keep = memo.keep(); keep && !failed) keep->usesRevoked = std::pair{address, uses};
  return uses;
}

Result<Duration> certificateLifetime(Mailbox& m, const Context& ctx) {
  // A lifetime worked out earlier is returned without asking the server again.
  if (m.lifetime > Duration::zero()) return m.lifetime;
  protocol::ServerDocument doc;
  Partial<Answer> a = call(m, ctx, "GET", "/v1/", Send::None(), nullptr, Into::Record(&doc));
  if (!a.ok())
    return Wrap(
        "this mailbox's server's document could not be read, so no certificate is made: a certificate runs for the "
        "longest the server takes, which the document names",
        a.error);
  // Compared as unsigned and before the cast, so that a huge figure from the server becomes the
  // cap and not a negative number.
  const int64_t max = doc.MaxCertificateLifetime >= static_cast<uint64_t>(protocol::kMaxCertificateSeconds)
                          ? protocol::kMaxCertificateSeconds
                          : static_cast<int64_t>(doc.MaxCertificateLifetime);
  const int64_t configured = std::chrono::floor<std::chrono::seconds>(m.certLife).count();
  // The configured figure can shorten the lifetime but not extend it: with max at 2,592,000
  // seconds, 864,000 configured gives 864,000, while 0, a negative figure or 5,000,000 gives
  // 2,592,000.
  int64_t lifetime = configured > 0 && configured < max ? configured : max;
  // Equal is refused too: the limit is 604,800 + 3,600 = 608,400 seconds, so 608,401 is the
  // shortest that goes on.
  if (lifetime <= kShortestCertificate)
    return refuse("this mailbox's server takes no certificate longer than " + std::to_string(lifetime) +
                  " seconds, which leaves none to sign messages under: a message is signed only under a "
                  "certificate with more than 7 days left, and one begins an hour before it is made, so no "
                  "certificate is made here; the identity, which needs none, signs instead unless the mailbox has "
                  "published a statement under a certificate");
  // A certificate begins an hour before now and may not end past the last
  // second a certificate can name.
  const int64_t begins = unixSeconds(m.now->Now()) - protocol::kCertificateBackdate;
  if (const int64_t room = protocol::kLastCertificateSecond - begins; room < lifetime) lifetime = room;
  m.lifetime = std::chrono::seconds(lifetime);
  return m.lifetime;
}

Result<std::string> serverNameOf(std::string_view url) {
  Result<http::Url> u = http::ParseUrl(url);
  if (!u.ok() || u->host.empty())
    return Error::New("the URL " + QuotePrefix(url, 80) + " has no host to name in a pass");
  std::string name = protocol::ServerName(u->Authority());
  NEVRIK_TRY(protocol::CheckServerName(name));
  return name;
}

Result<std::string> serverName(const Mailbox& m) {
  // Every pass names it: made once from the base it stands for.
  if (m.serverNamed && m.serverNamed->first == m.base) return m.serverNamed->second;
  Result<std::string> name = serverNameOf(m.base);
  // Replaces a name kept for an earlier base; a failure is not kept, so the next call tries again.
  if (name.ok()) m.serverNamed.emplace(m.base, *name);
  return name;
}

Result<std::string> passRecord(const Mailbox& m, std::string_view text) {
  Result<std::string> name = serverName(m);
  if (!name.ok()) return name.error();
  // reusableWith splits the record at its first LF, so the name must come first and the text
  // follow unchanged.
  std::string out = std::move(*name);
  out += '\n';
  out += text;
  return out;
}

Result<std::string> signPass(Mailbox& m, sign::Signer& signer) {
  if (!m.id) return Error::New("this mailbox has no identity to sign a pass for");
  Result<std::string> name = serverName(m);
  if (!name.ok()) return name.error();
  // finished is left to signer.Pass: the identity and the working key both ask it before they
  // sign.
  Result<protocol::NewPassResult> made = signer.Pass(m.id->Address(), *name, m.now->Now());
  if (!made.ok()) return made.error();
  return std::move(made->authorization);
}

Error keepPass(Mailbox& m, std::string_view text) {
  // Built before the update begins, so a base URL that yields no server name leaves the state as
  // it was.
  Result<std::string> record = passRecord(m, text);
  if (!record.ok()) return record.error();
  return m.update([&](Store& s) { return s.put(kBoxBucket, kPassKey, *record); });
}

Error dropPass(Mailbox& m) {
  // With no record left, the next call of pass signs a new one.
  return m.update([](Store& s) { return s.del(kBoxBucket, kPassKey); });
}

namespace {

// The address and last second of a pass's text, when it reads; through the
// memo when given one, which keeps them for the same text.
std::optional<std::pair<protocol::Address, int64_t>> passFacts(std::string_view text, StateMemo* memo) {
  // Empty facts are kept as well, so a text that does not parse is not parsed again while it stays
  // the same.
  if (memo != nullptr && memo->pass && memo->pass->text == text) return memo->pass->facts;
  std::optional<std::pair<protocol::Address, int64_t>> facts;
  if (Result<protocol::Pass> p = protocol::ParsePass(text); p.ok()) facts = std::pair{p->address(), p->not_after_unix()};
  // text is a view into the caller's record, so the memo takes its own copy.
  if (memo != nullptr) memo->pass = StateMemo::KeptPass{std::string(text), facts};
  return facts;
}

// Answers with a view into record, which must outlive the result. A record without LF, for another
// server or address, or with an unreadable pass gives none, and pass then signs a fresh one.
std::optional<std::string_view> reusableWith(std::string_view record, std::string_view server,
                                             const protocol::Address& address, Time now, StateMemo* memo) {
  const size_t lf = record.find('\n');
  if (lf == std::string_view::npos || record.substr(0, lf) != server) return std::nullopt;
  std::string_view text = record.substr(lf + 1);
  std::optional<std::pair<protocol::Address, int64_t>> facts = passFacts(text, memo);
  if (!facts || facts->first != address) return std::nullopt;
  // The end is any time stamp the pass names: compared in whole seconds
  // first, so that one far from now cannot overflow the difference.
  const int64_t end = facts->second;
  const int64_t at = unixSeconds(now);
  // At 1000.5 seconds, at is 1000: an end of 1000 or of 1602 stops here. The extra second leaves
  // the close cases to the exact check below, where 1601 leaves 600.5 seconds and is too long,
  // 1030 leaves 29.5 and is too short, and 1031 leaves 30.5 and is reused.
  if (end <= at || end > at + std::chrono::duration_cast<std::chrono::seconds>(kPassAtMost).count() + 1)
    return std::nullopt;
  const Duration left = Time(std::chrono::seconds(end)) - now;
  if (left <= kPassMargin || left > kPassAtMost) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string_view> reusablePass(std::string_view record, std::string_view server,
                                             const protocol::Address& address, Time now) {
  // There is no mailbox here to take a memo from, so the pass is parsed on each call.
  return reusableWith(record, server, address, now, nullptr);
}

Result<std::string> pass(Mailbox& m, const Context& /*ctx*/) {
  NEVRIK_TRY(m.finished());
  Result<std::string> name = serverName(m);
  if (!name.ok()) return name.error();
  if (!m.id) return Error::New("this mailbox has no identity to sign a pass for");
  Result<std::optional<std::string>> kept = stateGet(m, kBoxBucket, kPassKey);
  if (!kept.ok()) return kept.error();
  if (*kept) {
    // What comes back is a view into kept, which ends with this function, so the text is copied
    // out.
    if (std::optional<std::string_view> reused =
            reusableWith(**kept, *name, m.id->Address(), m.now->Now(), stateMemo(m)))
      return std::string(*reused);
  }
  Result<MailboxSigner> signer = currentSigner(m);
  if (!signer.ok()) return signer.error();
  Result<std::string> fresh = signPass(m, *signer->signer);
  if (!fresh.ok()) return fresh.error();
  // A new pass that cannot be stored is not handed out; the caller gets the state's error instead.
  NEVRIK_TRY(keepPass(m, *fresh));
  return fresh;
}

}  // namespace nevrik::client
