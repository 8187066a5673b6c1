/*
 * Provides RawBuffer's storage and converts bytes to and from hexadecimal. Small buffers come from
 * new[], large ones from a page-aligned place inside a malloc block. The deleter tells them apart
 * by its base, which is null for new[] and otherwise the pointer that free needs.
 */
#include "base/bytes.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace nevrik {

HugeRoom AllocateHuge(size_t n) noexcept {
  // Leaves room for both additions below, the rounding up and the extra page, so neither can wrap.
  if (n > SIZE_MAX - 2 * kHugePage) return {};
  const size_t whole = (n + kHugePage - 1) & ~(kHugePage - 1);
  void* base = std::malloc(whole + kHugePage);
  if (base == nullptr) return {};
  // Moves up by less than a page, so the extra page keeps all of whole inside the block: 5 MiB
  // asks for 6 + 2 MiB.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  // The advice is about how the pages come, never about what they hold,
  // and it fails harmlessly where the kernel has no huge pages to give.
  (void)::madvise(reinterpret_cast<void*>(at), whole, MADV_HUGEPAGE);
  return {reinterpret_cast<uint8_t*>(at), base, whole};
}

RawBuffer::RawBuffer(size_t n) : size_(n) {
  if (n < kRawHuge) {
    data_.reset(std::make_unique_for_overwrite<uint8_t[]>(n).release());
    return;
  }
  const HugeRoom room = AllocateHuge(n);
  if (room.at == nullptr) throw std::bad_alloc();
  data_ = std::unique_ptr<uint8_t[], Free>(room.at, Free{room.base});
}

void RawBuffer::Free::operator()(uint8_t* p) const noexcept {
  if (base != nullptr) {
    std::free(base);
  } else {
    delete[] p;
  }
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
  // Decoded aside, so *out is unchanged on failure.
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
