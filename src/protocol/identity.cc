/*
 * Reads and writes the two-line identity document, whose exact bytes the address is computed from.
 * Parsing first settles the syntax on views into the text, then decodes the key, compares the
 * decoded bytes with what the parsed key encodes to, and only then runs the key type's own check.
 * Building a document from a key ends in the same parse, so an Identity has passed the same checks
 * on either route.
 */
#include "protocol/identity.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "protocol/keytypes.h"
#include "ssh/wire.h"

namespace nevrik::protocol {

namespace {

constexpr size_t kMaxTypeName = 64;

bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Two or more dot-separated labels of A-Z a-z 0-9 and "-", 1 to 63 each,
// beginning and ending with a letter or digit.
bool IsDomain(std::string_view d) {
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = d.find('.', start);
    std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; })) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    // After a trailing dot start equals the size and the next label is empty, so "a.b." is
    // refused.
    start = dot + 1;
  }
  return labels >= 2;
}

// Printable ASCII other than space, comma and "@", then optionally "@" and a domain.
bool IsTypeName(std::string_view name) {
  size_t at = name.find('@');
  std::string_view base = name.substr(0, at);
  if (base.empty()) return false;
  for (char c : base) {
    if (c <= ' ' || c > '~' || c == ',') return false;
  }
  return at == std::string_view::npos || IsDomain(name.substr(at + 1));
}

// Line 2's two fields when the whole document has the document syntax.
bool SplitDocument(std::string_view doc, std::string_view* type, std::string_view* b64) {
  // The size test comes before the index, because a document of the bare header has no byte at
  // kIdentityHeader.size().
  if (!doc.starts_with(kIdentityHeader) || doc.size() <= kIdentityHeader.size() ||
      doc[kIdentityHeader.size()] != '\n' || doc.back() != '\n') {
    return false;
  }
  // Line 2 and its own LF, which is not the header's.
  std::string_view line = doc.substr(kIdentityHeader.size() + 1);
  // The header and a single LF get this far, that LF being also the last byte. remove_suffix on
  // the empty view would be undefined.
  if (line.empty()) return false;
  line.remove_suffix(1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  *type = line.substr(0, space);
  *b64 = line.substr(space + 1);
  return type->size() <= kMaxTypeName && IsTypeName(*type) && IsStdBase64Syntax(*b64);
}

bool BeginsWithTypeString(ByteSpan blob, std::string_view type) {
  ssh::Reader r(blob);
  std::string_view first;
  return r.ReadText(&first).ok() && first == type;
}

}  // namespace

Result<Identity> ParseIdentity(std::string_view document) {
  std::string_view type, b64;
  if (!SplitDocument(document, &type, &b64)) {
    return WithWords(ErrNotIdentityDocument,
                     "it is \"nevrik-v1\", LF, one SSH public key with no comment, LF "
                     "(look for a comment, CRLF, or a missing final newline)");
  }
  std::optional<Buffer> blob = Base64Decode(b64, Base64::kStd);
  if (FindKeyType(type) == nullptr) {
    // A type outside the table is reported as unverified only when the blob itself opens with the
    // same name. A misspelt name in front of a known key stays a document error.
    if (blob && BeginsWithTypeString(*blob, type)) return ErrUnverifiedKeyType;
    return WithWords(ErrNotIdentityDocument, "line 2 is a key type's name, a space, and that key in base64");
  }
  if (!blob) return WithWords(ErrNotIdentityDocument, "line 2's base64 is not in its one encoding");
  Result<ssh::PublicKey> key = ssh::PublicKey::Parse(*blob);
  // The address is taken over the document's bytes, so accepting a blob that parses but encodes
  // back differently would give one key two addresses.
  if (!key.ok() || key->type() != type || !std::ranges::equal(key->wire(), *blob)) {
    std::string words = "line 2 is not a key of the type it names, ";
    words += type;
    words += ", in that type's one encoding";
    return WithWords(ErrNotIdentityDocument, words);
  }
  if (Error e = CheckKeyOfType(type, *key); !e.ok()) return WithWords(ErrBadIdentityKey, e.message());
  return Identity(std::string(document), std::move(*key), AddressOf(AsBytes(document)));
}

Result<Identity> IdentityOf(const ssh::PublicKey& key) {
  std::string doc(kIdentityHeader);
  doc += '\n';
  doc += key.type();
  doc += ' ';
  doc += Base64Encode(key.wire(), Base64::kStd);
  doc += '\n';
  return ParseIdentity(doc);
}

}  // namespace nevrik::protocol
