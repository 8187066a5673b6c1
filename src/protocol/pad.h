// The sealed plaintext and its padding.  What is encrypted is the envelope
// line, its armored signature and then "." bytes, so many that the age file
// lands on a size bucket: the sealed size rounded up to a multiple of its
// block, the smallest power of two of at least 1024 whose sixteen-fold
// reaches the size.  Only the size of the file then tells about the message.
#ifndef NEVRIK_PROTOCOL_PAD_H_
#define NEVRIK_PROTOCOL_PAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nevrik::protocol {

inline constexpr uint64_t kMinBlock = 1024;
inline constexpr char kPadByte = '.';

// The age file's size for a plaintext of p bytes, with one
// "mlkem768x25519" stanza.
uint64_t SealedSize(uint64_t p);
uint64_t BlockOf(uint64_t sealed);
uint64_t BucketOf(uint64_t sealed);
// The plaintext size whose file is exactly sealed bytes, when there is one.
std::optional<uint64_t> PlaintextSize(uint64_t sealed);

struct Padding {
  uint64_t sealed = 0;  // the age file's size
  uint64_t pad = 0;     // the kPadByte bytes after the content
};
// The padding of content of n bytes (line and signature), for a sealer
// that encrypts the pieces where they lie (age::EncryptRaw of pieces)
// rather than joined into one Plaintext.
Padding PaddingOf(uint64_t n);

struct SealedPlaintext {
  std::string plaintext;
  uint64_t sealed = 0;  // the size its age file will have
};
// The recipient type does not change the padding.
SealedPlaintext Plaintext(std::string_view line, std::string_view signature, std::string_view kind);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_PAD_H_
