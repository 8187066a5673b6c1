// The SSH wire encoding (RFC 4251 section 5): big-endian integers, strings
// with a 32-bit length, mpints and name-lists.
//
// Reader walks a borrowed byte span; every read checks the bytes left before
// it touches them and, on failure, leaves the reader where it was.  Views it
// hands out (strings, mpint magnitudes) point into the span being read.
// Writer appends to a Buffer; a Writer made with Writer::Secret{} keeps key
// material and wipes every copy of its bytes it leaves behind.
//
//   Reader r(blob);
//   std::string_view type;
//   ByteSpan key;
//   NEVRIK_TRY(r.ReadText(&type));
//   NEVRIK_TRY(r.ReadString(&key));
//   NEVRIK_TRY(r.ExpectEnd());
#ifndef NEVRIK_SSH_WIRE_H_
#define NEVRIK_SSH_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::ssh {

inline constexpr Sentinel ErrTruncated{"ssh: truncated data"};
inline constexpr Sentinel ErrTrailingData{"ssh: trailing data"};
// A negative mpint, or one with a superfluous leading 0x00 or 0xFF byte.
inline constexpr Sentinel ErrBadMpint{"ssh: mpint is negative or not minimally encoded"};
// An empty name, or a byte outside printable US-ASCII (or a comma inside a name).
inline constexpr Sentinel ErrBadNameList{"ssh: malformed name-list"};

class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  // The bytes not read yet.
  ByteSpan rest() const { return data_.subspan(pos_); }
  // Bytes read so far, from the start of the span.
  size_t position() const { return pos_; }
  // The bytes read since an earlier position().
  ByteSpan since(size_t start) const { return data_.subspan(start, pos_ - start); }

  Error ReadByte(uint8_t* out);
  // Any non-zero byte reads as true.
  Error ReadBool(bool* out);
  Error ReadUint32(uint32_t* out);
  Error ReadUint64(uint64_t* out);
  // n raw bytes with no length prefix.
  Error ReadBytes(size_t n, ByteSpan* out);
  // A string: a 32-bit length, then that many bytes.
  Error ReadString(ByteSpan* out);
  // The same, viewed as text (no check of its contents).
  Error ReadText(std::string_view* out);
  // A non-negative mpint in its minimal form; out is the magnitude without
  // any leading zero byte (empty for zero).
  Error ReadMpint(ByteSpan* out);
  // A non-negative mpint in any form: leading zero bytes are accepted and
  // stripped from out.  Negative values still fail with ErrBadMpint.
  Error ReadMpintLenient(ByteSpan* out);
  // A name-list: comma-separated non-empty names of printable US-ASCII.
  Error ReadNameList(std::vector<std::string_view>* out);
  // ErrTrailingData unless everything was read.
  Error ExpectEnd() const;

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  // For secrets: the writer's own buffer is wiped whenever it moves to larger
  // storage and when the writer is destroyed; take the bytes with TakeSecret().
  struct Secret {};

  Writer() = default;
  explicit Writer(Buffer* out) : out_(out) {}
  explicit Writer(Secret) : wipe_(true) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  Writer& PutByte(uint8_t v);
  Writer& PutBool(bool v);
  Writer& PutUint32(uint32_t v);
  Writer& PutUint64(uint64_t v);
  // Raw bytes with no length prefix.
  Writer& PutBytes(ByteSpan b);
  // A string of b; b must be shorter than 2^32 bytes.
  Writer& PutString(ByteSpan b);
  Writer& PutString(std::string_view s) { return PutString(AsBytes(s)); }
  // The minimal mpint of a non-negative big-endian magnitude (leading zero
  // bytes are dropped; 0x00 is prefixed when the top bit is set).
  Writer& PutMpint(ByteSpan magnitude);
  // The names joined by commas, as one string.
  Writer& PutNameList(const std::vector<std::string_view>& names);

  // The bytes written (the caller's buffer when one was given).
  const Buffer& buffer() const { return *out_; }
  Buffer Take() { return std::move(*out_); }
  // The bytes written, copied into wiped storage; the writer's own are wiped.
  crypto::SecretBuffer TakeSecret();

 private:
  // Room for n more bytes; a secret writer copies into larger storage
  // itself, so that the old storage can be wiped before it is freed.
  void Reserve(size_t n);

  Buffer own_;
  Buffer* out_ = &own_;
  bool wipe_ = false;
};

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_WIRE_H_
