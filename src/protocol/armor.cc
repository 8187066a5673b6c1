/*
 * Wraps a binary signature in marker lines with base64 between them, and unwraps it again.
 * DearmorText checks the size and then each marker, stripping it before the rest is decoded.
 */
#include "protocol/armor.h"

#include <optional>

#include "base/base64.h"

namespace nevrik::protocol {

std::string Armor(ByteSpan blob) {
  std::string b64 = Base64Encode(blob, Base64::kStd);
  std::string out;
  // The 3 is for the line feeds after BEGIN, the body and END; the quotient bounds the breaks
  // inside the body (140 characters: 2 reserved, 1 used).
  out.reserve(kArmorBegin.size() + kArmorEnd.size() + b64.size() + b64.size() / kArmorLineLength + 3);
  out += kArmorBegin;
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += kArmorLineLength) {
    if (i != 0) out += '\n';
    out.append(b64, i, kArmorLineLength);
  }
  out += '\n';
  out += kArmorEnd;
  out += '\n';
  return out;
}

Result<Buffer> DearmorText(std::string_view armored) {
  if (armored.size() > kMaxArmoredSize) return ErrSignatureTooLong;
  std::string_view rest = armored;
  if (!rest.starts_with(kArmorBegin) || rest.size() == kArmorBegin.size() || rest[kArmorBegin.size()] != '\n') {
    return ErrArmorBegin;
  }
  rest.remove_prefix(kArmorBegin.size() + 1);
  // The END line's own LF before it; it may not be the BEGIN line's LF.
  constexpr size_t kTail = 1 + kArmorEnd.size() + 1;
  // The length test comes first, since rest.size() - kTail would wrap round on a shorter text.
  if (rest.size() < kTail || rest[rest.size() - kTail] != '\n' || rest.back() != '\n' ||
      rest.substr(rest.size() - kTail + 1, kArmorEnd.size()) != kArmorEnd) {
    return ErrArmorEnd;
  }
  rest.remove_suffix(kTail);
  std::string b64;
  b64.reserve(rest.size());
  // Line feeds are dropped wherever they stand, so line lengths are not checked here.
  for (char c : rest) {
    if (c != '\n') b64 += c;
  }
  std::optional<Buffer> blob = Base64Decode(b64, Base64::kStd);
  if (!blob) return ErrArmorBase64;
  return std::move(*blob);
}

}  // namespace nevrik::protocol
