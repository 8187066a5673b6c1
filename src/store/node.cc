/*
 * Measures, writes and divides the element list of a tree page. ElementBytes gives the per-element
 * cost to both NodeBytes and SplitPoints, and WriteNode writes exactly the bytes NodeBytes counts,
 * so a change to the element layout must be made in all of them together.
 */
#include "store/node_internal.h"

#include <cstring>

namespace nevrik::store {
namespace {

size_t ElementBytes(bool leaf, const Element& e) {
  return kElementSize + e.key.size() + (leaf ? e.value.size() : 0);
}

}  // namespace

size_t NodeBytes(bool leaf, std::span<const Element> inodes) {
  size_t n = kPageHeaderSize;
  for (const Element& e : inodes) n += ElementBytes(leaf, e);
  return n;
}

// The element count is cut to 16 bits in the header, so the caller must pass no more than 65535
// elements.
void WriteNode(bool leaf, std::span<const Element> inodes, Pgid id, uint32_t overflow, uint8_t* out) {
  WriteHeader(out, {id, leaf ? kLeafPage : kBranchPage, static_cast<uint16_t>(inodes.size()), overflow});
  size_t data = kPageHeaderSize + inodes.size() * kElementSize;
  for (size_t i = 0; i < inodes.size(); i++) {
    const Element& e = inodes[i];
    uint8_t* el = out + kPageHeaderSize + i * kElementSize;
    // The offset counts from the element's own start, as ReadElement expects. For two leaf
    // elements, the first holding 8 bytes of data, the data starts at 48: the first offset is 48 -
    // 16 = 32, the second 56 - 32 = 24.
    const auto pos = static_cast<uint32_t>(data - (kPageHeaderSize + i * kElementSize));
    if (leaf) {
      Store32(el, e.flags);
      Store32(el + 4, pos);
      Store32(el + 8, static_cast<uint32_t>(e.key.size()));
      Store32(el + 12, static_cast<uint32_t>(e.value.size()));
    } else {
      Store32(el, pos);
      Store32(el + 4, static_cast<uint32_t>(e.key.size()));
      Store64(el + 8, e.child);
    }
    if (!e.key.empty()) std::memcpy(out + data, e.key.data(), e.key.size());
    data += e.key.size();
    if (leaf && !e.value.empty()) {
      std::memcpy(out + data, e.value.data(), e.value.size());
      data += e.value.size();
    }
  }
}

std::vector<size_t> SplitPoints(bool leaf, std::span<const Element> inodes, size_t page_size) {
  const size_t fewest = leaf ? 1 : 2;
  // The header of a page holds at most 0xFFFF elements.
  const size_t most = (page_size - kPageHeaderSize) / (kElementSize + 1);
  const size_t total = NodeBytes(leaf, inodes);
  const size_t body = page_size - kPageHeaderSize;
  const size_t pieces = (total - kPageHeaderSize + body - 1) / body;
  // Aiming at the average avoids a nearly empty last page. With 4096-byte pages and 9000 bytes of
  // elements, pieces is 3 and the target 16 + 3000 = 3016.
  const size_t target = pieces <= 1 ? page_size : kPageHeaderSize + (total - kPageHeaderSize) / pieces;
  std::vector<size_t> starts{0};
  size_t size = kPageHeaderSize;
  for (size_t i = 0; i < inodes.size(); i++) {
    const size_t e = ElementBytes(leaf, inodes[i]);
    const size_t in_run = i - starts.back();
    // A cut needs the fewest elements on both sides, and this outranks the size limits, so a run
    // may exceed the page.
    if (in_run >= fewest && inodes.size() - i >= fewest &&
        (size + e > page_size || size >= target || in_run >= most)) {
      starts.push_back(i);
      size = kPageHeaderSize;
    }
    size += e;
  }
  return starts;
}

}  // namespace nevrik::store
