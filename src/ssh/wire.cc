/*
 * Decodes SSH wire types by moving a cursor over a span, and encodes them by appending to a
 * buffer. The composite reads are built on ReadUint32 and ReadString, which advance the cursor, so
 * a later failure has to put it back to where the read began. Outputs are assigned only on
 * success. On the writing side the Put methods go through Reserve before the buffer grows, which
 * lets a secret writer control each move to new storage.
 */
#include "ssh/wire.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace nevrik::ssh {

Error Reader::ReadByte(uint8_t* out) {
  if (remaining() < 1) return ErrTruncated;
  *out = data_[pos_++];
  return {};
}

Error Reader::ReadBool(bool* out) {
  uint8_t b = 0;
  NEVRIK_TRY(ReadByte(&b));
  *out = b != 0;
  return {};
}

Error Reader::ReadUint32(uint32_t* out) {
  if (remaining() < 4) return ErrTruncated;
  uint32_t v = 0;
  // Most significant byte first: 00 00 01 02 gives 0x102, or 258.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  *out = v;
  return {};
}

Error Reader::ReadUint64(uint64_t* out) {
  if (remaining() < 8) return ErrTruncated;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  *out = v;
  return {};
}

Error Reader::ReadBytes(size_t n, ByteSpan* out) {
  // Comparing n with the bytes left avoids the sum pos_ + n, which could wrap for a huge n.
  if (remaining() < n) return ErrTruncated;
  *out = data_.subspan(pos_, n);
  pos_ += n;
  return {};
}

Error Reader::ReadString(ByteSpan* out) {
  if (remaining() < 4) return ErrTruncated;
  size_t start = pos_;
  uint32_t n = 0;
  NEVRIK_TRY(ReadUint32(&n));
  if (remaining() < n) {
    // The length is already consumed at this point. With 00 00 00 05 61 62, n is 5 but 2 bytes
    // remain, so the cursor returns to the length.
    pos_ = start;
    return ErrTruncated;
  }
  *out = data_.subspan(pos_, n);
  pos_ += n;
  return {};
}

Error Reader::ReadText(std::string_view* out) {
  ByteSpan b;
  NEVRIK_TRY(ReadString(&b));
  *out = AsText(b);
  return {};
}

namespace {

// The magnitude of a non-negative two's-complement integer, leading zero
// bytes stripped; minimal says whether the encoding had no superfluous byte.
Error Magnitude(ByteSpan raw, bool require_minimal, ByteSpan* out) {
  // The top bit is the sign: a lone 80 means -128, and 128 has to be written 00 80.
  if (!raw.empty() && (raw[0] & 0x80) != 0) return ErrBadMpint;  // negative
  size_t zeros = 0;
  while (zeros < raw.size() && raw[zeros] == 0) ++zeros;
  if (require_minimal) {
    // Zero is the empty string; otherwise one 0x00 only before a set top bit.
    if (zeros == raw.size() && zeros != 0) return ErrBadMpint;
    // raw[1] exists when zeros is 1, since an all-zero encoding has already returned. 00 80
    // passes; 00 7f and 00 00 80 fail.
    if (zeros > 1 || (zeros == 1 && (raw[1] & 0x80) == 0)) return ErrBadMpint;
  }
  *out = raw.subspan(zeros);
  return {};
}

}  // namespace

Error Reader::ReadMpint(ByteSpan* out) {
  size_t start = pos_;
  ByteSpan raw;
  NEVRIK_TRY(ReadString(&raw));
  if (Error e = Magnitude(raw, true, out); !e.ok()) {
    pos_ = start;
    return e;
  }
  return {};
}

Error Reader::ReadMpintLenient(ByteSpan* out) {
  size_t start = pos_;
  ByteSpan raw;
  NEVRIK_TRY(ReadString(&raw));
  if (Error e = Magnitude(raw, false, out); !e.ok()) {
    pos_ = start;
    return e;
  }
  return {};
}

Error Reader::ReadNameList(std::vector<std::string_view>* out) {
  size_t start = pos_;
  std::string_view text;
  NEVRIK_TRY(ReadText(&text));
  std::vector<std::string_view> names;
  // An empty string is a valid empty list; the loop would refuse it as an empty name.
  if (!text.empty()) {
    size_t begin = 0;
    // Runs one step past the end so that the last name is closed by the same code as a comma.
    // "a,b" yields names at i = 1 and i = 3; "a," fails at i = 2, where begin is also 2.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ',') {
        auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f) {
          pos_ = start;
          return ErrBadNameList;
        }
        continue;
      }
      if (i == begin) {
        pos_ = start;
        return ErrBadNameList;
      }
      names.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  *out = std::move(names);
  return {};
}

Error Reader::ExpectEnd() const { return empty() ? Error() : Error(ErrTrailingData); }

Writer::~Writer() {
  if (wipe_) crypto::Wipe(own_.data(), own_.size());
}

crypto::SecretBuffer Writer::TakeSecret() {
  crypto::SecretBuffer out(*out_);
  crypto::Wipe(out_->data(), out_->size());
  out_->clear();
  return out;
}

void Writer::Reserve(size_t n) {
  if (!wipe_ || out_->capacity() - out_->size() >= n) return;
  Buffer larger;
  // Doubling keeps repeated appends cheap, and size + n covers one large append: with 250 bytes
  // used of 256 and n = 400, the new capacity is at least 650.
  larger.reserve(std::max({out_->capacity() * 2, out_->size() + n, size_t{256}}));
  larger.assign(out_->begin(), out_->end());
  // This must precede the swap, after which larger owns the old storage and frees it on return.
  crypto::Wipe(out_->data(), out_->size());
  out_->swap(larger);
}

Writer& Writer::PutByte(uint8_t v) {
  Reserve(1);
  out_->push_back(v);
  return *this;
}

Writer& Writer::PutBool(bool v) { return PutByte(v ? 1 : 0); }

Writer& Writer::PutUint32(uint32_t v) {
  Reserve(4);
  for (int shift = 24; shift >= 0; shift -= 8) out_->push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::PutUint64(uint64_t v) {
  Reserve(8);
  for (int shift = 56; shift >= 0; shift -= 8) out_->push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::PutBytes(ByteSpan b) {
  Reserve(b.size());
  out_->insert(out_->end(), b.begin(), b.end());
  return *this;
}

Writer& Writer::PutString(ByteSpan b) {
  // Nothing this program writes comes near 4 GiB; a longer string would be
  // a programming error, and a truncated length a silent corruption.
  if (b.size() > std::numeric_limits<uint32_t>::max()) std::abort();
  PutUint32(static_cast<uint32_t>(b.size()));
  return PutBytes(b);
}

Writer& Writer::PutMpint(ByteSpan magnitude) {
  size_t zeros = 0;
  while (zeros < magnitude.size() && magnitude[zeros] == 0) ++zeros;
  ByteSpan m = magnitude.subspan(zeros);
  // Without the pad a set top bit would read back as negative. Magnitude 80 is written 00 00 00 02
  // 00 80, and zero is just a length of 0.
  bool pad = !m.empty() && (m[0] & 0x80) != 0;
  PutUint32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) PutByte(0);
  return PutBytes(m);
}

Writer& Writer::PutNameList(const std::vector<std::string_view>& names) {
  // Counts the commas: "ab" and "c" need 1 + 3 = 4 bytes. The empty case is separate because
  // size() - 1 would wrap.
  size_t n = names.empty() ? 0 : names.size() - 1;
  for (auto name : names) n += name.size();
  if (n > std::numeric_limits<uint32_t>::max()) std::abort();
  PutUint32(static_cast<uint32_t>(n));
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) PutByte(',');
    PutBytes(AsBytes(names[i]));
  }
  return *this;
}

}  // namespace nevrik::ssh
