#include "base/bytes.h"

#include <sys/mman.h>

#include <cstdint>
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
  // Whole 2 MiB pages, the last one only partly used: the rest of it is
  // never touched, so it costs address space alone.
  if (n > SIZE_MAX - kHugePage) throw std::bad_alloc();
  const size_t whole = (n + kHugePage - 1) & ~(kHugePage - 1);
  data_ = std::unique_ptr<uint8_t[], Free>(
      static_cast<uint8_t*>(::operator new[](whole, std::align_val_t{kHugePage})), Free{true});
  // The advice is about how the pages come, never about what they hold,
  // and it fails harmlessly where the kernel has no huge pages to give.
  (void)::madvise(data_.get(), whole, MADV_HUGEPAGE);
}

void RawBuffer::Free::operator()(uint8_t* p) const noexcept {
  if (aligned) {
    ::operator delete[](p, std::align_val_t{kHugePage});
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
