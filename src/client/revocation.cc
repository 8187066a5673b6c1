/*
 * Decides whether an address or its certificates count as revoked, and publishes records that say
 * so. Records from the server or the user are verified before they are stored, and later questions
 * read the stored raw parts and verify those again, so neither a server's claim nor the store
 * alone settles anything. Lookups answer from the store first and go to the server only when it
 * shows no revocation. The mailbox's own address is handled apart, because its state sits under
 * box keys and its revocation ends the mailbox. Functions that read or change kept state run
 * inside the lock or reading wrappers their callers set up.
 */
#include "client/revocation.h"

#include <utility>
#include <vector>

#include "client/api.h"
#include "client/errors.h"
#include "client/known.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/peer.h"
#include "client/rekey.h"
#include "client/signer.h"
#include "client/store.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kRevokedKey = "revoked";
constexpr std::string_view kRevokedCertsKey = "revoked-certs";

// The view borrows the bytes of b, so b must outlive it and stay unchanged. Where the text has to
// last longer, as in HeldParts, it is assigned to a std::string.
std::string_view text(const json::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data().data()), b.size()};
}

// Without an identity this is false for every address, so callers then treat each address as
// somebody else's.
bool isOwn(const Mailbox& m, const protocol::Address& address) { return m.id && m.id->Address() == address; }

// "<the server's error>; <words>", the server's error still reachable.
Error added(const Error& err, std::string_view words) {
  return Reworded(err.message() + "; " + std::string(words), err);
}

// Only these three codes make proved do any work; every other error passes through it untouched
// and without a request.
bool claimCode(std::string_view c) {
  return c == "mailbox_revoked" || c == "sender_revoked" || c == "certificate_revoked";
}

// Searches err and everything it wraps, and skips a RevokedError about a different address. The
// pointer reaches into err, so it is good only while err lives.
const RevokedError* revokedOf(const Error& err, const protocol::Address& address) {
  struct Found {
    const protocol::Address* address;
    const RevokedError* hit = nullptr;
  } found{&address};
  nevrik::detail::VisitChain(err, &found, [](const Error& e, const void* c) {
    // The visitor receives its context as const. The Found object itself is not const, so casting
    // that away in order to record the hit is well defined.
    auto* f = static_cast<Found*>(const_cast<void*>(c));
    if (const auto* r = dynamic_cast<const RevokedError*>(e.value()); r != nullptr && r->Address == *f->address) {
      f->hit = r;
      return true;
    }
    return false;
  });
  return found.hit;
}

// A null lookups means the caller keeps no track of what was read, as when proved asks.
void note(Lookups* lookups, const protocol::Address& address) {
  if (lookups != nullptr) lookups->insert(address);
}

// The errors that are errors, joined; no error when none is.
Error joinedErrors(std::initializer_list<Error> errs) {
  std::vector<Error> some;
  for (const Error& e : errs)
    if (!e.ok()) some.push_back(e);
  // A lone error is returned as it is, not put inside a join, so its message stays the plain one.
  if (some.size() == 1) return some.front();
  return Join(std::move(some));
}

// After serial_too_low to a record of the own certificates: the server
// holds a higher revocation.  Judged by what this read of the own record
// shows, never by what was kept before: a record that also revokes the
// address succeeds only once the address shows revoked, one of
// certificates alone only when the served revocation verifies and reaches
// the record's.
Error judgeTooLow(Mailbox& m, const Context& ctx, const protocol::Address& address, bool revokesAddress,
                  uint64_t through, const Error& err) {
  Own own;
  Error read = known(m, ctx, &own);
  if (revokesAddress) {
    if (revokedOf(read, address) != nullptr) return {};
  } else if (read.ok() && own.certs && own.certs->Through >= through) {
    // With a record reaching serial 7, a served revocation reaching 9 already covers it and the
    // publication counts as done. A served 5 does not, and the server's error is returned.
    return {};
  }
  // own.err is a separate outcome that can be set although the read itself succeeded, so it is
  // joined in as well.
  return joinedErrors({err, read, own.err});
}

}  // namespace

std::string RevokedError::Message() const {
  if (Own)
    return "REVOKED: this mailbox's own address is revoked, for good, and the revocation verifies. It can send and "
           "receive nothing more: make a new mailbox (nevrik init) and give its address to those who write to this "
           "one";
  return "REVOKED: " + Address.String() +
         " is revoked, for good, and the revocation verifies: ask its owner for their new address";
}

Error revokedError(const protocol::Address& address, bool own) { return MakeError<RevokedError>(address, own); }

Result<HeldParts> ownCertsRecord(std::string_view raw) {
  protocol::Revocations r;
  if (Error e = json::Unmarshal(raw, &r); !e.ok())
    return Wrap("the revocation of certificates this mailbox keeps for itself is not a record", e);
  // The identity is left empty here although the stored record has one: heldRecord supplies the
  // document of the loaded identity instead.
  HeldParts parts;
  parts.statement = text(r.RevokedCertificates);
  parts.statementSignature = text(r.RevokedCertificatesSignature);
  return parts;
}

Result<HeldParts> heldRecord(Mailbox& m, const protocol::Address& address) {
  HeldParts parts;
  if (isOwn(m, address)) {
    // Asked at every lock call and every request's pass: the two values
    // come through the memo.
    parts.identity = m.id->Document();
    Result<std::optional<std::string>> signature = stateGet(m, kBoxBucket, kRevokedKey);
    if (!signature.ok()) return signature.error();
    // An absent key becomes an empty signature, which revoked takes to mean that nothing is kept.
    parts.signature = signature->value_or("");
    Result<std::optional<std::string>> raw = stateGet(m, kBoxBucket, kRevokedCertsKey);
    if (!raw.ok()) return raw.error();
    if (*raw) {
      Result<HeldParts> certs = ownCertsRecord(**raw);
      if (!certs.ok()) return certs.error();
      parts.statement = std::move(certs->statement);
      parts.statementSignature = std::move(certs->statementSignature);
    }
    return parts;
  }
  Error err = m.view([&](Store& s) -> Error {
    Result<std::optional<PeerRecord>> peer = peerOf(s, address);
    if (!peer.ok()) return peer.error();
    // An address with no peer record leaves all four parts empty, which reads as no revocation of
    // either kind and not as an error.
    if (!*peer) return {};
    const PeerRecord& p = **peer;
    // The parts are copied into strings because the peer record they are viewed from ends with
    // this callback.
    parts.identity = text(p.Identity);
    parts.signature = text(p.RevocationSignature);
    parts.statement = text(p.RevokedCertificates);
    parts.statementSignature = text(p.RevokedCertificatesSignature);
    return {};
  });
  if (!err.ok()) return err;
  return parts;
}

Result<bool> revoked(Mailbox& m, const protocol::Address& address) {
  Result<HeldParts> parts = heldRecord(m, address);
  if (!parts.ok()) return parts.error();
  // Emptiness is tested before verification, so that "none kept" is a plain false while a
  // signature that is there but fails becomes an error.
  if (parts->signature.empty()) return false;
  Result<protocol::Identity> id = protocol::VerifyRevocation(parts->identity, parts->signature, address);
  if (!id.ok())
    return Wrap("the revocation this mailbox keeps for " + address.String() + " no longer verifies", id.error());
  return true;
}

Result<std::optional<protocol::RevokedCertificates>> revokedCerts(Mailbox& m, const protocol::Address& address) {
  Result<HeldParts> parts = heldRecord(m, address);
  if (!parts.ok()) return parts.error();
  // The statement decides whether anything is kept. A statement whose signature is missing still
  // goes on to verification.
  if (parts->statement.empty()) return std::optional<protocol::RevokedCertificates>();
  Result<protocol::RevokedCertificates> rc = protocol::VerifyRevokedCertificates(
      parts->identity, parts->statement, parts->statementSignature, address);
  if (!rc.ok())
    return Wrap("the revocation of certificates this mailbox keeps for " + address.String() + " no longer verifies",
                rc.error());
  return std::optional<protocol::RevokedCertificates>(std::move(*rc));
}

// Both kinds are read independently, since an address can have either or both. An error in one
// fails the whole, so no half-checked Held is returned.
Result<Held> held(Mailbox& m, const protocol::Address& address) {
  Result<bool> r = revoked(m, address);
  if (!r.ok()) return r.error();
  Result<std::optional<protocol::RevokedCertificates>> rc = revokedCerts(m, address);
  if (!rc.ok()) return rc.error();
  return Held{*r, std::move(*rc)};
}

// A mailbox with no identity passes, having no address that could be revoked. A kept revocation
// that cannot be read or verified refuses too, with its own error in place of RevokedError.
Error finished(Mailbox& m) {
  if (!m.id) return {};
  Result<bool> r = revoked(m, m.id->Address());
  if (!r.ok()) return r.error();
  if (*r) return revokedError(m.id->Address(), true);
  return {};
}

// Goes through errs in order and through each one's chain before the next. The result points into
// one of errs, which must outlive it.
const RevokedError* ownRevoked(std::span<const Error> errs) {
  for (const Error& e : errs) {
    const RevokedError* hit = nullptr;
    nevrik::detail::VisitChain(e, &hit, [](const Error& x, const void* c) {
      auto** h = static_cast<const RevokedError**>(const_cast<void*>(c));
      if (const auto* r = dynamic_cast<const RevokedError*>(x.value()); r != nullptr && r->Own) {
        *h = r;
        return true;
      }
      return false;
    });
    if (hit != nullptr) return hit;
  }
  return nullptr;
}

// Through is inclusive: when it is 7, serial 7 is covered and 8 is not. A failed read also gives
// false, so a caller who must tell that apart has to use revokedCerts.
bool ownRevokes(Mailbox& m, uint64_t serial) {
  if (!m.id) return false;
  Result<std::optional<protocol::RevokedCertificates>> rc = revokedCerts(m, m.id->Address());
  return rc.ok() && *rc && (*rc)->Through >= serial;
}

Error keepRevocation(Mailbox& m, const protocol::Identity& identity, std::string_view signature) {
  const protocol::Address& address = identity.Address();
  if (isOwn(m, address)) {
    bool absent = false;
    Error updated = m.update([&](Store& s) -> Error {
      // This must come before the put, which would make the key present every time. Keeping the
      // same revocation a second time then leaves m.ended alone.
      absent = !s.get(kBoxBucket, kRevokedKey).has_value();
      NEVRIK_TRY(s.put(kBoxBucket, kRevokedKey, signature));
      NEVRIK_TRY(s.del(kBoxBucket, "renew-failed"));
      return s.del(kBoxBucket, "pass");
    });
    if (!updated.ok()) return updated;
    // Set only once the update is in: a failed one leaves the mailbox live.
    if (absent) m.ended = revokedError(address, true);
    return {};
  }
  // The peer record is read, changed in one field and written back within one update, so its other
  // fields, such as a kept revocation of certificates, are carried along.
  return m.update([&](Store& s) -> Error {
    Result<PeerRecord> p = pinned(s, identity);
    if (!p.ok()) return p.error();
    p->RevocationSignature = json::Bytes(AsBytes(signature));
    return keepPeer(s, *p, address);
  });
}

// Does nothing, without an error, for a statement that is empty, does not verify or reaches no
// higher than the kept one. Errors come only from reading or writing the store.
Error keepRevokedCerts(Mailbox& m, std::string_view document, std::string_view statement,
                       std::string_view signature, const protocol::Address& address) {
  if (statement.empty()) return {};
  Result<protocol::RevokedCertificates> fresh =
      protocol::VerifyRevokedCertificates(document, statement, signature, address);
  // A statement that fails is passed over and not reported, because take calls this first and must
  // still get to the revocation of the address in the same record.
  if (!fresh.ok()) return {};
  Result<std::optional<protocol::RevokedCertificates>> kept = revokedCerts(m, address);
  // If the kept statement cannot be read or no longer verifies, the fresh one does not replace it
  // and the error goes to the caller.
  if (!kept.ok()) return kept.error();
  // With 12 kept, a fresh statement reaching 12 or 9 writes nothing, while one reaching 13
  // replaces it. Without this test an older record served again would bring revoked certificates
  // back.
  if (*kept && (*kept)->Through >= fresh->Through) return {};
  if (isOwn(m, address)) {
    protocol::Revocations r;
    r.Identity = json::Bytes(AsBytes(document));
    r.RevokedCertificates = json::Bytes(AsBytes(statement));
    r.RevokedCertificatesSignature = json::Bytes(AsBytes(signature));
    return m.update([&](Store& s) { return s.put(kBoxBucket, kRevokedCertsKey, r.MarshalJSON()); });
  }
  // The peer record is found through a parsed identity, not through the address alone, so the
  // document is parsed before the update begins.
  Result<protocol::Identity> id = protocol::ParseIdentity(document);
  if (!id.ok()) return {};
  return m.update([&](Store& s) -> Error {
    Result<PeerRecord> p = pinned(s, *id);
    if (!p.ok()) return p.error();
    p->RevokedCertificates = json::Bytes(AsBytes(statement));
    p->RevokedCertificatesSignature = json::Bytes(AsBytes(signature));
    return keepPeer(s, *p, address);
  });
}

// False means only that the address was not shown revoked; a revocation of certificates from the
// same record may still have been stored.
Result<bool> take(Mailbox& m, const protocol::Revocations& record, const protocol::Address& address) {
  NEVRIK_TRY(keepRevokedCerts(m, text(record.Identity), text(record.RevokedCertificates),
                              text(record.RevokedCertificatesSignature), address));
  if (record.RevocationSignature.empty()) return false;
  Result<protocol::Identity> id =
      protocol::VerifyRevocation(text(record.Identity), text(record.RevocationSignature), address);
  // A revocation that does not verify counts as none at all, so a server cannot make an address
  // look revoked by sending a bad signature.
  if (!id.ok()) return false;
  NEVRIK_TRY(keepRevocation(m, *id, text(record.RevocationSignature)));
  return true;
}

// Works in two passes: first each part is verified and sorted into problems or keptParts, then the
// good parts are stored. Unlike take, it tells the caller about each part that failed.
Partial<KeptRecord> keepRevocationRecord(Mailbox& m, const protocol::Revocations& record) {
  KeptRecord out;
  // The address is computed from the record's own identity document, so both signatures below are
  // checked against the identity the record claims to speak for.
  out.address = protocol::AddressOf(record.Identity.span());
  const protocol::Address& address = out.address;
  const bool hasRevocation = !record.RevocationSignature.empty();
  const bool hasCerts = !record.RevokedCertificates.empty();
  if (!hasRevocation && !hasCerts)
    return {std::move(out), refuse("the record holds no revocation of the address and none of its certificates")};

  std::vector<std::string> problems, keptParts;
  std::optional<protocol::Identity> revocationBy;
  if (hasRevocation) {
    Result<protocol::Identity> id =
        protocol::VerifyRevocation(text(record.Identity), text(record.RevocationSignature), address);
    if (id.ok()) {
      revocationBy = std::move(*id);
      keptParts.emplace_back("its revocation of the address");
    } else if (Is(id.error(), protocol::ErrUnverifiedKeyType)) {
      // This case is worded apart from a failed signature: the key type is beyond this client, so
      // nothing is said about whether the signature is good.
      problems.emplace_back(
          "the record's identity is of a key type this client does not verify, so its revocation cannot be checked "
          "here");
    } else {
      problems.push_back("the record's revocation of the address does not verify: " + id.error().message());
    }
  }
  bool certsVerified = false;
  if (hasCerts) {
    Result<protocol::RevokedCertificates> rc = protocol::VerifyRevokedCertificates(
        text(record.Identity), text(record.RevokedCertificates), text(record.RevokedCertificatesSignature), address);
    if (rc.ok()) {
      certsVerified = true;
      keptParts.emplace_back("its revocation of certificates, or a higher one it holds");
    } else if (Is(rc.error(), protocol::ErrUnverifiedKeyType)) {
      problems.emplace_back(
          "the record's identity is of a key type this client does not verify, so its revocation of certificates "
          "cannot be checked here");
    } else {
      problems.push_back("the record's revocation of certificates does not verify: " + rc.error().message());
    }
  }
  auto joined = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (const std::string& p : parts) {
      if (!s.empty()) s += sep;
      s += p;
    }
    return s;
  };
  // Only a record with no good part at all is refused outright; one part that verifies is enough
  // to go on and store it.
  if (keptParts.empty()) return {std::move(out), refuse(joined(problems, "; ") + ": nothing of the record is kept")};

  if (certsVerified) {
    if (Error e = keepRevokedCerts(m, text(record.Identity), text(record.RevokedCertificates),
                                   text(record.RevokedCertificatesSignature), address);
        !e.ok())
      return {std::move(out), e};
  }
  if (revocationBy) {
    // The two parts are stored in separate updates, so if this one fails the certificates kept
    // just before remain.
    if (Error e = keepRevocation(m, *revocationBy, text(record.RevocationSignature)); !e.ok())
      return {std::move(out), e};
  }
  // The answer is read back from the store, not built from the record. If the record's
  // certificates reach 5 and 9 was kept earlier, the caller is shown 9.
  Result<Held> h = held(m, address);
  if (!h.ok()) return {std::move(out), h.error()};
  out.held = std::move(*h);
  // Reached when one part verified and the other did not. The caller gets both the held state and
  // an error, so an error here does not mean nothing changed.
  if (!problems.empty())
    return {std::move(out), refuse(joined(problems, "; ") + ": this mailbox keeps " + joined(keptParts, " and ") +
                                   ", which verifies")};
  return {std::move(out), Error()};
}

Partial<KeptRecord> KeepRevocation(Mailbox& m, const Context& ctx, const protocol::Revocations& record) {
  Partial<KeptRecord> out = lockedFinished(ctx, m, [&] { return keepRevocationRecord(m, record); });
  // Set again outside the callback, because the lock wrapper can fail before the callback has run
  // and then its value would lack the record's address.
  out.value.address = protocol::AddressOf(record.Identity.span());
  return out;
}

Result<Held> Ask(Mailbox& m, const Context& ctx, const protocol::Address& address) {
  Partial<Held> out = lockedFinished(ctx, m, [&]() -> Result<Held> {
    Lookups lookups;
    Result<bool> r = lookupRevocation(m, ctx, &lookups, address);
    if (!r.ok()) return r.error();
    // The lookup's yes or no is dropped and the store is read instead, which also gives the
    // revocation of certificates.
    return held(m, address);
  });
  if (!out.ok()) return out.error;
  return std::move(out.value);
}

Result<bool> lookupRevocation(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& address) {
  Result<bool> r = revoked(m, address);
  // A kept revocation ends the question without a request, and so does one that fails to verify:
  // the server is not asked to paper over it.
  if (!r.ok() || *r) return r;
  if (!isOwn(m, address)) return readRevocations(m, ctx, lookups, address);
  Own own;
  Error err = known(m, ctx, &own);
  if (revokedOf(err, address) != nullptr) return true;
  if (!err.ok()) return err;
  // Noted only now, after the read has succeeded, so a failed read does not count as having looked
  // the address up.
  note(lookups, address);
  // A claim of the server that the mailbox is revoked, shown by nothing
  // that verifies, is no revocation.
  if (!own.err.ok() && own.at != At::kRevoked) return own.err;
  return false;
}

Result<bool> readRevocations(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& address) {
  const std::string path = "/v1/" + address.String() + "/revocation";
  protocol::Revocations record;
  Partial<Answer> a = call(m, ctx, "GET", path, Send::None(), nullptr, Into::Record(&record));
  if (!a.ok()) {
    // The call's error can already carry a verified revocation of this address, which is an answer
    // and not a failure.
    if (revokedOf(a.error, address) != nullptr) return true;
    if (code(a.error) == "revocation_not_found") {
      // The server's plain "none" is a complete answer, so the address is noted and the result is
      // false. Other errors are returned without a note.
      note(lookups, address);
      return false;
    }
    return a.error;
  }
  // Status and shape are checked before take, so an answer that is no proper record never reaches
  // the store.
  NEVRIK_TRY(recordAnswer(path, a.value, record));
  Result<bool> r = take(m, record, address);
  if (!r.ok()) return r;
  note(lookups, address);
  return r;
}

Result<MailboxRead> readMailbox(Mailbox& m, const Context& ctx, Lookups* lookups, const protocol::Address& address) {
  MailboxRead out;
  protocol::MailboxResponse record;
  Partial<Answer> a = lookup(m, ctx, Into::Record(&record), address);
  if (!a.ok()) {
    if (revokedOf(a.error, address) != nullptr) {
      out.revoked = true;
      return out;
    }
    // Both codes mean the server did answer about this address, so it is noted, yet the error is
    // still returned because no verified revocation came with it.
    if (const std::string c = code(a.error); c == "mailbox_revoked" || c == "mailbox_not_found") note(lookups, address);
    return a.error;
  }
  if (std::optional<protocol::Revocations> carried = record.Record()) {
    Result<bool> r = take(m, *carried, address);
    if (!r.ok()) return r.error();
    // When the carried revocation verifies, the mailbox record is left out of the result: callers
    // see either revoked or a record, not both.
    if (*r) {
      out.revoked = true;
      return out;
    }
  }
  note(lookups, address);
  out.record = std::move(record);
  return out;
}

Error recordAnswer(std::string_view path, const Answer& answer, const protocol::Revocations& record) {
  // Even another success status such as 204 is turned into an error here.
  if (answer.status != 200)
    return Error::New("GET " + std::string(path) + ": a " + std::to_string(answer.status) +
                      ", which is no answer: a server serves a record with a 200");
  if (Error e = record.Check(); !e.ok()) return Wrap("GET " + std::string(path), e);
  return {};
}

// GET /v1/A/revocation?x=1, with A a valid address, loses its query, then splits at the slash into
// A and "revocation", so ok and self are true. PUT on the same path, or a GET with another tail,
// still names A but has self false. A bad prefix or address leaves ok false.
Named named(std::string_view method, std::string_view path) {
  Named out;
  constexpr std::string_view kPrefix = "/v1/";
  if (!path.starts_with(kPrefix)) return out;
  std::string_view rest = path.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('?'));
  const size_t slash = rest.find('/');
  // With no slash, npos as the length takes the whole rest as the address, and the tail below is
  // empty.
  std::string_view addressText = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  Result<protocol::Address> a = protocol::ParseAddress(addressText);
  if (!a.ok()) return out;
  out.ok = true;
  out.address = *a;
  out.self = method == "GET" && (tail.empty() || tail == "revocation");
  return out;
}

// Verifies the record by itself and neither reads nor writes the store, so proved can use it when
// there is no identity.
bool revokes(const protocol::Revocations* record, const protocol::Address& address) {
  return record != nullptr && !record->RevocationSignature.empty() &&
         protocol::VerifyRevocation(text(record->Identity), text(record->RevocationSignature), address).ok();
}

// The pointer reaches into err, so err has to stay alive while the record is used.
const protocol::Revocations* recordOf(const Error& err) {
  const APIError* api = As<APIError>(err);
  if (api == nullptr || code(err) != "mailbox_revoked" || !api->Problem.Record) return nullptr;
  return &*api->Problem.Record;
}

// Tries the cheapest evidence first: the record carried in the error, then what is kept, then a
// read from the server. If none of it verifies, the server's error comes back with words added or
// as it was, and not as a RevokedError.
Error proved(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path, Error err) {
  const std::string c = code(err);
  if (!claimCode(c)) return err;
  const Named n = named(method, path);
  if (!n.ok) return err;

  if (!m.id) {
    // No identity to keep anything under: only a revocation shown now counts.
    if (c != "mailbox_revoked") return err;
    if (revokes(recordOf(err), n.address)) return revokedError(n.address, false);
    // The failed request was itself the read that would show the revocation, so asking again would
    // bring nothing new.
    if (n.self) return err;
    // This GET names the address's own record, so if its error comes through here in turn, self is
    // true and no further request follows.
    Partial<Answer> a = call(m, ctx, "GET", "/v1/" + n.address.String(), Send::None(), nullptr, Into::None());
    if (revokedOf(a.error, n.address) != nullptr) return a.error;
    return err;
  }

  protocol::Address target = n.address;
  if (c == "mailbox_revoked") {
    if (const protocol::Revocations* record = recordOf(err)) {
      Result<bool> r = take(m, *record, target);
      // A failure to store is added to the server's error, not put in its place, so the original
      // code can still be found.
      if (!r.ok()) return added(err, "keeping the revocation it carried failed: " + r.error().message());
      if (*r) return revokedError(target, isOwn(m, target));
    }
  }
  // Stops reads of an address's own record from setting off another read of the same thing, which
  // could otherwise go on without end.
  if (n.self) return err;
  // This claim is about the sender, so the question moves from the address in the path to this
  // mailbox's own. A request naming B from mailbox A goes on to ask about A.
  if (c == "sender_revoked") target = m.id->Address();
  if (c == "certificate_revoked") {
    Own own;
    Error e = known(m, ctx, &own);
    if (revokedOf(e, m.id->Address()) != nullptr) return e;
    if (!e.ok()) return added(err, "reading this mailbox's revocations failed: " + e.message());
    if (!own.err.ok()) return added(err, "reading this mailbox's revocations failed: " + own.err.message());
    // Asked only after known has read the own record, so the answer can rest on what the server
    // shows now.
    if (usesRevoked(m))
      return refuseRenews(
          "this mailbox's identity has revoked the certificate it signs under, as its server shows, so it is taken "
          "nowhere it is held: nevrik recv or nevrik prekey renew publishes a new one");
    return added(err,
                 "it showed no revocation of this mailbox's certificates that verifies and covers the one it uses");
  }

  const bool own = isOwn(m, target);
  // For sender_revoked this is the first look at the own address; for a carried record that did
  // not verify, it falls back on what was kept earlier.
  Result<bool> r = revoked(m, target);
  if (r.ok() && !*r) {
    if (own) {
      // No lookups set is passed, so these reads are not counted among those of the run that made
      // the failing request.
      r = lookupRevocation(m, ctx, nullptr, target);
    } else {
      Result<MailboxRead> read = readMailbox(m, ctx, nullptr, target);
      if (read.ok()) {
        r = read->revoked;
      } else if (const std::string rc = code(read.error()); rc == "mailbox_revoked" || rc == "mailbox_not_found") {
        // The server repeated its claim or knows no such mailbox, and neither shows a revocation
        // that verifies, so the address is not taken as revoked.
        r = false;
      } else {
        r = read.error();
      }
    }
  }
  if (!r.ok()) return added(err, "asking for the revocation failed: " + r.error().message());
  if (*r) return revokedError(target, own);
  return added(err, "it showed no revocation of " + target.String() +
                        " that verifies, so this mailbox does not take that address as revoked");
}

Error provedLocked(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path, Error err) {
  // Tested before locking, so ordinary errors do not wait for the lock.
  if (!claimCode(code(err))) return err;
  return m.lockedDo(ctx, [&] { return proved(m, ctx, method, path, err); });
}

Result<protocol::Revocations> revocation(Mailbox& m) {
  // Both are needed: m.id gives the address and the document, while m.identity makes the
  // signature.
  if (!m.id || !m.identity) return Error::New("this mailbox has no identity loaded");
  const protocol::Address& address = m.id->Address();
  Result<bool> r = revoked(m, address);
  if (!r.ok()) return r.error();
  protocol::Revocations record;
  record.Identity = json::Bytes(AsBytes(m.id->Document()));
  // Once revoked, the kept signature is used again, so the identity need not sign and the record
  // carries the same signature as the one kept.
  if (*r) {
    Result<HeldParts> parts = heldRecord(m, address);
    if (!parts.ok()) return parts.error();
    record.RevocationSignature = json::Bytes(AsBytes(parts->signature));
    return record;
  }
  // Signing here does not revoke anything: the signature goes only into the returned record, and
  // the mailbox stays live until a revocation is kept.
  Result<std::string> signature = m.identity->Revocation(address);
  if (!signature.ok()) return signature.error();
  record.RevocationSignature = json::Bytes(AsBytes(*signature));
  return record;
}

Result<protocol::Revocations> Revocation(Mailbox& m, const Context& ctx) {
  Partial<protocol::Revocations> out = reading(ctx, m, [&] { return revocation(m); });
  if (!out.ok()) return out.error;
  return std::move(out.value);
}

Result<std::optional<protocol::Revocations>> certificatesRecord(Mailbox& m) {
  if (!m.id) return Error::New("this mailbox has no identity loaded");
  const protocol::Address& address = m.id->Address();
  Result<std::optional<protocol::RevokedCertificates>> kept = revokedCerts(m, address);
  if (!kept.ok()) return kept.error();
  if (!*kept) return std::optional<protocol::Revocations>();
  // revokedCerts returns the parsed form, but a record needs the exact signed bytes, so the raw
  // parts are fetched after the check has passed.
  Result<HeldParts> parts = heldRecord(m, address);
  if (!parts.ok()) return parts.error();
  protocol::Revocations record;
  record.Identity = json::Bytes(AsBytes(m.id->Document()));
  record.RevokedCertificates = json::Bytes(AsBytes(parts->statement));
  record.RevokedCertificatesSignature = json::Bytes(AsBytes(parts->statementSignature));
  return std::optional<protocol::Revocations>(std::move(record));
}

Result<std::optional<protocol::Revocations>> CertificatesRecord(Mailbox& m, const Context& ctx) {
  Partial<std::optional<protocol::Revocations>> out = reading(ctx, m, [&] { return certificatesRecord(m); });
  if (!out.ok()) return out.error;
  return std::move(out.value);
}

Partial<protocol::Address> Revoke(Mailbox& m, const Context& ctx, const protocol::Revocations& record) {
  // Computed before anything can fail, so that a refusal can also name the address.
  const protocol::Address address = protocol::AddressOf(record.Identity.span());
  Result<protocol::Identity> id =
      protocol::VerifyRevocation(text(record.Identity), text(record.RevocationSignature), address);
  if (!id.ok()) return {address, refuse("the record is not a revocation: " + id.error().message())};
  return Publish(m, ctx, record);
}

Partial<protocol::Address> Revoke(const Context& ctx, const protocol::Revocations& record, const Options& options) {
  Result<std::unique_ptr<Mailbox>> m = newMailbox("", options);
  if (!m.ok()) return {protocol::AddressOf(record.Identity.span()), m.error()};
  return Revoke(**m, ctx, record);
}

Partial<protocol::Address> Publish(Mailbox& m, const Context& ctx, const protocol::Revocations& record) {
  const protocol::Address address = protocol::AddressOf(record.Identity.span());
  const bool revokesAddress = !record.RevocationSignature.empty();
  if (!revokesAddress && record.RevokedCertificates.empty())
    return {address, refuse("the record holds no revocation of the address and none of its certificates")};
  if (revokesAddress) {
    Result<protocol::Identity> id =
        protocol::VerifyRevocation(text(record.Identity), text(record.RevocationSignature), address);
    if (!id.ok()) return {address, refuse("the record is not a revocation: " + id.error().message())};
  }
  std::optional<protocol::RevokedCertificates> certs;
  if (!record.RevokedCertificates.empty()) {
    Result<protocol::RevokedCertificates> rc = protocol::VerifyRevokedCertificates(
        text(record.Identity), text(record.RevokedCertificates), text(record.RevokedCertificatesSignature), address);
    if (!rc.ok()) return {address, refuse("the record's revocation of certificates: " + rc.error().message())};
    // Kept past the check because judgeTooLow needs the serial this record reaches.
    certs = *rc;
  }
  if (!m.id) {
    // No lock and no state: only what the server answers now counts.
    Error err = publishRecord(m, ctx, record, address);
    // An error showing that this very address is already revoked means the goal is met, so it is
    // reported as success.
    if (!err.ok() && !served(err, address)) return {address, err};
    return {address, Error()};
  }
  Error err = m.lockedFinishedDo(ctx, [&]() -> Error {
    Error e = publishRecord(m, ctx, record, address);
    if (e.ok()) return {};
    // This case comes before served because a refused serial alone does not tell whether the
    // server covers this record; the own record has to be read first. For another mailbox's
    // certificates the same code is returned as an error.
    if (certs && isOwn(m, address) && code(e) == "serial_too_low")
      return judgeTooLow(m, ctx, address, revokesAddress, certs->Through, e);
    if (served(e, address)) return {};
    return e;
  });
  return {address, err};
}

Error publishRecord(Mailbox& m, const Context& ctx, const protocol::Revocations& record,
                    const protocol::Address& address) {
  return call(m, ctx, "PUT", "/v1/" + address.String() + "/revocation", Send::Record(record), nullptr, Into::None())
      .error;
}

bool served(const Error& err, const protocol::Address& address) { return revokedOf(err, address) != nullptr; }

}  // namespace nevrik::client
