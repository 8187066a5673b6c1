#include "protocol/address.h"

#include <algorithm>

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
  if (text.size() != Address::kTextSize || !text.starts_with(kPrefix)) return ErrBadAddress;
  std::optional<Buffer> raw = Base64Decode(text.substr(kPrefix.size()), Base64::kUrlRaw);
  if (!raw || raw->size() != Address::kSize) return ErrBadAddress;
  Address::Bytes bytes;
  std::copy(raw->begin(), raw->end(), bytes.begin());
  return Address(bytes);
}

Address AddressOf(ByteSpan document) {
  crypto::Digest384 d = crypto::Sha384(document);
  Address::Bytes bytes;
  std::copy(d.begin(), d.end(), bytes.begin());
  return Address(bytes);
}

}  // namespace nevrik::protocol
