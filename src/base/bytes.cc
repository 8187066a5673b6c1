#include "base/bytes.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace nevrik {

namespace {
constexpr size_t kHugePage = 2u << 20;
}  // namespace

RawBuffer::RawBuffer(size_t n) : size_(n) {
  if (n < kRawHuge) {
    data_.reset(std::make_unique_for_overwrite<uint8_t[]>(n).release());
    return;
  }
  // Whole 2 MiB pages, the last one only partly used, placed by hand in a
  // block 2 MiB longer: the rest of the block is never touched, so it costs
  // address space alone.  Not an aligned allocation: malloc's block is then
  // the same size each time, so once one was given back the next comes
  // from its heap, already faulted in, as a plain large one does; an
  // aligned block of that size it maps afresh every time.
  if (n > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const size_t whole = (n + kHugePage - 1) & ~(kHugePage - 1);
  void* base = std::malloc(whole + kHugePage);
  if (base == nullptr) throw std::bad_alloc();
  const uintptr_t at = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  data_ = std::unique_ptr<uint8_t[], Free>(reinterpret_cast<uint8_t*>(at), Free{base});
  // The advice is about how the pages come, never about what they hold,
  // and it fails harmlessly where the kernel has no huge pages to give.
  (void)::madvise(data_.get(), whole, MADV_HUGEPAGE);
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
