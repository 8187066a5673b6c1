#include "client/recv.h"

#include <optional>
#include <vector>

#include "client/kept.h"
#include "client/mailbox.h"
#include "client/revocation.h"
#include "client/store.h"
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
  return m.update([&](Store& s) -> Error {
    // Keys come in send-time order: the walk stops at the first one kept.
    std::vector<std::string> old;
    static constexpr Sentinel kStop{"stop"};
    Error walked = s.each(kSeenTime, [&](std::string_view key, std::optional<std::string_view>) -> Error {
      if (key.size() < 8 || timeOfKey(key) >= cutoff) return kStop;
      old.emplace_back(key);
      return {};
    });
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
}

Error aboutOther(Error err) { return MakeError<AboutOther>(std::move(err)); }

namespace {

// The largest plaintext a message may carry.
constexpr size_t kMaxPlaintext = 16u << 20;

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

Result<Judged> judge(Mailbox& m, const Context& ctx, ByteSpan ciphertext, std::string_view id, const Judging& with) {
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
  Result<Buffer> plain = with.decrypt.open(ciphertext);
  if (!plain.ok()) {
    if (with.decrypt.noStanza && with.decrypt.noStanza(plain.error())) return refuse(kDecryptError, kNoStanzaWords);
    if (with.decrypt.manyStanzas && with.decrypt.manyStanzas(plain.error())) {
      return refuse(kDecryptError, kManyStanzasWords);
    }
    return refuse(kDecryptError, kNoDecryptWords);
  }
  if (plain->size() > kMaxPlaintext) return refuse(kDecryptError, kNoDecryptWords);

  Result<protocol::Signed> signed_ = protocol::Examine(*plain, now, *own, &out.findings);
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
  if (*replay) return refuse(kAlreadyReceived, kAlreadyReceivedWords);

  NEVRIK_TRY(with.pin(m, signed_->Sender));
  Result<bool> dup = seenMsgID(m, sender, signed_->Envelope.MsgID);
  if (!dup.ok()) return dup.error();
  if (*dup) {
    out.duplicate = true;
    return out;
  }

  Result<std::string> line = keptLineOf(signed_->Envelope);
  if (!line.ok()) return line.error();
  Delivery d;
  d.ID = std::string(id);
  d.Envelope = std::move(signed_->Envelope);
  d.Line = std::move(*line);
  d.Plaintext = std::move(signed_->Line);
  d.Signature = std::move(signed_->Signature);
  d.findings = out.findings;
  out.delivery = std::move(d);
  return out;
}

}  // namespace nevrik::client
