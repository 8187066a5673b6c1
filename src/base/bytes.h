// Byte buffers and views used across modules.
#ifndef NEVRIK_BASE_BYTES_H_
#define NEVRIK_BASE_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Room for at least n bytes on whole 2 MiB pages, all advised to
// transparent huge pages (RawBuffer's comment says why): `at` lies on a
// page boundary inside a malloc block one page longer, whose start `base`
// is what free takes; `size` is n rounded up to whole pages.  All null
// when malloc has none.  The rest of the block is never touched, so it
// costs address space alone.  Not an aligned allocation: malloc's block is
// then the same size each time, so once one was given back the next comes
// from its heap, already faulted in, as a plain large one does; an aligned
// block of that size it maps afresh every time.
inline constexpr size_t kHugePage = size_t{2} << 20;
struct HugeRoom {
  uint8_t* at = nullptr;
  void* base = nullptr;
  size_t size = 0;
};
HugeRoom AllocateHuge(size_t n) noexcept;

// Bytes of a size fixed when made and left as the allocator gives them:
// for an output written whole at once (a sealed or an opened payload),
// where a Buffer's resize would first zero every byte only to have it
// overwritten.  Nothing may be read before it is written.  Moves only.
//
// A large one (kRawHuge or more) also asks for transparent huge pages: the
// first touch of fresh memory then costs one fault per 2 MiB, not one per
// 4 KiB page, and on a virtual machine each of those faults is dear.  It
// lies on whole 2 MiB pages, so that all of it can come so: advice on the
// whole pages inside an allocation that starts anywhere leaves up to two
// of them, 512 faults each, to small pages.
class RawBuffer {
 public:
  static constexpr size_t kRawHuge = 4u << 20;

  RawBuffer() = default;
  explicit RawBuffer(size_t n);
  RawBuffer(RawBuffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  RawBuffer& operator=(RawBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
    return *this;
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  ByteSpan span() const { return {data_.get(), size_}; }
  operator ByteSpan() const { return span(); }  // NOLINT: read as bytes anywhere
  // A copy of bytes, for a test or a caller that has them already.
  static RawBuffer Of(ByteSpan bytes) {
    RawBuffer b(bytes.size());
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), b.data());
    return b;
  }
  // Keeps the first n bytes (n at most size()); the storage stays.
  void shrink(size_t n) { size_ = n < size_ ? n : size_; }

 private:
  // Gives the storage back as it was taken: a large one lies inside a
  // malloc block that starts at base.  (No member initializer: the
  // unique_ptr below value-initializes base to null, and with one the
  // struct is not default-constructible inside the class.)
  struct Free {
    void* base;
    void operator()(uint8_t* p) const noexcept;
  };
  std::unique_ptr<uint8_t[], Free> data_;
  size_t size_ = 0;
};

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
