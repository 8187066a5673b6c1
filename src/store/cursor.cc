/*
 * Walks one bucket's keys in order with a stack of frames from the tree's top to a leaf, each
 * holding the index taken there. Descend builds the stack for a key, and PushEdge runs down the
 * first or last edge of a subtree; First, Last and Seek begin with one of them, and Next and Prev
 * move on from the stack they left. Writes use the same descent, then turn the path into nodes
 * with MaterializePath.
 */
#include "store/tx_internal.h"

namespace nevrik::store {
namespace internal {

bool CursorState::Child(const Frame& f, Pgid* id) {
  Element e;
  if (!b_->ElementAt(f, f.index, &e)) return false;
  *id = e.child;
  return true;
}

bool CursorState::Descend(std::string_view key) {
  stack_.clear();
  Pgid id = b_->top;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    Frame f;
    if (!b_->Load(id, &f)) return false;
    // The first element whose key is at or after key (leaf), or the last
    // whose key is at or before it (branch).
    size_t lo = 0, hi = f.count();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      Element e;
      if (!b_->ElementAt(f, mid, &e)) return false;
      if (f.leaf() ? e.key < key : e.key <= key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (f.leaf()) {
      // May equal the count when key is past the leaf's end; Put inserts there, and Seek moves on
      // with Next.
      f.index = lo;
      stack_.push_back(f);
      return true;
    }
    if (f.count() == 0) {
      b_->tx->Note("a branch page has no elements");
      return false;
    }
    // lo counts the separators at or before key, so the child is one back. With separators b, f
    // and m, key g gives lo 2 and index 1 (f); key a gives lo 0 and still goes to the first child.
    f.index = lo > 0 ? lo - 1 : 0;
    stack_.push_back(f);
    if (!Child(f, &id)) return false;
  }
  b_->tx->Note("a bucket's tree is too deep");
  return false;
}

bool CursorState::PushEdge(Pgid id, bool last) {
  for (;;) {
    if (stack_.size() >= kMaxDepth) {
      b_->tx->Note("a bucket's tree is too deep");
      return false;
    }
    Frame f;
    if (!b_->Load(id, &f)) return false;
    if (last) f.index = f.count() > 0 ? f.count() - 1 : 0;
    stack_.push_back(f);
    if (f.leaf()) return true;
    if (f.count() == 0) {
      b_->tx->Note("a branch page has no elements");
      return false;
    }
    if (!Child(f, &id)) return false;
  }
}


// No result means either no element here or a failed read; Put and Delete tell them apart by
// tx->err.
std::optional<Entry> CursorState::Current(Element* raw) {
  if (stack_.empty()) return std::nullopt;
  const Frame& f = stack_.back();
  if (!f.leaf() || f.index >= f.count()) return std::nullopt;
  Element e;
  if (!b_->ElementAt(f, f.index, &e)) return std::nullopt;
  if (raw) *raw = e;
  Entry out{e.key, e.value};
  if (e.flags & kBucketElement) out.value.reset();
  return out;
}

std::optional<Entry> CursorState::First() {
  stack_.clear();
  if (!PushEdge(b_->top, false)) return std::nullopt;
  // Delete leaves an emptied leaf in place until Rebalance at commit, so the edge leaf may hold
  // nothing while later ones do.
  if (stack_.back().count() == 0) return Next();
  return Current();
}

std::optional<Entry> CursorState::Last() {
  stack_.clear();
  if (!PushEdge(b_->top, true)) return std::nullopt;
  if (stack_.back().count() == 0) return Prev();
  return Current();
}

std::optional<Entry> CursorState::Seek(std::string_view key) {
  if (!Descend(key)) return std::nullopt;
  if (stack_.back().index >= stack_.back().count()) return Next();
  return Current();
}

std::optional<Entry> CursorState::Next() {
  for (;;) {
    while (!stack_.empty() && stack_.back().index + 1 >= stack_.back().count()) stack_.pop_back();
    if (stack_.empty()) return std::nullopt;
    stack_.back().index++;
    if (!stack_.back().leaf()) {
      Pgid id;
      if (!Child(stack_.back(), &id) || !PushEdge(id, false)) {
        stack_.clear();
        return std::nullopt;
      }
    }
    if (stack_.back().count() > 0) return Current();
  }
}

std::optional<Entry> CursorState::Prev() {
  for (;;) {
    while (!stack_.empty() && (stack_.back().index == 0 || stack_.back().count() == 0)) {
      stack_.pop_back();
    }
    if (stack_.empty()) return std::nullopt;
    Frame& f = stack_.back();
    // The node may have shrunk since the index was set: index 5 in a node of 3 elements becomes 2.
    f.index = std::min(f.index, f.count()) - 1;
    if (!f.leaf()) {
      Pgid id;
      if (!Child(f, &id) || !PushEdge(id, true)) {
        stack_.clear();
        return std::nullopt;
      }
    }
    if (stack_.back().count() > 0) return Current();
  }
}

// Converts the whole path, not just the leaf: SplitPath inserts into the parent's node, and Spill
// reaches changed children only through nodes from the top down. Materialize keeps the element
// order, so each frame's index stays right.
Error CursorState::MaterializePath() {
  for (size_t i = 0; i < stack_.size(); i++) {
    Frame& f = stack_[i];
    if (f.node) continue;
    f.node = b_->Materialize(f.id);
    if (!f.node) return b_->tx->err;
  }
  return {};
}

}  // namespace internal

Cursor::Cursor(std::unique_ptr<internal::CursorState> s) : s_(std::move(s)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

std::optional<Entry> Cursor::First() { return s_->First(); }
std::optional<Entry> Cursor::Last() { return s_->Last(); }
std::optional<Entry> Cursor::Seek(std::string_view key) { return s_->Seek(key); }
std::optional<Entry> Cursor::Next() { return s_->Next(); }
std::optional<Entry> Cursor::Prev() { return s_->Prev(); }

}  // namespace nevrik::store
