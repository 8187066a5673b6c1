/*
 * Converts between an address's raw bytes and its text, and derives an address by hashing a
 * document. UnmarshalText goes through ParseAddress, so both accept the same text.
 */
#include "protocol/address.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/base64.h"
#include "crypto/hash.h"

namespace nevrik::protocol {

namespace {
constexpr std::string_view kPrefix = "n_";
}  // namespace

std::string Address::String() const {
  std::string out(kPrefix);
  out += Base64Encode(bytes_, Base64::kUrlRaw);
  return out;
}

Error Address::UnmarshalText(std::string_view text) {
  Result<Address> parsed = ParseAddress(text);
  if (!parsed.ok()) return parsed.error();
  *this = *parsed;
  return {};
}

Result<Address> ParseAddress(std::string_view text) {
  // The exact length leaves 66 - 2 = 64 characters to decode, which stand for at most 64 / 4 * 3 =
  // 48 bytes.
  if (text.size() != Address::kTextSize || !text.starts_with(kPrefix)) return ErrBadAddress;
  // Decoded on the stack: a listing parses an address a line.
  std::array<uint8_t, Address::kSize + 2> raw;  // Base64DecodedMaxSize(64)
  std::optional<size_t> n = Base64DecodeTo(text.substr(kPrefix.size()), Base64::kUrlRaw, raw);
  // raw has two bytes to spare, so the decoded count is checked before the first 48 are copied.
  if (!n || *n != Address::kSize) return ErrBadAddress;
  Address::Bytes bytes;
  std::copy(raw.begin(), raw.begin() + Address::kSize, bytes.begin());
  return Address(bytes);
}

Address AddressOf(ByteSpan document) {
  crypto::Digest384 d = crypto::Sha384(document);
  Address::Bytes bytes;
  std::copy(d.begin(), d.end(), bytes.begin());
  return Address(bytes);
}

}  // namespace nevrik::protocol
