// The consistency walk: every page a transaction's meta reaches, and the
// freelist, checked against each other and against the file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/tx_internal.h"

namespace nevrik::store {
namespace internal {

namespace {

// The walk of Check and of rebuilding a freelist: marks every page the
// root bucket reaches, checking kinds, bounds and key order.
class Walker {
 public:
  Walker(TxState* tx, std::vector<bool>* seen) : tx_(tx), seen_(seen) {}

  // Claims the run of pages starting at id: id 7 with pages 3 flags 7, 8 and 9. The index is not
  // tested here, so the run must end within seen.
  Error Mark(Pgid id, uint64_t pages) {
    for (uint64_t i = 0; i < pages; i++) {
      if ((*seen_)[id + i]) return tx_->Damage("page " + std::to_string(id + i) + " is reached twice");
      (*seen_)[id + i] = true;
    }
    return {};
  }

  // The tree at id; every key in [lo, hi) (hi empty: no bound).
  Error Tree(Pgid id, int depth, std::string_view lo, std::optional<std::string_view> hi) {
    if (depth > kMaxDepth) return tx_->Damage("a bucket's tree is too deep");
    NodePage page;
    if (!tx_->NodeAt(id, &page)) return tx_->err;
    // Claiming the run before descending makes a child that points back up the tree fail as
    // reached twice. The sum is 64 bits wide, so an overflow of UINT32_MAX does not wrap to zero
    // pages.
    NEVRIK_TRY(Mark(id, uint64_t{ReadHeader(page.data).overflow} + 1));
    if (!page.leaf && page.count == 0) return tx_->Damage("a branch page has no elements");
    std::vector<Element> els(page.count);
    for (size_t i = 0; i < page.count; i++) {
      if (!ReadElement(page, i, &els[i])) return tx_->Damage("an element runs past the end of its page");
      if ((i > 0 && els[i].key <= els[i - 1].key) || els[i].key < lo || (hi && els[i].key >= *hi)) {
        return tx_->Damage("keys out of order in page " + std::to_string(id));
      }
    }
    if (page.leaf) return Leaf(page, depth);
    for (size_t i = 0; i < els.size(); i++) {
      // A child is bounded by its own separator and the next one; the last child inherits hi. With
      // separators c and h under a hi of p, the children get [c, h) and [h, p).
      std::optional<std::string_view> next = i + 1 < els.size() ? std::optional(els[i + 1].key) : hi;
      NEVRIK_TRY(Tree(els[i].child, depth + 1, els[i].key, next));
    }
    return {};
  }

  // Expects the page's key order to be checked already, by Tree for a file page and by the loop
  // below for an inline one. Inline pages lie within a value, so they claim no page numbers.
  Error Leaf(const NodePage& page, int depth) {
    for (size_t i = 0; i < page.count; i++) {
      Element e;
      if (!ReadElement(page, i, &e)) return tx_->Damage("an element runs past the end of its page");
      if (e.flags & ~kBucketElement) return tx_->Damage("an element has unknown flags");
      if (!(e.flags & kBucketElement)) continue;
      BucketValue bv;
      if (!DecodeBucketValue(e.value, &bv)) return tx_->Damage("a bucket's value is malformed");
      if (depth >= kMaxDepth) return tx_->Damage("buckets nest too deep");
      if (bv.root != 0) {
        // A nested bucket has its own key space, so the bounds start afresh, but depth carries on:
        // tree levels and nesting share one limit.
        NEVRIK_TRY(Tree(bv.root, depth + 1, {}, std::nullopt));
        continue;
      }
      NodePage inl;
      OpenNodePage(AsBytePtr(bv.inline_page), bv.inline_page.size(), &inl);
      for (size_t j = 0; j < inl.count; j++) {
        Element a, b;
        if (!ReadElement(inl, j, &a)) return tx_->Damage("an element runs past the end of its page");
        if (j > 0 && ReadElement(inl, j - 1, &b) && a.key <= b.key) return tx_->Damage("keys out of order");
      }
      NEVRIK_TRY(Leaf(inl, depth + 1));
    }
    return {};
  }

 private:
  TxState* tx_;
  std::vector<bool>* seen_;
};

}  // namespace

Error TxState::CheckAll() {
  std::vector<bool> seen(meta.high_water, false);
  seen[0] = seen[1] = true;
  Walker w(this, &seen);
  NEVRIK_TRY(w.Tree(meta.root, 0, {}, std::nullopt));
  // With no stored freelist, an unreached page cannot be told from a free one, so the check ends
  // here.
  if (meta.freelist == kNoFreelist) return {};
  const uint8_t* data;
  size_t size;
  uint32_t overflow;
  if (!Span(meta.freelist, &data, &size, &overflow)) return err;
  NEVRIK_TRY(w.Mark(meta.freelist, uint64_t{overflow} + 1));
  std::vector<Pgid> ids;
  if (!DecodeFreelist(data, size, meta.high_water, &ids)) return Damage("the freelist page is malformed");
  for (Pgid id : ids) {
    if (seen[id]) return Damage("page " + std::to_string(id) + " is both reached and free");
    // Flagging the id also catches one listed twice in the freelist, which fails with the same
    // message.
    seen[id] = true;
  }
  // With high_water 6, a tree on pages 2 and 3 and the freelist on 4, a freelist that does not
  // list 5 fails here.
  for (Pgid id = 2; id < meta.high_water; id++) {
    if (!seen[id]) return Damage("page " + std::to_string(id) + " is neither reached nor free");
  }
  return {};
}

// Leaves the freelist's own pages unflagged, so they count as unreached. If the walk fails, seen
// is only partly filled.
Error MarkReachable(TxState* tx, std::vector<bool>* seen) {
  seen->assign(tx->meta.high_water, false);
  (*seen)[0] = (*seen)[1] = true;
  Walker w(tx, seen);
  return w.Tree(tx->meta.root, 0, {}, std::nullopt);
}

}  // namespace internal
}  // namespace nevrik::store
