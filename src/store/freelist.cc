/*
 * Tracks page runs in two pools, an ordered map of allocatable ones and a table of held ones keyed
 * by the transaction that freed them, and converts the id list to and from its page form. Runs
 * enter through Hold, move to the allocatable map once Release reaches their transaction, and
 * leave through Take, while Unhold drops a transaction's entry altogether. Two running counts
 * follow these moves, and AllIds sizes its list from them.
 */
#include "store/freelist_internal.h"

#include <algorithm>
#include <iterator>

namespace nevrik::store {

// Keeps the runs disjoint and never touching by joining the new one to either neighbour. With runs
// 4-5 and 8-9 present, adding 6-7 extends the first to length 4, finds that it now meets 8, and
// leaves one run at 4 of length 6.
bool Freelist::Add(Run run) {
  if (run.count == 0) return true;
  auto next = runs_.lower_bound(run.first);
  if (next != runs_.end() && next->first < run.first + run.count) return false;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second > run.first) return false;
    if (prev->first + prev->second == run.first) {
      prev->second += run.count;
      if (next != runs_.end() && prev->first + prev->second == next->first) {
        prev->second += next->second;
        runs_.erase(next);
      }
      free_count_ += run.count;
      return true;
    }
  }
  if (next != runs_.end() && run.first + run.count == next->first) {
    // The length is read before the erase, which invalidates next.
    uint64_t merged = run.count + next->second;
    runs_.erase(next);
    runs_.emplace(run.first, merged);
  } else {
    runs_.emplace(run.first, run.count);
  }
  free_count_ += run.count;
  return true;
}

// First fit from the lowest id. Taking 3 pages from a run at 10 of length 5 returns 10 and leaves
// a run at 13 of length 2.
std::optional<Pgid> Freelist::Take(uint64_t n) {
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (it->second < n) continue;
    Pgid first = it->first;
    uint64_t rest = it->second - n;
    runs_.erase(it);
    if (rest > 0) runs_.emplace(first + n, rest);
    free_count_ -= n;
    return first;
  }
  return std::nullopt;
}

void Freelist::Hold(uint64_t txid, std::vector<Run> runs) {
  for (const Run& r : runs) held_count_ += r.count;
  auto& slot = held_[txid];
  slot.insert(slot.end(), runs.begin(), runs.end());
}

bool Freelist::Release(uint64_t through_txid) {
  bool ok = true;
  while (!held_.empty() && held_.begin()->first <= through_txid) {
    for (const Run& r : held_.begin()->second) {
      held_count_ -= r.count;
      // Add stands before ok so that the remaining runs are still added after one has overlapped.
      ok = Add(r) && ok;
    }
    held_.erase(held_.begin());
  }
  return ok;
}

void Freelist::Unhold(uint64_t txid) {
  auto it = held_.find(txid);
  if (it == held_.end()) return;
  for (const Run& r : it->second) held_count_ -= r.count;
  held_.erase(it);
}

std::vector<Pgid> Freelist::AllIds() const {
  std::vector<Pgid> ids;
  ids.reserve(Count());
  for (const auto& [first, n] : runs_) {
    for (uint64_t i = 0; i < n; i++) ids.push_back(first + i);
  }
  size_t free_end = ids.size();
  for (const auto& [tx, runs] : held_) {
    for (const Run& r : runs) {
      for (uint64_t i = 0; i < r.count; i++) ids.push_back(r.first + i);
    }
  }
  // The map yields free ids in ascending order, but held runs can fall anywhere between them, so
  // only the held tail is sorted before the two parts are merged.
  std::sort(ids.begin() + static_cast<std::ptrdiff_t>(free_end), ids.end());
  std::inplace_merge(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(free_end), ids.end());
  return ids;
}

void EncodeFreelist(const std::vector<Pgid>& ids, Pgid id, uint32_t overflow, uint8_t* out) {
  const uint64_t n = ids.size();
  // The marker value itself needs the long form: 65534 ids are counted in the header, 65535 in the
  // extra 8 bytes.
  const bool long_count = n >= kLongCount;
  WriteHeader(out, {id, kFreelistPage, long_count ? kLongCount : static_cast<uint16_t>(n), overflow});
  uint8_t* p = out + kPageHeaderSize;
  if (long_count) {
    Store64(p, n);
    p += 8;
  }
  for (Pgid pg : ids) {
    Store64(p, pg);
    p += 8;
  }
}

bool DecodeFreelist(const uint8_t* data, size_t size, Pgid high_water, std::vector<Pgid>* ids) {
  if (size < kPageHeaderSize) return false;
  PageHeader h = ReadHeader(data);
  if (h.flags != kFreelistPage) return false;
  size_t at = kPageHeaderSize;
  uint64_t n = h.count;
  if (h.count == kLongCount) {
    if (size < at + 8) return false;
    n = Load64(data + at);
    at += 8;
  }
  // Dividing the space left, instead of multiplying n, cannot wrap on a huge stored count, and it
  // bounds the reserve below.
  if (n > (size - at) / 8) return false;
  ids->clear();
  ids->reserve(n);
  // Starting from 1 lets the strict comparison reject the meta page ids 0 and 1 as well as
  // duplicates.
  Pgid last = 1;
  for (uint64_t i = 0; i < n; i++) {
    Pgid pg = Load64(data + at + i * 8);
    if (pg <= last || pg >= high_water) return false;
    ids->push_back(pg);
    last = pg;
  }
  return true;
}

}  // namespace nevrik::store
