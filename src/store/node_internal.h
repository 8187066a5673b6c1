// A node of a bucket's B+tree as a read-write transaction changes it: the
// elements of one leaf or branch page, read from the file or new, written
// back to fresh pages when the transaction commits.
#ifndef NEVRIK_STORE_NODE_INTERNAL_H_
#define NEVRIK_STORE_NODE_INTERNAL_H_

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "store/page_internal.h"

namespace nevrik::store {

// Children made during a transaction get ids from here up until they are
// written, so that a branch can name them like any other page.
inline constexpr Pgid kFirstTempId = Pgid{1} << 62;

struct Node {
  bool leaf = true;
  bool dead = false;        // merged into a sibling, or already written
  bool unbalanced = false;  // lost elements: may merge with a sibling
  Pgid pgid = 0;            // the page it was read from; 0 when new
  uint32_t overflow = 0;    // that page's overflow
  std::vector<Element> inodes;
};

// Bytes a page holding these elements needs.
size_t NodeBytes(bool leaf, std::span<const Element> inodes);
// Writes the page: header, elements, then each key and value.
void WriteNode(bool leaf, std::span<const Element> inodes, Pgid id, uint32_t overflow, uint8_t* out);
// Where to cut inodes into runs of about equal size, each within page_size
// unless a run of the fewest elements (one for a leaf, two for a branch)
// is larger.  Returns the first index of each run.
std::vector<size_t> SplitPoints(bool leaf, std::span<const Element> inodes, size_t page_size);

}  // namespace nevrik::store

#endif  // NEVRIK_STORE_NODE_INTERNAL_H_
