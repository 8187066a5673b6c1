// Base64 in the four forms of RFC 4648 (standard or URL-safe alphabet, with
// or without "=" padding).  Decoding is strict: every input has exactly one
// accepted spelling, so no whitespace, no missing or extra padding, and the
// unused low bits of the last character must be zero.
#ifndef NEVRIK_BASE_BASE64_H_
#define NEVRIK_BASE_BASE64_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace nevrik {

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded
  kStdRaw,  // A-Z a-z 0-9 + /, unpadded
  kUrl,     // A-Z a-z 0-9 - _, padded
  kUrlRaw,  // A-Z a-z 0-9 - _, unpadded
};

std::string Base64Encode(ByteSpan data, Base64 form);
size_t Base64EncodedSize(size_t n, Base64 form);
// The decoded bytes, or nullopt for any text that is not the canonical encoding.
std::optional<Buffer> Base64Decode(std::string_view text, Base64 form);

// Whether text is spelled in the standard alphabet with at most two "=" at
// its end and at least one character before them: the syntax of a field
// that is then decoded, without its length or padding rules.
bool IsStdBase64Syntax(std::string_view text);

// The forms for secrets: they write only into the caller's storage (which
// the caller wipes) and allocate nothing, so no copy is left behind.
// Encodes into out, which must hold Base64EncodedSize(data.size(), form) chars.
void Base64EncodeTo(ByteSpan data, Base64 form, std::span<char> out);
// An upper bound of the bytes that n characters decode to.
inline size_t Base64DecodedMaxSize(size_t n) { return n / 4 * 3 + 2; }
// Decodes as Base64Decode into out, which must hold at least
// Base64DecodedMaxSize(text.size()) bytes: the number of bytes written, or
// nullopt (out then holds a partial decoding).
std::optional<size_t> Base64DecodeTo(std::string_view text, Base64 form, std::span<uint8_t> out);

}  // namespace nevrik

#endif  // NEVRIK_BASE_BASE64_H_
