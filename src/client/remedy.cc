/*
 * Builds and publishes a signed revocation of this mailbox's earlier certificates, then renews the
 * prekey at a serial above it. The revocation goes first because its reach decides the serial of
 * the renewal. A failed revocation does not by itself stop the renewal: both outcomes are gathered
 * in one Remedy, and a failure that comes after a half took effect travels beside it. Mailbox
 * state is read again after each exchange with the server that may have changed it, and the entry
 * point holds the writer lock throughout.
 */
#include "client/remedy.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/errors.h"
#include "client/known.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/prekeys.h"
#include "client/rekey.h"
#include "client/revocation.h"
#include "client/signer.h"
#include "protocol/revocation.h"

namespace nevrik::client {
namespace {

using Revoked = std::optional<protocol::RevokedCertificates>;

// The errors that are errors, joined; no error when none is.
Error joined(std::initializer_list<Error> errs) {
  std::vector<Error> some;
  for (const Error& e : errs)
    if (!e.ok()) some.push_back(e);
  // A lone error comes back as itself, not as a join of one.
  if (some.size() == 1) return some.front();
  return Join(std::move(some));
}

bool isOwnRevoked(const Error& err) { return ownRevoked(std::span<const Error>(&err, 1)) != nullptr; }

// Through is inclusive, and an absent revocation covers nothing, not even serial 0.
bool covers(const Revoked& r, uint64_t through) { return r && r->Through >= through; }

Error identitySigns() {
  return refuse(
      "this mailbox's identity signs, and it has no certificate to revoke: whoever copied the identity signs as this "
      "mailbox, so revoke the address (nevrik revocation publish, with the address in full)");
}

}  // namespace

Partial<std::optional<protocol::RevokedCertificates>> revokeBelow(Mailbox& m, const Context& ctx, uint64_t below) {
  // Stops before below - 1 could wrap around for 0, or name serial 0 for 1.
  if (below < 2) return {};
  if (!m.id || !m.identity) return {{}, Error::New("this mailbox has no identity loaded")};
  const protocol::Address& address = m.id->Address();
  Result<Revoked> kept = revokedCerts(m, address);
  if (!kept.ok()) return {{}, kept.error()};
  // Turns the exclusive below into an inclusive bound and never falls back behind the kept
  // revocation: below 5 with 3 kept gives 4, with 7 kept gives 7.
  const uint64_t through = std::max(below - 1, *kept ? (*kept)->Through : 0);
  Result<protocol::RevokedCertificates> statement = protocol::NewRevokedCertificates(address, through);
  if (!statement.ok()) return {{}, statement.error()};
  Result<std::string> signature = m.identity->RevokedCertificates(*statement);
  if (!signature.ok()) return {{}, signature.error()};
  // This one text is both published and kept, so the two cannot differ.
  const std::string text = statement->Statement();
  protocol::Revocations record;
  record.Identity = json::Bytes(AsBytes(m.id->Document()));
  record.RevokedCertificates = json::Bytes(AsBytes(text));
  record.RevokedCertificatesSignature = json::Bytes(AsBytes(*signature));

  if (Error err = publishRecord(m, ctx, record, address); !err.ok()) {
    if (code(err) != "serial_too_low") return {{}, err};
    // The server holds a higher one: what it serves decides.
    Own own;
    // own may be filled even when known fails, so a covering revocation can still be returned with
    // the reading error beside it, unless that error is the own address revoked.
    Error known_err = known(m, ctx, &own);
    if (Error read = joined({known_err, own.err}); !read.ok()) {
      if (covers(own.certs, below - 1) && !isOwnRevoked(known_err)) return {own.certs, read};
      return {{}, read};
    }
    // A cancellation is reported as such, before it could pass for a server that showed nothing.
    if (ctx.Done()) return {{}, ctx.Cause()};
    Result<Revoked> now = revokedCerts(m, address);
    if (!now.ok()) return {{}, now.error()};
    if (covers(*now, below - 1)) return {*now, {}};
    return {{},
            Reworded(err.message() + "; it showed no revocation of this mailbox's certificates that verifies and "
                                     "covers every one below " +
                         std::to_string(below),
                     err)};
  }
  // In force from here: a failure to keep it goes beside it.
  return {*statement, keepRevokedCerts(m, m.id->Document(), text, *signature, address)};
}

Partial<std::optional<Remedy>> renewAndRevoke(Mailbox& m, const Context& ctx) {
  // Refused without a request when a statement is published and none was
  // ever made under a certificate: the own record could only show the
  // identity itself in use elsewhere, which no revocation of certificates
  // mends.
  Result<uint64_t> published = publishedSerial(m);
  if (!published.ok()) return {{}, published.error()};
  Result<bool> madeUnder = madeCertificate(m);
  if (!madeUnder.ok()) return {{}, madeUnder.error()};
  if (*published != 0 && !*madeUnder) return {{}, identitySigns()};

  // With both flags set, a failed reading or a refused record is carried in unread and the remedy
  // goes on.
  Result<OwnRead> own = readOwn(m, ctx, true, true);
  if (!own.ok()) return {{}, own.error()};
  published = publishedSerial(m);  // the read may have recorded a later one
  if (!published.ok()) return {{}, published.error()};
  madeUnder = madeCertificate(m);
  if (!madeUnder.ok()) return {{}, madeUnder.error()};
  // With no certificate ever made and none called for, this goes on only if the record could not
  // be read and nothing is published.
  if (!own->certify && !*madeUnder && !(!own->unread.ok() && *published == 0)) return {{}, identitySigns()};
  own->certify = true;

  // Only the serial is used: makeRenewal below is handed no begun prekey.
  Result<NextNumber> next = nextNumber(m, *own, true);
  if (!next.ok()) return {{}, next.error()};
  Remedy r;
  r.Below = next->serial;
  r.Unread = own->unread;

  Partial<Revoked> revoked = revokeBelow(m, ctx, r.Below);
  Error side;
  if (revoked.value) {
    r.Revoked = std::move(revoked.value);
    side = revoked.error;
  } else {
    r.NotRevoked = revoked.error;
  }
  if (isOwnRevoked(r.NotRevoked)) return {{}, r.NotRevoked};
  // Any serial chosen now might lie under the server's higher revocation, so this failure, unlike
  // others, stops the renewal too.
  if (code(r.NotRevoked) == "serial_too_low") {
    r.NotRenewed = refuse(
        "the server holds a revocation of this mailbox's certificates higher than the one it signed, and showed none "
        "that verifies: nothing is renewed above it. nevrik revocation ask " +
        m.id->Address().String() + " reads it again, and nevrik cert revoke-earlier tries again");
    return {std::move(r), side};
  }

  Result<Revoked> kept = revokedCerts(m, m.id->Address());
  if (!kept.ok()) {
    r.NotRenewed = kept.error();
    return {std::move(r), side};
  }
  Revoked inForce = std::move(*kept);
  // The kept revocation wins only when it reaches further than the one in hand, which may have
  // failed to be kept: with 6 in hand, 9 kept stays and 4 kept gives way.
  if (r.Revoked && !covers(inForce, r.Revoked->Through + 1)) inForce = r.Revoked;
  if (covers(inForce, r.Below)) {
    if (inForce->Through >= protocol::kMaxSerial) {
      r.NotRenewed = refuse(
          "this mailbox's certificates run through the highest serial there is, its own or revoked by its identity, "
          "so no later certificate can be made: the address cannot renew");
      return {std::move(r), side};
    }
    // With Below 7, a revocation through 6 leaves it at 7, while one through 9 moves it to 10. The
    // check above keeps this from passing the highest serial.
    r.Below = inForce->Through + 1;
  }

  Result<RenewalParts> parts = makeRenewal(m, ctx, *own, r.Below, std::nullopt);
  if (!parts.ok()) {
    r.NotRenewed = parts.error();
    return {std::move(r), side};
  }
  Partial<Time> sent = sendRenewal(m, ctx, r.Below, *parts);
  // tookRenewal, not the sending error alone, decides whether the server has the prekey.
  Took took = tookRenewal(m, r.Below, sent.value, sent.error);
  if (!took.done) {
    r.NotRenewed = took.err;
    return {std::move(r), side};
  }
  r.Prekey = std::move(parts->prekey);
  // The prekey is in use although an error followed, so it is reported with that error, and
  // pruning waits.
  if (!took.err.ok()) return {std::move(r), joined({side, took.err})};
  Error pruned = prune(m, sent.value);
  return {std::move(r), joined({side, pruned})};
}

Partial<std::optional<Remedy>> RenewAndRevoke(Mailbox& m, const Context& ctx) {
  return locked(ctx, m, [&]() -> Partial<std::optional<Remedy>> {
    // Checked inside the lock, since taking the lock is what renews the kept refusal.
    if (Error e = keysMatch(m); !e.ok()) return {{}, e};
    return renewAndRevoke(m, ctx);
  });
}

}  // namespace nevrik::client
