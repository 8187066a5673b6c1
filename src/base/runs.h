// Runs of plain bytes, stepped over sixteen at a time.
//
// The text this program scans is mostly plain: a message body of up to
// 16 MiB, the lines of ten thousand kept messages.  Each scanner looks at
// the few bytes that matter one by one, and steps over the rest with
// PlainRun, which tests sixteen bytes at once through the compiler's
// vector types (SSE2 on x86-64, NEON on arm64, words where neither is):
//
//   i += PlainRun(s.substr(i), [](Bytes16 b) { return (b == '"') | (b < 0x20); });
//   // s[i...] now starts with fewer than 16 bytes, or with a block of 16
//   // holding a byte stop marks: go on byte by byte from there.
//
// A comparison of a Bytes16 with a number compares each byte with it and
// gives all ones in the bytes where it holds; "|" joins such marks.
#ifndef NEVRIK_BASE_RUNS_H_
#define NEVRIK_BASE_RUNS_H_

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <string_view>

namespace nevrik {

// Sixteen bytes as one value, each byte unsigned.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// stop's marks of the 16 bytes at p, as two words: both zero when it
// marks none of them.
template <class Stop>
inline void MarksAt(const char* p, Stop stop, uint64_t halves[2]) {
  Bytes16 block;
  std::memcpy(&block, p, sizeof block);
  const auto marks = stop(block);
  static_assert(sizeof marks == 16, "stop marks each of the sixteen bytes");
  std::memcpy(halves, &marks, 16);
}

// The length of the longest start of s made of whole blocks of 16 bytes
// in none of which stop(block) marks a byte: a multiple of 16, and
// s.size() only when that is one.  stop takes a Bytes16 and gives a
// 16-byte vector, nonzero in the bytes that end the run.
template <class Stop>
inline size_t PlainRun(std::string_view s, Stop stop) {
  size_t i = 0;
  for (; s.size() - i >= 16; i += 16) {
    uint64_t halves[2];
    MarksAt(s.data() + i, stop, halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  return i;
}

// PlainRun for a stop that is rare in the text (a byte at or above 0x80
// in text that is mostly ASCII): four blocks a step while all four are
// plain, one test of their marks joined, then PlainRun from the step that
// holds a marked byte.  The same result as PlainRun; where stops come
// often (a line break every line) the steps cut short cost more than
// they save, so such scanners use PlainRun.
template <class Stop>
inline size_t PlainRunWide(std::string_view s, Stop stop) {
  size_t i = 0;
  for (; s.size() - i >= 64; i += 64) {
    Bytes16 blocks[4];
    std::memcpy(blocks, s.data() + i, sizeof blocks);
    const auto marks = stop(blocks[0]) | stop(blocks[1]) | stop(blocks[2]) | stop(blocks[3]);
    static_assert(sizeof marks == 16, "stop marks each of the sixteen bytes");
    uint64_t halves[2];
    std::memcpy(halves, &marks, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  return i + PlainRun(s.substr(i), stop);
}

// PlainRun, but up to the first marked byte itself where a whole block
// holds one: every byte before the result is unmarked, and s[result] is
// marked unless the result is s.size() less s.size() % 16.  For a scanner
// that copies the plain bytes out and handles the marked one at once
// (the writer's escapes), rather than stepping up to it byte by byte.
template <class Stop>
inline size_t PlainPrefix(std::string_view s, Stop stop) {
  static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
  size_t i = 0;
  for (; s.size() - i >= 16; i += 16) {
    uint64_t halves[2];
    MarksAt(s.data() + i, stop, halves);
    if ((halves[0] | halves[1]) == 0) continue;
    // The lowest-addressed nonzero byte of the halves: at the low end of
    // a word on a little-endian machine, the high end on a big-endian one.
    const size_t half = halves[0] != 0 ? 0 : 1;
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(halves[half])
                                                               : std::countl_zero(halves[half]);
    return i + 8 * half + static_cast<size_t>(bit) / 8;
  }
  return i;
}

}  // namespace nevrik

#endif  // NEVRIK_BASE_RUNS_H_
