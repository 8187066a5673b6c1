// The server side of sending: the recipient's record, sealing an entry,
// posting it, and the send and flush around them.
#include "client/send.h"

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "client/acl.h"
#include "client/api.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/kept.h"
#include "client/known.h"
#include "client/lock.h"
#include "client/peer.h"
#include "client/revocation.h"
#include "client/senders.h"
#include "client/signer.h"
#include "client/store.h"
#include "protocol/api.h"
#include "protocol/keytypes.h"
#include "protocol/pad.h"
#include "protocol/prekey.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kKept = " (kept in the outbox: retry with nevrik outbox flush)";
// Room for the armored signature sealed after the line: one by a working
// key carries its certificate, and none comes near this.
constexpr uint64_t kSignatureRoom = 8192;

// A message from this size on has its digests and its files' writes begun
// on threads beside the rest; below it each costs less than a thread's
// start and join, and runs where it is asked for (a deferred future).
constexpr size_t kAside = 1u << 20;
std::launch aside(size_t n) { return n >= kAside ? std::launch::async | std::launch::deferred : std::launch::deferred; }

// The bytes of one post.
class Posted final : public Ciphertext {
 public:
  explicit Posted(ByteSpan data) : data_(data) {}
  ByteSpan bytes() const override { return data_; }
  std::pair<Error, Error> read(const Answer&, http::Body&) override { return {}; }

 private:
  ByteSpan data_;
};

std::string fileName(const std::string& entry) { return entry.substr(entry.rfind('/') + 1) + ".P"; }

// "<err's words>" and more, err staying reachable.
Error around(const Error& err, std::string_view after) { return Reworded(err.message() + std::string(after), err); }

bool undeliverable(std::string_view c) {
  return c == "invalid_address" || c == "content_too_large" || c == "sender_not_allowed";
}

}  // namespace

// The recipient's record, read afresh for every sealing: its identity must
// be the pinned one (or, on first contact, the address's), its prekey
// statement verify at this clock, not go below the position already
// pinned, and lie within what a server takes, and the key be one this
// client encrypts to.  What passed is pinned in the same state update.
Result<resolvedPrekey> resolve(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& to) {
  const bool own = m.Address() != nullptr && *m.Address() == to;
  Result<bool> kept = revoked(m, to);
  if (!kept.ok()) return kept.error();
  if (*kept) return revokedError(to, own);
  Result<MailboxRead> read = readMailbox(m, ctx, lookups, to);
  if (!read.ok()) {
    Error err = read.error();
    if (code(err) == "mailbox_revoked") {
      err = around(err, "; it showed no revocation of " + to.String() +
                            " that verifies, so this mailbox does not take that address as revoked");
    }
    return lookupError(err);
  }
  if (read->revoked) return revokedError(to, own);
  const protocol::MailboxResponse& record = *read->record;
  Result<protocol::Identity> identity = identityOf(m, AsText(record.Identity.span()), to);
  if (!identity.ok()) return identity.error();
  const std::string statement(AsText(record.Prekey.span()));
  const Time now = m.now->Now();
  Result<protocol::VerifiedPrekey> v =
      protocol::VerifyPrekey(*identity, statement, AsText(record.PrekeySignature.span()), now);
  if (!v.ok()) {
    if (As<protocol::UnsupportedPrekey>(v.error()) != nullptr) {
      return refuseWithCode("unsupported_prekey_type", to.String() +
                                                           "'s prekey is an age recipient of a type this client "
                                                           "cannot encrypt to, so nothing is sent");
    }
    if (v.error().message().find(protocol::kPrekeyNotBegunWords) != std::string::npos) {
      return refuse(to.String() + "'s prekey: " + v.error().message() +
                    ", by this machine's clock: a certificate starts an hour before it is made, so check the "
                    "clock");
    }
    return refuse(to.String() + "'s prekey: " + v.error().message());
  }
  Result<std::optional<protocol::RevokedCertificates>> certs = revokedCerts(m, to);
  if (!certs.ok()) return certs.error();
  if (*certs && v->prekey.Rank > 0 && (*certs)->Revokes(v->prekey.Rank)) {
    return refuse(to.String() +
                  "'s prekey is signed under a certificate its identity has revoked: its owner must publish a new "
                  "one");
  }
  std::optional<PeerRecord> seen;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<std::optional<PeerRecord>> r = peerOf(s, to);
    if (!r.ok()) return r.error();
    seen = std::move(*r);
    return {};
  }));
  if (seen) NEVRIK_TRY(rollbackRefusal(to, seen->Rank, seen->Serial, v->prekey.Rank, v->prekey.Serial));
  if (!(v->prekey.NotAfter > now)) {
    return refuse(to.String() + "'s prekey has expired: its owner must publish a new one");
  }
  if (v->prekey.NotAfter > now + std::chrono::seconds(694800)) {
    return refuse(to.String() + "'s prekey ends further ahead than any server takes, 8 days and an hour");
  }
  if (m.id && !protocol::AcceptsSender(m.id->Type(), record.SenderKeyTypes)) {
    return refuse(to.String() + "'s client does not verify identities of this mailbox's key type, " + m.id->Type() +
                  ", so it would refuse this mailbox's messages: nothing is sent");
  }
  Error kept_error = m.update([&](Store& s) -> Error {
    Result<PeerRecord> r = pinned(s, *identity);
    if (!r.ok()) return r.error();
    r->Serial = v->prekey.Serial;
    r->Rank = v->prekey.Rank;
    r->Prekey = record.Prekey;
    r->PrekeySignature = record.PrekeySignature;
    return keepPeer(s, *r, to);
  });
  if (!kept_error.ok()) return kept_error;
  return resolvedPrekey{std::move(v->prekey), std::move(v->signer), statement};
}

Result<sealed> seal(Mailbox& m, const Context& ctx, const Result<std::string>& line, Lookups* lookups,
                    const protocol::Address& to, heldEntry* held) {
  if (!line.ok()) return line.error();
  if (m.id == std::nullopt) return refuse("the outbox entry is not an envelope this mailbox made for that address");
  const std::string_view text = held != nullptr ? held->line : std::string_view(*line);
  // The held envelope is what the send read this same line back as.
  Result<protocol::Envelope> env = held != nullptr && held->envelope
                                       ? Result<protocol::Envelope>(*std::exchange(held->envelope, std::nullopt))
                                       : protocol::OpenEnvelopeRecord(text, m.id->Address(), to);
  if (!env.ok() || env->Identity != m.id->Document() || !text.ends_with('\n')) {
    return refuse("the outbox entry is not an envelope this mailbox made for that address");
  }
  Result<MailboxSigner> signer = currentSigner(m);
  if (!signer.ok()) return signer.error();
  Result<std::optional<protocol::RevokedCertificates>> own = revokedCerts(m, m.id->Address());
  if (!own.ok()) return own.error();
  if (signer->certificate) {
    std::optional<uint64_t> through;
    if (*own) through = (*own)->Through;
    Result<std::optional<NotMade>> made = notMade(m);
    if (!made.ok()) return made.error();
    std::optional<uint64_t> heldElsewhere;
    if (*made && (*made)->OwnCertificate) heldElsewhere = (*made)->CertificateSerial;
    if (Error e = certificateRefusal(*signer->certificate, through, heldElsewhere, m.now->Now()); !e.ok()) return e;
  }
  Result<resolvedPrekey> r = resolve(m, ctx, lookups, to);
  if (!r.ok()) return r.error();
  return sealEnvelope(m, std::move(*env), *signer->signer, r->prekey.Key, AsBytes(r->statement),
                      held != nullptr ? held->line : std::string_view(),
                      held != nullptr ? held->sum : std::shared_future<crypto::Digest512>());
}

Result<protocol::Receipt> postSealed(Mailbox& m, const Context& ctx, const sealed& s, const protocol::Address& to) {
  protocol::Receipt receipt;
  Posted body(s.ciphertext);
  // The ciphertext's SHA-256, which its receipt must name, taken while it
  // goes out; both only read it.
  std::future<crypto::Digest256> sum =
      std::async(aside(s.ciphertext.span().size()), [&c = s.ciphertext] { return crypto::Sha256(c.span()); });
  Partial<Answer> a = owner(m, ctx, "POST", "/v1/" + to.String() + "/messages?" + s.query.Encode(),
                            Send::Cipher(body), Into::Record(&receipt));
  if (!a.ok()) return a.error;
  if (Error e = checkReceipt(receipt, sum.get()); !e.ok()) return e;
  return receipt;
}

Partial<protocol::Receipt> trySend(Mailbox& m, const Context& ctx, const Result<std::string>& line,
                                   Lookups* lookups, const protocol::Address& to, protocol::Envelope* posted,
                                   heldEntry* held, sentAhead* ahead) {
  Result<protocol::Receipt> receipt = protocol::Receipt{};
  const std::string sentDir = ahead != nullptr ? m.path({"sent"}) : std::string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<sealed> s = seal(m, ctx, line, lookups, to, held);
    if (!s.ok()) return {{}, s.error()};
    // The sent record's head and body go to the disk while the ciphertext
    // goes out: both only read the sealing, and the record is named only
    // once the receipt is in.  A failure here leaves the whole write to
    // recordSent.
    std::future<Result<sentAhead>> early;
    if (ahead != nullptr && attempt == 0 && held != nullptr && held->record.valid()) {
      early = std::move(held->record);
    } else if (ahead != nullptr) {
      early = std::async(std::launch::async | std::launch::deferred,
                         [&sentDir, &e = s->posted] { return writeSentAhead(sentDir, e, e.Body); });
    }
    receipt = postSealed(m, ctx, *s, to);
    if (early.valid()) {
      Result<sentAhead> a = early.get();
      *ahead = a.ok() ? std::move(*a) : sentAhead();
    }
    *posted = std::move(s->posted);
    // The recipient renewed its prekey between the read and the post: one
    // more sealing reads its record again.
    if (receipt.ok() || code(receipt.error()) != "prekey_superseded") break;
  }
  if (!receipt.ok()) return {{}, receipt.error()};
  return {std::move(*receipt), {}};
}

Partial<std::optional<Sent>> post(Mailbox& m, const Context& ctx, const std::string& entry, Lookups* lookups,
                                  const protocol::Address& to, Removals* removals, heldEntry* held) {
  // Read once: the age test and every sealing of this post take the same
  // bytes (the entry cannot change under the writer's lock).  A send that
  // holds what it wrote posts that, dated a moment ago, with no read.
  const Result<std::string> line = held != nullptr ? Result<std::string>(std::string()) : readEntry(m, entry);
  if (held == nullptr && line.ok() && lineExpired(m, *line)) {
    return {{},
            undelivered(m, entry,
                        refuse("it was written more than " + std::to_string(kOutboxDays) +
                               " days ago, and an outbox posts a message no longer than that"))};
  }
  protocol::Envelope posted;
  sentAhead ahead;
  const size_t size = held != nullptr ? held->line.size() : line.ok() ? line->size() : 0;
  Partial<protocol::Receipt> r = trySend(m, ctx, line, lookups, to, &posted, held, size >= kAside ? &ahead : nullptr);
  if (!r.ok()) {
    const Error& err = r.error;
    if (As<RevokedError>(err) != nullptr) return {{}, undelivered(m, entry, err)};
    if (As<LookupError>(err) != nullptr) {
      return {{},
              Reworded("the mailbox " + to.String() + " could not be read, so nothing is posted: " + err.message() +
                           std::string(kKept),
                       err)};
    }
    if (undeliverable(code(err))) return {{}, undelivered(m, entry, err)};
    return {{}, around(err, kKept)};
  }
  Partial<std::optional<Sent>> sent = recordSent(m, entry, std::move(posted), r.value, std::move(ahead));
  if (!sent.ok()) {
    return {{},
            Wrap("sent, but not recorded in sent/ (still in the outbox: nevrik outbox flush posts it again, and its "
                 "reader drops the copy)",
                 sent.error)};
  }
  const std::string path = entry + ".P";
  // An interruption point of its own; flushed by the caller, once for all
  // the entries it posts, before it reports them sent.
  sent.error = removeIfExists(path, removals);
  return sent;
}

Error replyWaits(Mailbox& m, const Error& syncErr, const protocol::Address& to) {
  if (syncErr.ok()) return {};
  if (Result<senders> s = readSenders(m); !s.ok()) return s.error();
  Result<std::optional<protocol::ACL>> took = tookACL(m);
  if (!took.ok()) return Join({syncErr, took.error()});
  if (protocol::Admits(*took ? &**took : nullptr, to)) return {};
  return syncErr;
}

Partial<std::optional<Sent>> sendWith(Mailbox& m, const Context& ctx, protocol::Envelope envelope,
                                      const protocol::Address& to, const Fields& fields) {
  if (Error e = fields.check(); !e.ok()) return {{}, e};
  const bool own = *m.Address() == to;
  Result<bool> kept = revoked(m, to);
  if (!kept.ok()) return {{}, kept.error()};
  if (*kept) return {{}, revokedError(to, own)};
  envelope.Subject = fields.Subject;
  envelope.InReplyTo = fields.InReplyTo;
  envelope.Supersedes = fields.Supersedes;
  envelope.Identity = m.id->Document();
  Result<std::string> line = envelope.Line();
  if (!line.ok()) return {{}, line.error()};
  // A large line's SHA-512, for its signature, taken beside everything up
  // to the sealing (a small one's at the sealing); it reads the line only,
  // which nothing changes until this function returns, and every way out
  // waits for it (the future's end).
  const std::shared_future<crypto::Digest512> sum =
      std::async(aside(line->size()), [&text = *line] { return crypto::Sha512(AsBytes(text)); });
  // So are a large line's entry bytes, into a temporary file of outbox/
  // flushed there: the entry's write below then has its rename left.
  // Nothing is named before the checks pass; a refusal drops the file.
  const std::string outbox = m.path({"outbox"});
  std::future<Result<Ahead>> entryAhead;
  if (line->size() >= kAside) {
    entryAhead = std::async(std::launch::async | std::launch::deferred, [&outbox, &text = *line] {
      const std::string_view pieces[] = {text};
      return Ahead::Write(outbox, pieces);
    });
  }
  // Read back as its reader will read it; the body it holds is the line's
  // (a text body always, a JSON one unless it had a separator to escape),
  // taken over in place of a second copy.
  Result<protocol::Envelope> opened = protocol::OpenEnvelopeRecord(*line, *m.Address(), to, &envelope.Body);
  if (!opened.ok()) {
    if (const auto* why = As<protocol::EnvelopeError>(opened.error())) {
      return {{}, refuse("nothing is written or sent, since its reader would refuse this message: " + why->Why())};
    }
    return {{}, opened.error()};
  }
  // No recipient fetches a ciphertext above 16 MiB, so a message that would
  // seal above it could never arrive.
  if (protocol::BucketOf(protocol::SealedSize(line->size() + kSignatureRoom)) > protocol::kMaxMessageSize) {
    return {{}, refuse("nothing is written or sent: sealed, this message would be more than " +
                       std::to_string(protocol::kMaxMessageSize) +
                       " bytes (16 MiB), the most a recipient fetches; its line alone is " +
                       std::to_string(line->size()) + " bytes")};
  }
  if (Error e = addTo(m, kAllowed, to); !e.ok()) return {{}, e};
  const std::string entry = entryOf(m, to, envelope.MsgID);
  Result<Ahead> ahead = entryAhead.valid() ? entryAhead.get() : Result<Ahead>(Ahead());
  if (Error e = writeEntry(entry, *line, ahead.ok() ? std::move(*ahead) : Ahead()); !e.ok()) return {{}, e};
  // From here on the message is durable.  A large one's sent record is
  // begun now, beside the sealing and the post, from the body where the
  // line holds it (right after its first ',"body":', which nothing before
  // it can hold): its own bytes when it holds no byte at or above 0x7F,
  // the only body writeSentAhead writes.  recordSent takes it when the post
  // is dated in the same second, the head then the same.
  std::future<Result<sentAhead>> record;
  if (line->size() >= kAside) {
    constexpr std::string_view kBody = ",\"body\":";
    const size_t at = line->find(kBody);
    if (at != std::string::npos && line->size() - at - kBody.size() >= opened->Body.size()) {
      record = std::async(std::launch::async | std::launch::deferred,
                          [dir = m.path({"sent"}), posted = bodyStandIn(*opened),
                           body = std::string_view(*line).substr(at + kBody.size(), opened->Body.size())] {
                            return writeSentAhead(dir, posted, body);
                          });
    }
  }
  const Error syncErr = syncACL(m, ctx);
  if (const Error errs[] = {syncErr}; ownRevoked(errs) != nullptr) return {{}, undelivered(m, entry, syncErr)};
  if (Error e = replyWaits(m, syncErr, to); !e.ok()) {
    return {{}, around(e, ": nothing is posted, so that no reply is refused; kept in the outbox, nevrik outbox "
                          "flush sends it")};
  }
  Lookups lookups;
  Removals removed;
  // Posted from what was written and read back above: the file is this
  // process's own under the lock, so it is neither read nor parsed again.
  heldEntry held{*line, std::move(*opened), sum, std::move(record)};
  Partial<std::optional<Sent>> sent = post(m, ctx, entry, &lookups, to, &removed, &held);
  if (Error e = removed.flush(); sent.error.ok()) sent.error = e;
  if (sent.value) sent.value->ACLErr = syncErr;
  return sent;
}

namespace {

template <class Build>
Partial<std::optional<Sent>> sendEnvelope(Mailbox& m, const Context& ctx, const protocol::Address& to,
                                          const Fields& fields, Build build) {
  return locked(ctx, m, [&]() -> Partial<std::optional<Sent>> {
    if (Error e = keysMatch(m); !e.ok()) return {{}, e};
    if (m.Address() == nullptr) return {{}, Error::New("this mailbox has no identity loaded")};
    Result<protocol::Envelope> envelope = build(m.now->Now(), *m.Address());
    if (!envelope.ok()) return {{}, envelope.error()};
    return sendWith(m, ctx, std::move(*envelope), to, fields);
  });
}

}  // namespace

Partial<std::optional<Sent>> SendWith(Mailbox& m, const Context& ctx, std::string_view text,
                                      const protocol::Address& to, const Fields& fields) {
  return sendEnvelope(m, ctx, to, fields, [&](Time now, const protocol::Address& from) {
    return protocol::NewEnvelope(text, now, from, to);
  });
}

Partial<std::optional<Sent>> SendJSON(Mailbox& m, const Context& ctx, std::string_view body,
                                      const protocol::Address& to, const Fields& fields) {
  return sendEnvelope(m, ctx, to, fields, [&](Time now, const protocol::Address& from) {
    return protocol::NewJSONEnvelope(body, now, from, to);
  });
}

Partial<std::vector<Sent>> flush(Mailbox& m, const Context& ctx) {
  Partial<std::vector<Sent>> out;
  Result<std::vector<std::string>> files = matching(m.path({"outbox"}) + "/*.P");
  if (!files.ok()) return {{}, files.error()};
  std::vector<std::string> entries;
  for (const std::string& f : *files) entries.push_back(f.substr(0, f.size() - 2));

  if (Error fin = finished(m); !fin.ok()) {
    const Error errs[] = {fin};
    if (ownRevoked(errs) == nullptr) return {{}, fin};
    std::vector<Error> all{fin};
    for (const std::string& entry : entries) all.push_back(Wrap(fileName(entry), undelivered(m, entry, fin)));
    return {{}, Join(std::move(all))};
  }
  if (entries.empty()) return out;

  const Error syncErr = syncACL(m, ctx);
  Lookups lookups;
  Removals removed;
  std::vector<Error> failures;
  for (const std::string& entry : entries) {
    const std::string name = fileName(entry);
    if (!isEntryName(name)) {
      failures.push_back(Error::New(name + ": not an outbox entry"));
      continue;
    }
    const std::string_view base = std::string_view(name).substr(0, name.find('.'));
    const protocol::Address to = *protocol::ParseAddress(base);
    if (!m.ended.ok()) {
      failures.push_back(Wrap(name, undelivered(m, entry, m.ended)));
      continue;
    }
    if (Error e = replyWaits(m, syncErr, to); !e.ok()) {
      failures.push_back(Wrap(name, around(e, ": nothing is posted, so that no reply is refused")));
      continue;
    }
    Partial<std::optional<Sent>> sent = post(m, ctx, entry, &lookups, to, &removed);
    if (!sent.ok()) failures.push_back(Wrap(name, sent.error));
    if (sent.value) {
      sent.value->ACLErr = syncErr;
      out.value.push_back(std::move(*sent.value));
    }
  }
  if (Error e = removed.flush(); !e.ok()) failures.push_back(e);
  out.error = Join(std::move(failures));
  return out;
}

Partial<std::vector<Sent>> Flush(Mailbox& m, const Context& ctx) {
  return lockedFinished(ctx, m, [&]() -> Partial<std::vector<Sent>> {
    if (Error e = keysMatch(m); !e.ok()) return {{}, e};
    return flush(m, ctx);
  });
}

}  // namespace nevrik::client
