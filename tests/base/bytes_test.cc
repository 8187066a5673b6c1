#include "base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace nevrik {
namespace {

// Every size holds what is written to it, copies and moves as bytes, and
// keeps its storage when shrunk; a large one lies on whole 2 MiB pages,
// so that all of it can come as huge pages.
TEST(RawBuffer, HoldsWhatIsWrittenAtEverySize) {
  constexpr size_t kHuge = 2u << 20;
  for (size_t n : {size_t{0}, size_t{1}, RawBuffer::kRawHuge - 1, RawBuffer::kRawHuge,
                   RawBuffer::kRawHuge + 3, 3 * kHuge + kHuge / 2}) {
    SCOPED_TRACE(n);
    RawBuffer b(n);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(b.empty(), n == 0);
    for (size_t i = 0; i < n; ++i) b.data()[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    if (n >= RawBuffer::kRawHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kHuge, 0u);
    }

    RawBuffer copy = RawBuffer::Of(b);
    ASSERT_EQ(copy.size(), n);
    EXPECT_TRUE(std::equal(b.span().begin(), b.span().end(), copy.data()));

    const uint8_t* storage = copy.data();
    RawBuffer moved(std::move(copy));
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(moved.size(), n);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from buffer is empty
    moved.shrink(n / 2);
    EXPECT_EQ(moved.size(), n / 2);
    EXPECT_EQ(moved.data(), storage);
    RawBuffer other(5);
    other = std::move(moved);
    EXPECT_EQ(other.data(), storage);
    EXPECT_TRUE(std::equal(other.span().begin(), other.span().end(), b.data()));
  }
}

}  // namespace
}  // namespace nevrik
