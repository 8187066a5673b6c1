#include "base/bytes.h"

#include <sys/mman.h>

namespace nevrik {

RawBuffer::RawBuffer(size_t n) : data_(std::make_unique_for_overwrite<uint8_t[]>(n)), size_(n) {
  if (n < kRawHuge) return;
  // Only the whole 2 MiB pages inside the allocation: the advice is about
  // how its pages come, never about what they hold, and it fails harmlessly
  // where the kernel has no huge pages to give.
  constexpr uintptr_t kHuge = 2u << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data_.get()) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data_.get()) + n) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string HexEncode(ByteSpan b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

bool HexDecode(std::string_view hex, Buffer* out) {
  if (hex.size() % 2) return false;
  Buffer result(hex.size() / 2);
  for (size_t i = 0; i < result.size(); ++i) {
    int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    result[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = std::move(result);
  return true;
}

}  // namespace nevrik
