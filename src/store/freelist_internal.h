// The free pages of a store: runs of consecutive page ids that may be
// allocated, and the pages that committed transactions freed but that an
// open reader or one of the two meta pages may still reach.
#ifndef NEVRIK_STORE_FREELIST_INTERNAL_H_
#define NEVRIK_STORE_FREELIST_INTERNAL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "store/page_internal.h"

namespace nevrik::store {

struct Run {
  Pgid first = 0;
  uint64_t count = 0;
};

class Freelist {
 public:
  // Adds a run to the allocatable pages; false when it overlaps one there.
  bool Add(Run run);
  // The first run of n allocatable pages, taken out; none when there is none.
  std::optional<Pgid> Take(uint64_t n);

  // Pages freed by transaction txid, allocatable once Release passes it.
  // The reuse rule: pages freed by transaction n are reachable from meta
  // n-1, which stays on disk (the fallback when meta n is torn) until
  // commit n+1 writes over its slot, and which readers opened before n
  // still read.  So they are released once the current meta is n+1 or
  // later and no reader of a meta before n is open.
  void Hold(uint64_t txid, std::vector<Run> runs);
  // Makes allocatable every held page of transactions up to txid; false
  // when a released run overlaps a free one (a page freed twice: damage).
  bool Release(uint64_t through_txid);
  // Forgets what Hold(txid) added: a transaction that did not commit.
  void Unhold(uint64_t txid);

  // Every id, allocatable or held, ascending: what the freelist page keeps.
  std::vector<Pgid> AllIds() const;
  uint64_t Count() const { return free_count_ + held_count_; }

 private:
  std::map<Pgid, uint64_t> runs_;  // first id -> length
  uint64_t free_count_ = 0;
  std::map<uint64_t, std::vector<Run>> held_;
  uint64_t held_count_ = 0;
};

// Encodes ids (ascending) as a freelist page of `pages` pages of size p.
void EncodeFreelist(const std::vector<Pgid>& ids, Pgid id, uint32_t overflow, uint8_t* out);
// Bytes a freelist page of n ids needs.
inline uint64_t FreelistBytes(uint64_t n) {
  return kPageHeaderSize + (n >= kLongCount ? 8 : 0) + n * 8;
}
// Decodes a freelist page spanning size bytes: ascending ids, each at least
// 2 and below high_water.  False when the page is damaged.
bool DecodeFreelist(const uint8_t* data, size_t size, Pgid high_water, std::vector<Pgid>* ids);

}  // namespace nevrik::store

#endif  // NEVRIK_STORE_FREELIST_INTERNAL_H_
