/*
 * Reads the mailbox's own record from its server and settles what it means. A GET of the mailbox,
 * or of its revocation when the server has no such mailbox, yields a revocation record, which is
 * dealt with first; only then is the served prekey verified and handed to noteServed. That decides
 * whether this mailbox made the statement, and clears or writes the not-made record in the state
 * file. The rest loads that record and puts it into words for the user.
 */
#include "client/known.h"

#include "client/api.h"
#include "client/errors.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/readfile_internal.h"
#include "client/rekey.h"
#include "client/revocation.h"
#include "client/store.h"
#include "client/work.h"
#include "protocol/api.h"
#include "protocol/timestamp.h"
#include "ssh/public_key.h"

namespace nevrik::client {

namespace {

// The bound given to readFile for a certificate file, 65536 bytes.
constexpr size_t kMaxCertificateFile = 64 * 1024;

// The view copies nothing, so it is good only while b lives.
std::string_view text(const json::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data().data()), b.size()};
}

bool isRevoked(const Error& err) { return As<RevokedError>(err) != nullptr; }

}  // namespace

Error known(Mailbox& m, const Context& ctx, Own* own) {
  *own = Own();
  // Without an identity there is neither an address to ask for nor a key to verify the answer
  // against.
  if (!m.id) return Error::New("this mailbox has no identity to read the record of");
  const protocol::Address& self = m.id->Address();
  protocol::MailboxResponse served;
  Partial<Answer> a = call(m, ctx, "GET", mailboxPath(m, ""), Send::None(), nullptr, Into::Record(&served));
  // Returned before the error's code is looked at, since a revoked address ends the call and is
  // not a failed read.
  if (isRevoked(a.error)) return a.error;

  std::optional<protocol::Revocations> record;
  if (!a.ok()) {
    if (code(a.error) != "mailbox_not_found") {
      // The server's word alone is only noted, not returned as a RevokedError, because no
      // revocation has been verified at this point.
      if (code(a.error) == "mailbox_revoked") own->at = At::kRevoked;
      own->err = a.error;
      // The return is a success although the read failed, so a caller must look at own->err and
      // own->at as well.
      return {};
    }
    own->at = At::kNoMailbox;
    const std::string path = mailboxPath(m, "/revocation");
    protocol::Revocations asked;
    // A revocation can be served for an address with no mailbox, so it is asked for at its own
    // path.
    Partial<Answer> b = call(m, ctx, "GET", path, Send::None(), nullptr, Into::Record(&asked));
    if (isRevoked(b.error)) return b.error;
    if (!b.ok()) {
      // Having no revocation is an ordinary answer and leaves own->err empty; other failures are
      // kept there.
      if (code(b.error) != "revocation_not_found") own->err = b.error;
    } else if (Error e = recordAnswer(path, b.value, asked); !e.ok()) {
      own->err = e;
    } else {
      record = std::move(asked);
    }
  } else {
    own->at = At::kServed;
    record = served.Record();
    if (!served.RevokedCertificates.empty()) {
      Result<protocol::RevokedCertificates> rc =
          protocol::VerifyRevokedCertificates(text(served.Identity), text(served.RevokedCertificates),
                                              text(served.RevokedCertificatesSignature), self);
      // A list that does not verify is dropped without an error, so empty certs means none served
      // or none verified.
      if (rc.ok()) own->certs = std::move(*rc);
    }
  }

  // Settled before the prekey, so that a revoked address returns without its statement being
  // judged. A failure of take is returned, unlike a failed read.
  if (record) {
    Result<bool> r = take(m, *record, self);
    if (!r.ok()) return r.error();
    if (*r) return revokedError(self, true);
  }
  // Without a mailbox there is no prekey to verify.
  if (own->at != At::kServed) return {};

  Result<protocol::VerifiedPrekey> v = protocol::VerifyPrekeyRecord(*m.id, text(served.Prekey),
                                                                     text(served.PrekeySignature));
  if (!v.ok()) {
    // Goes into bad and not err, as the read itself succeeded and own->at stays kServed.
    // noteServed is not reached, so the not-made record stays as it was.
    own->bad = v.error();
    return {};
  }
  own->statement = std::move(v->prekey);
  own->signer = std::move(v->signer);
  // The statement's served bytes go along with the parsed form because noteServed compares bytes.
  return noteServed(m, *own, text(served.Prekey));
}

Error known(Mailbox& m, const Context& ctx) {
  Own own;
  return known(m, ctx, &own);
}

// Tries three proofs that the statement is this mailbox's own: the kept record of its serial, the
// mark of a statement made here, and the private key on disk. Only when all three fail is it
// recorded as not made.
Error noteServed(Mailbox& m, Own& own, std::string_view statement) {
  if (!own.statement) return {};
  const uint64_t serial = own.statement->Serial;
  Result<std::optional<PrekeyRecord>> mine = prekeyOf(m, serial);
  if (!mine.ok()) return mine.error();
  // An equal serial proves nothing, as someone else can pick the same number; the bytes must match
  // too.
  if (*mine && (*mine)->statement() == statement) {
    NEVRIK_TRY(m.update([](Store& s) { return s.del(kBoxBucket, kNotMadeKey); }));
    Result<uint64_t> published = publishedSerial(m);
    if (!published.ok()) return published.error();
    const uint64_t rank = own.signer.Rank();
    // Records only an advance: with published 4 and serial 5 it is recorded when rank is 0 or 5,
    // but not when rank is 3. With published already 5 nothing is written.
    if (*published < serial && (rank == 0 || rank == serial)) return recordTaken(m, serial, "", std::nullopt);
    return {};
  }
  // Made here, its record since pruned.
  bool made = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    made = s.get(kMadeBucket, madeKey(statement)).has_value();
    return {};
  }));
  if (made) return {};
  // This mailbox holds the key (a restore that lost the state).
  Result<std::string> recipient = ageRecipient(m.path({"prekeys", std::to_string(serial) + ".agekey"}));
  if (recipient.ok() && *recipient == own.statement->Key) return {};

  own.notMade = true;
  NotMade record;
  record.Serial = serial;
  record.ReadAt = protocol::FormatTime(m.now->Now());
  // Without a certificate the identity itself signed, and CertificateSerial stays 0, which is how
  // Words tells the two cases apart.
  if (const protocol::Certificate* cert = own.signer.Certificate()) {
    record.CertificateSerial = cert->Serial();
    record.OwnCertificate = certifiedHere(m, *cert);
  }
  return m.update([&](Store& s) { return s.put(kBoxBucket, kNotMadeKey, json::Marshal(record)); });
}

bool certifiedHere(Mailbox& m, const protocol::Certificate& certificate) {
  Result<FileBytes> file =
      readFile(workStem(m, certificate.Serial()) + "-cert.pub", kMaxCertificateFile);
  // A file that cannot be read or parsed, or that holds a plain key and no certificate, counts as
  // not certified here; the caller gets no error.
  if (!file.ok()) return false;
  Result<ssh::PublicKeyLine> line = ssh::ParsePublicKeyLine(file->data);
  if (!line.ok() || line->key.certificate() == nullptr) return false;
  const ssh::PublicKey& here = line->key.certificate()->key();
  const ssh::PublicKey& served = certificate.WorkingKey();
  // The sizes are compared first because std::equal reads as many bytes of the second key as the
  // first has and would run past a shorter one.
  return here.wire().size() == served.wire().size() &&
         std::equal(here.wire().begin(), here.wire().end(), served.wire().begin());
}

// Joins one of three openings, chosen by CertificateSerial and OwnCertificate, to one of two
// endings, chosen by RenewedAbove. The openings end in a space so that the ending can follow
// directly.
std::string NotMade::Words() const {
  std::string out;
  if (CertificateSerial != 0) {
    out = "at its read of itself at " + ReadAt + ", this mailbox's server served a prekey statement in its name, serial " +
          std::to_string(Serial) + " under certificate " + std::to_string(CertificateSerial) +
          ", that this mailbox did not make";
    if (OwnCertificate)
      out += ", under this mailbox's own certificate: whoever made it holds this mailbox's working key, so they "
             "copied this mailbox's files, which may hold its identity too. Revoke the address, unless you know the "
             "identity was not copied, when nevrik cert revoke-earlier ends every certificate before a new one "
             "instead. ";
    else
      out += ", under a certificate this mailbox did not make either: this mailbox's identity certified someone "
             "else's working key. Unless it is the owner's own, from the machine this mailbox was restored from, "
             "the identity is in other hands, and only revoking the address ends that: whoever holds the identity "
             "makes a later certificate as easily as this mailbox. ";
  } else {
    out = "at its read of itself at " + ReadAt + ", this mailbox's server served a prekey statement in its name, serial " +
          std::to_string(Serial) +
          ", that this mailbox's identity signed and this mailbox did not make: unless it is the owner's own, from "
          "the machine this mailbox was restored from, the identity is in other hands, and only revoking the "
          "address ends that. ";
  }
  // Zero means no later statement of this mailbox has been taken. With Serial 7 and RenewedAbove
  // 8, the text says the server has since taken serial 8.
  if (RenewedAbove != 0)
    out += "Its server has since taken this mailbox's own statement above it, serial " + std::to_string(RenewedAbove) +
           ", which takes the address back but not the identity. nevrik revocation publish, with the address in "
           "full, ends the address for good, and its correspondents need a new one. The mailbox's next read of "
           "itself that serves its own clears this";
  else
    out += "recv renews nothing above it. nevrik revocation publish, with the address in full, ends the address for "
           "good, and its correspondents need a new one; nevrik prekey renew renews above the statement instead, "
           "for an owner who knows whose it is. The mailbox's next read of itself that serves its own clears this";
  return out;
}

Result<NotMade> readNotMadeRecord(std::string_view raw) {
  NotMade r;
  if (Error e = json::Unmarshal(raw, &r); !e.ok())
    return Wrap("the mailbox's state file keeps a not-made record it cannot read", e);
  return r;
}

Result<std::optional<NotMade>> notMade(Mailbox& m) {
  Result<std::optional<std::string>> raw = stateGet(m, kBoxBucket, kNotMadeKey);
  if (!raw.ok()) return raw.error();
  // Absence is an empty optional, while a record that is there but cannot be parsed is an error,
  // so damage does not pass for a clean state.
  if (!*raw) return std::optional<NotMade>();
  Result<NotMade> r = readNotMadeRecord(**raw);
  if (!r.ok()) return r.error();
  return std::optional<NotMade>(std::move(*r));
}

Partial<std::optional<NotMade>> readNotMade(Mailbox& m, const Context& ctx) {
  return reading(ctx, m, [&] { return notMade(m); });
}

}  // namespace nevrik::client
