// The on-disk page layout of the state file: page headers, the two meta
// pages, leaf and branch elements, bucket values and the freelist.  Every
// reader here takes the bytes it may touch and checks each offset and size
// against them before it reads; a false return means a damaged page.
#ifndef NEVRIK_STORE_PAGE_INTERNAL_H_
#define NEVRIK_STORE_PAGE_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nevrik::store {

using Pgid = uint64_t;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kMetaBodySize = 64;
inline constexpr size_t kMetaChecksummed = 56;
inline constexpr size_t kBucketHeaderSize = 16;

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;

inline constexpr uint32_t kBucketElement = 0x01;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr Pgid kNoFreelist = ~Pgid{0};
// A freelist page whose count is this keeps its real count in its first 8 bytes.
inline constexpr uint16_t kLongCount = 0xFFFF;

inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 65536;

inline uint16_t Load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32; }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

struct PageHeader {
  Pgid id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};
inline PageHeader ReadHeader(const uint8_t* p) {
  return {Load64(p), Load16(p + 8), Load16(p + 10), Load32(p + 12)};
}
void WriteHeader(uint8_t* p, const PageHeader& h);

inline bool ValidPageSize(uint64_t p) {
  return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0;
}

struct Meta {
  uint32_t page_size = 0;
  uint32_t flags = 0;
  Pgid root = 0;
  uint64_t sequence = 0;
  Pgid freelist = kNoFreelist;
  Pgid high_water = 0;
  uint64_t txid = 0;
};

uint64_t Fnv1a64(const uint8_t* p, size_t n);
// Reads a meta page (header and body, at least 80 bytes): true when its
// magic, version and checksum are right.
bool DecodeMeta(const uint8_t* page, size_t size, Meta* out);
// Writes a whole meta page of kPageHeaderSize + kMetaBodySize bytes.
void EncodeMeta(const Meta& m, Pgid id, uint8_t* page);

// A leaf or branch page (or an inline bucket's page) as read from the file.
struct NodePage {
  const uint8_t* data = nullptr;  // the page header
  size_t size = 0;                // bytes the page spans
  bool leaf = false;
  uint32_t count = 0;
};
// Checks the header's flags and that count elements fit in size.
bool OpenNodePage(const uint8_t* data, size_t size, NodePage* out);

struct Element {
  uint32_t flags = 0;
  std::string_view key;
  std::string_view value;  // leaf only
  Pgid child = 0;          // branch only
};
// Element i (< page.count), its key and value checked against the page span.
bool ReadElement(const NodePage& page, size_t i, Element* out);

// A bucket value: its root page id and sequence, and for an inline bucket
// (root 0) the bytes of its leaf page.
struct BucketValue {
  Pgid root = 0;
  uint64_t sequence = 0;
  std::string_view inline_page;
};
bool DecodeBucketValue(std::string_view value, BucketValue* out);

inline std::string_view AsView(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}
inline const uint8_t* AsBytePtr(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace nevrik::store

#endif  // NEVRIK_STORE_PAGE_INTERNAL_H_
