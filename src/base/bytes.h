// Byte buffers and views used across modules.
#ifndef NEVRIK_BASE_BYTES_H_
#define NEVRIK_BASE_BYTES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nevrik {

using Buffer = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Buffer ToBuffer(std::string_view s) { return Buffer(s.begin(), s.end()); }
inline std::string ToString(ByteSpan b) { return std::string(AsText(b)); }

// The digits of lower-case hexadecimal, the one form this program writes.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase hexadecimal.
std::string HexEncode(ByteSpan b);
// Strict: an even number of hex digits (either case); false otherwise.
bool HexDecode(std::string_view hex, Buffer* out);

}  // namespace nevrik

#endif  // NEVRIK_BASE_BYTES_H_
