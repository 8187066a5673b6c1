// A mailbox's address: the SHA-384 of its identity document, printed as
// "n_" and the 48 bytes in unpadded base64url.
#ifndef NEVRIK_PROTOCOL_ADDRESS_H_
#define NEVRIK_PROTOCOL_ADDRESS_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::protocol {

inline constexpr Sentinel ErrBadAddress{
    "an address is \"n_\" and 64 characters of unpadded base64url (A-Z a-z 0-9 - _)"};

class Address {
 public:
  static constexpr size_t kSize = 48;
  // "n_" and 64 characters.
  static constexpr size_t kTextSize = 66;
  using Bytes = std::array<uint8_t, kSize>;

  Address() = default;  // all zeros
  explicit Address(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  ByteSpan span() const { return bytes_; }

  // The text form; also the JSON form and a certificate's principal.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses text with ParseAddress; leaves *this unchanged on failure.
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const Address&, const Address&) = default;
  friend std::strong_ordering operator<=>(const Address&, const Address&) = default;

 private:
  Bytes bytes_{};
};

// Exactly the text form, else ErrBadAddress (bare).
Result<Address> ParseAddress(std::string_view text);

// SHA-384 of the bytes as given; the document is not checked.
Address AddressOf(ByteSpan document);

}  // namespace nevrik::protocol

template <>
struct std::hash<nevrik::protocol::Address> {
  size_t operator()(const nevrik::protocol::Address& a) const noexcept {
    // The bytes are a digest already: any eight of them spread evenly.
    size_t h = 0;
    for (size_t i = 0; i < sizeof h; ++i) h = h << 8 | a.bytes()[i];
    return h;
  }
};

#endif  // NEVRIK_PROTOCOL_ADDRESS_H_
