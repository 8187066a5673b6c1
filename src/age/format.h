// The age v1 header: the version line, recipient stanzas and the MAC line.
//
//   age-encryption.org/v1
//   -> X25519 <share>
//   <body, base64 without padding, wrapped at 64 columns, ending in a short line>
//   --- <base64 of the 32-byte MAC>
//
// The payload follows the MAC line's LF.  Reading is strict: every header
// has exactly one accepted spelling, so the MAC can be checked over the
// bytes as read.
#ifndef NEVRIK_AGE_FORMAT_H_
#define NEVRIK_AGE_FORMAT_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "age/errors.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::age {

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1";
inline constexpr size_t kFileKeySize = 16;
inline constexpr size_t kMacSize = 32;

using FileKey = crypto::SecretArray<kFileKeySize>;

struct Stanza {
  std::string type;               // the first argument
  std::vector<std::string> args;  // the arguments after the type
  Buffer body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::array<uint8_t, kMacSize> mac{};
  size_t mac_input_size = 0;  // the bytes the MAC covers: from the start through "---"
  size_t size = 0;            // the whole header, so the payload's offset
};

// Parses the header at the start of file; ErrHeader (with words) when it is
// not one.  Nothing past the header is read.
Result<Header> ReadHeader(ByteSpan file);

// Appends the header for stanzas, with its MAC under file_key, to out.
Error AppendHeader(std::span<const Stanza> stanzas, const FileKey& file_key, Buffer& out);
// The size AppendHeader adds.
size_t HeaderSize(std::span<const Stanza> stanzas);

// HMAC-SHA-256 of header under the header key of file_key.
Result<std::array<uint8_t, kMacSize>> HeaderMac(const FileKey& file_key, ByteSpan header);

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_FORMAT_H_
