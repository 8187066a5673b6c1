/*
 * Turns bytes into Base64 characters and back, three bytes to four characters at a time, with a
 * separate step for a shorter tail. The form picks the alphabet and whether "=" fills the last
 * group. Base64Encode and Base64Decode allocate the result and leave the work to the To functions,
 * which abort if their output is too small. The decoding tables are built from the same alphabets
 * the encoder indexes, so the two directions agree.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace nevrik {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(Base64 f) { return f == Base64::kUrl || f == Base64::kUrlRaw; }
bool IsPadded(Base64 f) { return f == Base64::kStd || f == Base64::kUrl; }

// Maps each byte value to its 6-bit value, or to -1 outside the alphabet. With 256 entries and an
// unsigned index, no input byte can fall outside the table.
constexpr std::array<int8_t, 256> MakeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = MakeTable(kStdAlphabet);
constexpr auto kUrlTable = MakeTable(kUrlAlphabet);

}  // namespace

size_t Base64EncodedSize(size_t n, Base64 form) {
  if (IsPadded(form)) return (n + 2) / 3 * 4;
  // A tail of one byte takes two characters and a tail of two takes three: 4 bytes give 4 + 2 = 6
  // characters here, against 8 when padded.
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

void Base64EncodeTo(ByteSpan data, Base64 form, std::span<char> out) {
  if (out.size() < Base64EncodedSize(data.size(), form)) std::abort();  // a programming error
  const char* a = IsUrl(form) ? kUrlAlphabet : kStdAlphabet;
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    *o++ = a[v >> 18];
    *o++ = a[(v >> 12) & 63];
    *o++ = a[(v >> 6) & 63];
    *o++ = a[v & 63];
  }
  size_t rest = data.size() - i;
  // The tail's missing bytes count as zero, which leaves the last character's unused low bits
  // zero, as Base64DecodeTo demands.
  if (rest) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    *o++ = a[v >> 18];
    *o++ = a[(v >> 12) & 63];
    if (rest == 2) *o++ = a[(v >> 6) & 63];
    if (IsPadded(form))
      for (size_t k = rest; k < 3; ++k) *o++ = '=';
  }
}

std::string Base64Encode(ByteSpan data, Base64 form) {
  std::string out(Base64EncodedSize(data.size(), form), '\0');
  Base64EncodeTo(data, form, out);
  return out;
}

std::optional<size_t> Base64DecodeTo(std::string_view text, Base64 form, std::span<uint8_t> out) {
  // Checked against the bound for the whole text, padding included, so the writes below need no
  // checks of their own.
  if (out.size() < Base64DecodedMaxSize(text.size())) std::abort();  // a programming error
  const auto& table = IsUrl(form) ? kUrlTable : kStdTable;
  size_t n = text.size();
  if (IsPadded(form)) {
    if (n % 4) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
    // At most two "=" are taken off. In "Q===" a third stays in the text, and the table refuses
    // it.
    text.remove_suffix(pad);
    n = text.size();
    if (n % 4 != (pad == 0 ? 0 : 4 - pad)) return std::nullopt;
  }
  // One character left over holds 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  size_t written = 0;
  // Whole quanta first, four characters to three bytes; the rest, at most
  // three characters, bit by bit below, where acc and bits start from 0
  // just as after a whole quantum.
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // Only -1 has the sign bit set, so one test of the four values joined finds any bad character.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    out[written] = static_cast<uint8_t>(v >> 16);
    out[written + 1] = static_cast<uint8_t>(v >> 8);
    out[written + 2] = static_cast<uint8_t>(v);
    written += 3;
  }
  text.remove_prefix(i);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;  // includes "=" inside the text
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // For "QUI" (16, 20, 8): after U, acc is 1044 with 12 bits, giving byte 65 and leaving 4;
    // after I, acc is 264 with 10 bits, giving byte 66 and leaving 0.
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // "QQ" decodes to byte 65, but "QR" would give the same byte with 1 left over and is refused.
  if (acc != 0) return std::nullopt;  // the unused low bits must be zero
  return written;
}

std::optional<Buffer> Base64Decode(std::string_view text, Base64 form) {
  Buffer out(Base64DecodedMaxSize(text.size()));
  auto n = Base64DecodeTo(text, form, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

bool IsStdBase64Syntax(std::string_view text) {
  size_t n = text.size();
  size_t pad = 0;
  while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  // Refuses the empty text as well as "=" and "==". A lone "Q" passes, though Base64DecodeTo
  // refuses it.
  if (pad == n) return false;
  for (size_t i = 0; i < n - pad; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace nevrik
