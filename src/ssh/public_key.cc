/*
 * Reads, builds, compares and prints SSH public keys, and verifies signatures with them. Parse
 * takes the type string off a blob and hands the rest to KeyParser: certificates by their suffix,
 * plain keys by a table of layouts. The functions that build a key from raw bytes encode a blob
 * and parse it, so they meet the same checks. The resulting wire_ is what equality, fingerprints
 * and key lines work from, and the raw key is kept as a range inside it.
 */
#include "ssh/public_key.h"

#include "base/base64.h"
#include "crypto/hash.h"
#include "crypto/signature.h"
#include "ssh/certificate.h"
#include "ssh/key_parser.h"
#include "ssh/wire.h"

namespace nevrik::ssh {

namespace {

// How the fields after the type string are laid out, for every published
// OpenSSH key type.
enum class Layout { kEd25519, kEcdsa, kRsa, kDss, kSkEd25519, kSkEcdsa };

struct KeyType {
  std::string_view name;
  Layout layout;
  std::string_view curve;  // ECDSA: the curve's name string
  size_t point_size;       // ECDSA: the uncompressed point's size
};

// An uncompressed point is one form byte and two coordinates: 1 + 2 * 48 = 97 for nistp384 and 1 +
// 2 * 66 = 133 for nistp521.
constexpr KeyType kKeyTypes[] = {
    {kEd25519Type, Layout::kEd25519, {}, 0},
    {kEcdsaP256Type, Layout::kEcdsa, "nistp256", kP256PointSize},
    {"ecdsa-sha2-nistp384", Layout::kEcdsa, "nistp384", 97},
    {"ecdsa-sha2-nistp521", Layout::kEcdsa, "nistp521", 133},
    {"ssh-rsa", Layout::kRsa, {}, 0},
    {"ssh-dss", Layout::kDss, {}, 0},
    {"sk-ssh-ed25519@openssh.com", Layout::kSkEd25519, {}, 0},
    {"sk-ecdsa-sha2-nistp256@openssh.com", Layout::kSkEcdsa, "nistp256", kP256PointSize},
};

const KeyType* FindKeyType(std::string_view name) {
  for (const auto& t : kKeyTypes)
    if (t.name == name) return &t;
  return nullptr;
}

// Puts the key type in front of the reason, as in "ssh-rsa: truncated".
Error Bad(std::string_view type, std::string_view words) {
  std::string w(type);
  w += ": ";
  w += words;
  return WithWords(ErrBadKey, w);
}

// Reads an ECDSA point string and checks its size and form; P-256 points
// must also lie on the curve.
Error ReadPoint(const KeyType& t, Reader& r, ByteSpan* point) {
  std::string_view curve;
  if (!r.ReadText(&curve).ok() || !r.ReadString(point).ok()) return Bad(t.name, "truncated");
  if (curve != t.curve) return Bad(t.name, "the curve does not match the key type");
  // The size is compared first, so an empty point is refused before its first byte is looked at.
  if (point->size() != t.point_size || (*point)[0] != 0x04) return Bad(t.name, "the point is not uncompressed");
  // The test is on the curve and not on the key type, so it covers the sk- ECDSA type as well.
  if (t.curve == "nistp256" && !crypto::P256ValidPoint(*point)) return Bad(t.name, "the point is not on the curve");
  return {};
}

}  // namespace

// Expects r just behind the type string and reads only this type's fields. What follows them stays
// in r for the caller to judge.
Result<PublicKey> KeyParser::Fields(std::string_view type, Reader& r) {
  const KeyType* t = FindKeyType(type);
  if (!t) return WithWords(ErrUnknownKeyType, type);
  size_t start = r.position();
  ByteSpan raw;
  // Stays kOther for types that are read but that Verify does not support, the sk- types among
  // them.
  KeyKind kind = KeyKind::kOther;
  switch (t->layout) {
    case Layout::kEd25519:
    case Layout::kSkEd25519:
      if (!r.ReadString(&raw).ok()) return Bad(type, "truncated");
      if (raw.size() != kEd25519KeySize) return Bad(type, "an Ed25519 key is 32 bytes");
      if (t->layout == Layout::kEd25519) kind = KeyKind::kEd25519;
      break;
    case Layout::kEcdsa:
    case Layout::kSkEcdsa:
      NEVRIK_TRY(ReadPoint(*t, r, &raw));
      if (t->layout == Layout::kEcdsa && t->curve == "nistp256") kind = KeyKind::kEcdsaP256;
      break;
    case Layout::kRsa:
    case Layout::kDss: {
      // Overwritten on each turn: the numbers are checked for form and kept only as part of the
      // wire bytes.
      ByteSpan m;
      int count = t->layout == Layout::kRsa ? 2 : 4;
      for (int i = 0; i < count; ++i)
        if (Error e = r.ReadMpint(&m); !e.ok()) return Bad(type, Is(e, ErrBadMpint) ? "an mpint is negative or not minimal" : "truncated");
      break;
    }
  }
  // The sk- types carry one more string after the key itself. It has to be read here to be counted
  // among the fields.
  if (t->layout == Layout::kSkEd25519 || t->layout == Layout::kSkEcdsa) {
    ByteSpan application;
    if (!r.ReadString(&application).ok()) return Bad(type, "truncated");
  }
  ByteSpan fields = r.since(start);
  PublicKey key;
  key.kind_ = kind;
  key.type_ = std::string(type);
  Writer w(&key.wire_);
  w.PutString(type).PutBytes(fields);
  if (kind != KeyKind::kOther) {
    // An offset rather than a pointer, so that it holds for copies of the key. raw and fields view
    // the same input, which makes their difference the place within the fields. For ssh-ed25519
    // that is 4 + 11 + 4 = 19, the last 4 being the key's length prefix.
    key.raw_offset_ = 4 + type.size() + static_cast<size_t>(raw.data() - fields.data());
    key.raw_size_ = raw.size();
  }
  return key;
}

// wire_ is the whole certificate, so two certificates over one key compare unequal, and neither
// equals the plain key.
PublicKey KeyParser::FromCertificate(const Certificate& cert) {
  PublicKey key;
  key.kind_ = KeyKind::kCertificate;
  key.type_ = cert.type();
  key.wire_.assign(cert.wire().begin(), cert.wire().end());
  key.cert_ = std::make_shared<const Certificate>(cert);
  return key;
}

// The result is a view into blob and lives no longer than it does. The type need not be a known
// one.
Result<std::string_view> PublicKey::TypeOf(ByteSpan blob) {
  Reader r(blob);
  std::string_view type;
  if (!r.ReadText(&type).ok()) return WithWords(ErrBadKey, "truncated");
  return type;
}

Result<PublicKey> PublicKey::Parse(ByteSpan blob) {
  auto type = TypeOf(blob);
  if (!type.ok()) return type.error();
  if (type->ends_with(kCertSuffix)) {
    auto cert = KeyParser::Cert(blob);
    if (!cert.ok()) return cert.error();
    return KeyParser::FromCertificate(*cert);
  }
  Reader r(blob);
  // TypeOf has already read this string from the same blob, so the read cannot fail; it only moves
  // r to the fields.
  std::string_view skip;
  (void)r.ReadText(&skip);
  auto key = KeyParser::Fields(*type, r);
  if (!key.ok()) return key.error();
  if (!r.empty()) return Bad(*type, "trailing data");
  return key;
}

// The result is dereferenced unchecked because Fields asks nothing of an Ed25519 key but its 32
// bytes, and the array type fixes those.
PublicKey PublicKey::Ed25519(const std::array<uint8_t, kEd25519KeySize>& raw) {
  Buffer blob;
  Writer(&blob).PutString(kEd25519Type).PutString(raw);
  return *Parse(blob);
}

// Unlike the Ed25519 form this can fail, as the point may have the wrong size or form or lie off
// the curve.
Result<PublicKey> PublicKey::EcdsaP256(ByteSpan point) {
  Buffer blob;
  Writer(&blob).PutString(kEcdsaP256Type).PutString(std::string_view("nistp256")).PutString(point);
  return Parse(blob);
}

// The signature's format must name the key's own type. A signature that does not fit gives
// ErrBadSignature, while a kind that cannot be checked at all gives ErrUnsupportedKeyType.
Error PublicKey::Verify(ByteSpan data, const Signature& sig) const {
  switch (kind_) {
    case KeyKind::kEd25519:
      if (sig.format != kEd25519Type || !sig.rest.empty() || !crypto::Ed25519Verify(raw(), data, sig.blob))
        return ErrBadSignature;
      return {};
    case KeyKind::kEcdsaP256: {
      if (sig.format != kEcdsaP256Type || !sig.rest.empty()) return ErrBadSignature;
      auto rs = ParseEcdsaSignatureBlob(sig.blob);
      if (!rs.ok() || !crypto::EcdsaP256Verify(raw(), data, rs->r, rs->s)) return ErrBadSignature;
      return {};
    }
    case KeyKind::kCertificate:
      // A certificate is checked with the key it certifies; nothing about the certificate itself
      // is judged here.
      return cert_->key().Verify(data, sig);
    case KeyKind::kOther:
      break;
  }
  return WithWords(ErrUnsupportedKeyType, type_);
}

std::string PublicKey::Fingerprint() const {
  // Base64 without padding, so the 32-byte hash gives 43 characters after the prefix.
  return "SHA256:" + Base64Encode(crypto::Sha256(wire_), Base64::kStdRaw);
}

bool operator==(const PublicKey& a, const PublicKey& b) { return a.wire_ == b.wire_; }

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Result<PublicKeyLine> ParsePublicKeyLine(std::string_view text) {
  // LF goes before CR so that a CRLF ending is removed whole. Just one of each is taken, and any
  // that remain are refused below.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.find_first_of("\r\n") != std::string_view::npos) return WithWords(ErrBadKeyLine, "more than one line");
  // Takes the next run of non-blank characters off the front of text, which it changes through the
  // reference. At the end of the line it returns an empty view.
  auto field = [&text]() {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    size_t n = 0;
    while (n < text.size() && !IsBlank(text[n])) ++n;
    std::string_view f = text.substr(0, n);
    text.remove_prefix(n);
    return f;
  };
  std::string_view type = field();
  // What is left in text after this is the comment. It is trimmed at both ends but keeps its inner
  // blanks: "  a  b " becomes "a  b".
  std::string_view encoded = field();
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (type.empty() || encoded.empty()) return WithWords(ErrBadKeyLine, "it is a key type, a blank and the key in base64");
  auto blob = Base64Decode(encoded, Base64::kStd);
  if (!blob) return WithWords(ErrBadKeyLine, "the key is not in base64");
  auto key = PublicKey::Parse(*blob);
  if (!key.ok()) return key.error();
  // The type stands both in the line and inside the blob; a line whose two types disagree is
  // refused.
  if (key->type() != type) return WithWords(ErrBadKeyLine, "the key is not of the type the line names");
  return PublicKeyLine{std::move(*key), std::string(text)};
}

std::string PublicKeyLineOf(const PublicKey& key, std::string_view comment) {
  std::string line = key.type();
  line += ' ';
  line += Base64Encode(key.wire(), Base64::kStd);
  // Without a comment the line ends right after the base64, with no blank before the LF.
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  line += '\n';
  return line;
}

}  // namespace nevrik::ssh
