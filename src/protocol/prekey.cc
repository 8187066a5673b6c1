#include "protocol/prekey.h"

#include <optional>
#include <vector>

#include "age/format.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "protocol/certificate.h"
#include "protocol/namespaces.h"
#include "protocol/serial.h"
#include "protocol/signature.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {

namespace {

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kBech32ChecksumSize = 6;

int Bech32Value(char c) {
  size_t at = kBech32Charset.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

uint32_t PolymodStep(uint32_t chk, uint32_t value) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Splits text at every LF.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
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
  std::vector<std::string_view> lines = SplitLines(statement.substr(0, statement.size() - 1));
  if (lines.size() != 6) return ErrPrekeyLines;
  if (lines[0] != kPrekeyHeader) return ErrPrekeyHeader;
  Prekey p;
  Result<protocol::Address> address = ParseAddress(lines[1]);
  if (!address.ok()) return Wrap("line 2 of a prekey statement", address.error());
  p.Address = *address;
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
  p.Key = std::string(lines[4]);
  return p;
}

Result<VerifiedPrekey> VerifyWith(const Identity& identity, std::string_view statement, std::string_view armored,
                                  const CertificateRule& rule) {
  Result<protocol::Signer> signer =
      VerifySignedWith(identity, AsBytes(statement), armored, PrekeyNamespace(identity.Address()), rule);
  if (!signer.ok()) {
    const Error& err = signer.error();
    if (Is(err, ErrCertificateNotBegun())) return Reworded(kPrekeyNotBegunWords, err);
    if (Is(err, ErrCertificateEnded())) return Reworded(kPrekeyEndedWords, err);
    return ErrPrekeyNotSigned;
  }
  Result<Prekey> prekey = ParseLines(statement);
  if (!prekey.ok()) return prekey.error();
  if (prekey->Address != identity.Address()) return ErrPrekeyOtherMailbox;
  if (prekey->Rank != signer->Rank()) return ErrPrekeyRankNotSigner;
  VerifiedPrekey verified{std::move(*prekey), std::move(*signer)};
  if (Error err = checkRecipient(verified.prekey.Key); !err.ok()) {
    if (Is(err, ErrPrekeyTypeUnsupported)) return MakeError<UnsupportedPrekey>(std::move(verified));
    return err;
  }
  return verified;
}

}  // namespace

bool bech32HRP(std::string_view text, std::string_view* hrp) {
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < kBech32ChecksumSize) return false;
  std::string_view part = text.substr(0, sep);
  for (char c : part) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || (c >= 'A' && c <= 'Z')) return false;
  }
  uint32_t chk = 1;
  for (char c : part) chk = PolymodStep(chk, static_cast<unsigned char>(c) >> 5);
  chk = PolymodStep(chk, 0);
  for (char c : part) chk = PolymodStep(chk, static_cast<unsigned char>(c) & 31);
  std::string_view data = text.substr(sep + 1);
  size_t values = data.size() - kBech32ChecksumSize;
  // The bits left over a whole number of bytes, which must be zero.
  size_t spare = (values * 5) % 8;
  if (spare > 4) return false;
  for (size_t i = 0; i < data.size(); ++i) {
    int v = Bech32Value(data[i]);
    if (v < 0) return false;
    chk = PolymodStep(chk, static_cast<uint32_t>(v));
    if (i + 1 == values && spare > 0 && (static_cast<unsigned>(v) & ((1u << spare) - 1)) != 0) return false;
  }
  if (chk != 1) return false;
  *hrp = part;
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
    Result<std::vector<age::Stanza>> stanzas = recipient->Wrap(file_key);
    if (!stanzas.ok()) return Is(stanzas.error(), crypto::ErrRandom) ? stanzas.error() : Error(ErrPrekeyNotEncryptable);
    return {};
  }
  if (hrp.starts_with("age")) return ErrPrekeyTypeUnsupported;
  return ErrNotAgeRecipient;
}

std::string Prekey::Statement() const {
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
  if (const ssh::Certificate* cert = key->certificate()) order.certificate = cert->serial();
  order.serial = *serial;
  order.key = crypto::Sha256(key->wire());
  return order;
}

}  // namespace nevrik::protocol
