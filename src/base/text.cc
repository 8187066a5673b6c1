/*
 * Decodes, checks and quotes text that may not be valid UTF-8. DecodeRune is the base: ValidUTF8
 * and QuotePrefix advance by the widths it returns and take kRuneError with width 1 as the mark of
 * a bad byte, since a real U+FFFD in the input gives the same rune with width 3. QuotePrefix then
 * asks IsPrintable whether to copy a character or escape it. The ASCII helpers at the end compare
 * and change single bytes and decode nothing.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "base/runs.h"

namespace nevrik {

namespace {

struct RuneRange {
  char32_t lo, hi;
};
// The binary search in IsPrintable needs these ranges sorted and without overlap; hi belongs to
// its range.
constexpr RuneRange kPrintable[] = {
#include "base/printable_table.inc"
};

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHexDigits[(v >> (4 * i)) & 15];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  char32_t r;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) {
    // A truncated sequence is still invalid byte by byte.
    return {kRuneError, 1};
  }
  uint8_t c1 = b(1);
  if (c1 < lo || c1 > hi) return {kRuneError, 1};
  // For E2 82 AC, r starts as 2, becomes 0x82 here and 0x20AC in the loop below.
  r = r << 6 | (c1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    uint8_t c = b(i);
    if (c < 0x80 || c > 0xBF) return {kRuneError, 1};
    r = r << 6 | (c & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the common case, sixty-four bytes at a time.
    i += PlainRunWide(s.substr(i), [](Bytes16 b) { return b >= 0x80; });
    if (i == s.size()) break;
    // An ASCII byte left here is stepped over alone, so the loop advances even when the run above
    // came to 0.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that begins above r; only the range just before it can hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) { return QuotePrefix(s, std::string_view::npos); }

std::string QuotePrefix(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The limit counts decoded characters, not bytes, so npos means no limit. Text past the n-th
  // character is dropped without a sign of the cut.
  for (size_t count = 0; !s.empty() && count < n; ++count) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    char32_t r = d.rune;
    // These two are printable, so they must be caught before the IsPrintable test copies them
    // bare.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintable(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace nevrik
