// Text helpers: UTF-8 decoding and validation, and the quoting that error
// messages use for outside text (Go's %q rules, so the printed form of a
// name is the same wherever it appears).
#ifndef NEVRIK_BASE_TEXT_H_
#define NEVRIK_BASE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nevrik {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first character of s.  Invalid or truncated UTF-8 (including
// overlong forms and surrogates) gives {kRuneError, 1}; an empty s {kRuneError, 0}.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; invalid code points become U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Whether r is printable by Go's rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t r);

// ASCII case: only A-Z and a-z change; every other byte, UTF-8 included,
// stays as it is.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
std::string AsciiLowered(std::string_view s);
// Equal once both are lower-cased in ASCII.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// "%q": s in double quotes with backslash escapes.
std::string Quote(std::string_view s);
// "%.Nq": the same of at most the first n characters (an invalid byte counts as one).
std::string QuotePrefix(std::string_view s, size_t n);

}  // namespace nevrik

#endif  // NEVRIK_BASE_TEXT_H_
