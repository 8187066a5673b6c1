/*
 * Parses, verifies and orders prekey statements, six LF-ended lines that offer an encryption key
 * for one mailbox. ParseLines reads the fields and checkRecipient judges the key. ParsePrekey runs
 * just those two, while VerifyPrekey and VerifyPrekeyRecord first check the signature over the raw
 * bytes and differ only in the certificate rule they pass to VerifyWith. PrekeyOrder stands apart:
 * it verifies nothing and takes only what is needed to rank one statement against another.
 */
#include "protocol/prekey.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "age/bech32.h"
#include "age/format.h"
#include "base/text.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "protocol/certificate.h"
#include "protocol/namespaces.h"
#include "protocol/prekey_internal.h"
#include "protocol/serial.h"
#include "protocol/signature.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {

namespace {

// Splits text at every LF.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    // The rest after the last LF is a part of its own, even when empty, so "a\n" gives "a" and "".
    if (lf == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// Steps 1 to 6 of the parse: everything but the recipient rules.
Result<Prekey> ParseLines(std::string_view statement) {
  if (statement.empty() || statement.back() != '\n') return ErrPrekeyLines;
  // The final LF is dropped first, or six lines would split into seven parts. A blank line at the
  // end still makes seven and is refused.
  std::vector<std::string_view> lines = SplitLines(statement.substr(0, statement.size() - 1));
  if (lines.size() != 6) return ErrPrekeyLines;
  if (lines[0] != kPrekeyHeader) return ErrPrekeyHeader;
  Prekey p;
  Result<protocol::Address> address = ParseAddress(lines[1]);
  if (!address.ok()) return Wrap("line 2 of a prekey statement", address.error());
  p.Address = *address;
  // Rank may be zero, and only by this exact text; other spellings are left to ParseSerial. The
  // serial on the next line has no such case.
  if (lines[2] == "0") {
    p.Rank = 0;
  } else if (std::optional<uint64_t> rank = ParseSerial(lines[2])) {
    p.Rank = *rank;
  } else {
    return ErrPrekeyRank;
  }
  std::optional<uint64_t> serial = ParseSerial(lines[3]);
  if (!serial) return ErrPrekeySerial;
  p.Serial = *serial;
  Result<Time> not_after = ParseTime(lines[5]);
  if (!not_after.ok()) return Wrap("not_after", not_after.error());
  p.NotAfter = *not_after;
  // The key is stored unjudged, so callers of ParseLines have to run checkRecipient themselves.
  p.Key = std::string(lines[4]);
  return p;
}

Result<VerifiedPrekey> VerifyWith(const Identity& identity, std::string_view statement, std::string_view armored,
                                  const CertificateRule& rule) {
  // The signature is checked before the statement is parsed, so the field errors further down
  // concern text that the mailbox did sign.
  Result<protocol::Signer> signer =
      VerifySignedWith(identity, AsBytes(statement), armored, PrekeyNamespace(identity.Address()), rule);
  if (!signer.ok()) {
    const Error& err = signer.error();
    // Only a certificate outside its time keeps its cause; other failures all become
    // ErrPrekeyNotSigned.
    if (Is(err, ErrCertificateNotBegun())) return Reworded(kPrekeyNotBegunWords, err);
    if (Is(err, ErrCertificateEnded())) return Reworded(kPrekeyEndedWords, err);
    return ErrPrekeyNotSigned;
  }
  Result<Prekey> prekey = ParseLines(statement);
  if (!prekey.ok()) return prekey.error();
  if (prekey->Address != identity.Address()) return ErrPrekeyOtherMailbox;
  // The rank is the statement's own claim and has to agree with the one the verified signer holds.
  if (prekey->Rank != signer->Rank()) return ErrPrekeyRankNotSigner;
  VerifiedPrekey verified{std::move(*prekey), std::move(*signer)};
  if (Error err = checkRecipient(verified.prekey.Key); !err.ok()) {
    // By now everything but the key's type has passed, so the error carries the verified prekey
    // for a caller that can still use its other fields.
    if (Is(err, ErrPrekeyTypeUnsupported)) return MakeError<UnsupportedPrekey>(std::move(verified));
    return err;
  }
  return verified;
}

}  // namespace

bool bech32HRP(std::string_view text, std::string_view* hrp) {
  // age's decoder takes either case; a prekey's text is lower case only.
  if (std::ranges::any_of(text, IsAsciiUpper)) return false;
  // The decoded prefix lives in a local result. The caller gets the same length cut from text
  // instead, which outlives this call.
  Result<age::Bech32Data> decoded = age::Bech32Decode(text);
  if (!decoded.ok()) return false;
  *hrp = text.substr(0, decoded->hrp.size());
  return true;
}

Error checkRecipient(std::string_view key) {
  std::string_view hrp;
  if (!bech32HRP(key, &hrp)) return ErrNotAgeRecipient;
  if (hrp == age::kHybridRecipientHrp) {
    Result<age::HybridRecipient> recipient = age::HybridRecipient::Parse(key);
    if (!recipient.ok()) return ErrNotAgeRecipient;
    age::FileKey file_key;
    NEVRIK_TRY(crypto::RandomBytes(file_key.bytes));
    // Parsing alone does not show that a key can be encrypted to, so a throwaway file key is
    // wrapped to it and the stanzas dropped.
    Result<std::vector<age::Stanza>> stanzas = recipient->Wrap(file_key);
    // A failure of the random source says nothing about the key and is passed on as itself.
    if (!stanzas.ok()) return Is(stanzas.error(), crypto::ErrRandom) ? stanzas.error() : Error(ErrPrekeyNotEncryptable);
    return {};
  }
  // Another prefix of the age family is a type not handled here, rather than a malformed
  // recipient.
  if (hrp.starts_with("age")) return ErrPrekeyTypeUnsupported;
  return ErrNotAgeRecipient;
}

std::string Prekey::Statement() const {
  // The lines stand in the order ParseLines reads them, with the key before the time, since a
  // signature covers these exact bytes.
  std::string s(kPrekeyHeader);
  s += '\n';
  s += Address.String();
  s += '\n';
  s += std::to_string(Rank);
  s += '\n';
  s += std::to_string(Serial);
  s += '\n';
  s += Key;
  s += '\n';
  s += FormatTime(NotAfter);
  s += '\n';
  return s;
}

Result<age::HybridRecipient> Prekey::Recipient() const { return age::HybridRecipient::Parse(Key); }

Result<Prekey> ParsePrekey(std::string_view statement) {
  Result<Prekey> p = ParseLines(statement);
  if (!p.ok()) return p;
  NEVRIK_TRY(checkRecipient(p->Key));
  return p;
}

Result<VerifiedPrekey> VerifyPrekey(const Identity& identity, std::string_view statement, std::string_view armored,
                                    Time now) {
  return VerifyWith(identity, statement, armored, CertificateAt(now));
}

Result<VerifiedPrekey> VerifyPrekeyRecord(const Identity& identity, std::string_view statement,
                                          std::string_view armored) {
  return VerifyWith(identity, statement, armored, CertificateRecord());
}

Result<PrekeyOrderKey> PrekeyOrder(std::string_view statement, std::string_view armored) {
  // At most five parts: the fifth, the rest, is not looked at.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Each of the four lines must end in LF to count. What follows them, the key and time included,
  // may be malformed without changing the result.
  while (parts.size() < 4) {
    size_t lf = statement.find('\n', start);
    if (lf == std::string_view::npos) break;
    parts.push_back(statement.substr(start, lf - start));
    start = lf + 1;
  }
  if (parts.size() < 4 || parts[0] != kPrekeyHeader) return ErrPrekeyOrder;
  std::optional<uint64_t> serial = ParseSerial(parts[3]);
  if (!serial) return ErrPrekeyOrder;
  Result<Buffer> blob = Dearmor(armored);
  if (!blob.ok()) return ErrPrekeyOrder;
  Result<ssh::PublicKey> key = SigningKey(*blob);
  if (!key.ok()) return ErrPrekeyOrder;
  PrekeyOrderKey order;
  // Set only when the signing key is a certificate; for a plain key the field keeps its default.
  if (const ssh::Certificate* cert = key->certificate()) order.certificate = cert->serial();
  order.serial = *serial;
  order.key = crypto::Sha256(key->wire());
  return order;
}

}  // namespace nevrik::protocol
