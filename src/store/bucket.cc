#include <algorithm>
#include <cstring>

#include "store/tx_internal.h"

namespace nevrik::store {
namespace internal {

BucketState::BucketState(TxState* t, std::string n, const BucketValue& value)
    : tx(t), name(std::move(n)), root(value.root), top(value.root), sequence(value.sequence),
      inline_page(value.inline_page) {}

bool BucketState::Load(Pgid id, Frame* f) {
  f->id = id;
  f->index = 0;
  if (auto it = nodes.find(id); it != nodes.end()) {
    f->node = it->second;
    return true;
  }
  f->node = nullptr;
  if (root == 0) {
    // An inline bucket has one page, its leaf, checked when it was opened.
    if (id != 0 || !OpenNodePage(AsBytePtr(inline_page), inline_page.size(), &f->page)) {
      tx->Note("an inline bucket names a page");
      return false;
    }
    return true;
  }
  return tx->NodeAt(id, &f->page);
}

bool BucketState::ElementAt(const Frame& f, size_t i, Element* out) {
  if (f.node) {
    if (i >= f.node->inodes.size()) return false;
    *out = f.node->inodes[i];
    return true;
  }
  if (!ReadElement(f.page, i, out)) {
    tx->Note("an element runs past the end of its page");
    return false;
  }
  return true;
}

Node* BucketState::NewNode(bool leaf) {
  Node& n = tx->node_pool.emplace_back();
  n.leaf = leaf;
  return &n;
}

Node* BucketState::Materialize(Pgid id) {
  Frame f;
  if (!Load(id, &f)) return nullptr;
  if (f.node) return f.node;
  Node* n = NewNode(f.page.leaf);
  n->pgid = root == 0 ? 0 : id;
  n->overflow = root == 0 ? 0 : ReadHeader(f.page.data).overflow;
  n->inodes.resize(f.page.count);
  for (size_t i = 0; i < f.page.count; i++) {
    if (!ElementAt(f, i, &n->inodes[i])) return nullptr;
  }
  nodes.emplace(id, n);
  changed = true;
  return n;
}

std::optional<Element> BucketState::Get(std::string_view key) {
  CursorState c(this);
  if (!c.Descend(key)) return std::nullopt;
  Element e;
  auto cur = c.Current(&e);
  if (!cur || cur->key != key) return std::nullopt;
  return e;
}

Error BucketState::Put(std::string_view key, std::string_view value, uint32_t flags) {
  if (deleted) return Error(ErrBucketNotFound);
  if (!tx->writable) return Error(ErrTxNotWritable);
  if (key.empty()) return Error(ErrKeyRequired);
  if (key.size() > kMaxKeySize) return Error(ErrKeyTooLarge);
  if (value.size() > kMaxValueSize) return Error(ErrValueTooLarge);
  CursorState c(this);
  if (!c.Descend(key)) return tx->err;
  Element found;
  auto cur = c.Current(&found);
  const bool exact = cur && cur->key == key;
  if (!tx->err.ok()) return tx->err;
  if (exact && (found.flags & kBucketElement) != (flags & kBucketElement)) return Error(ErrIncompatibleValue);
  // A value the bucket already holds is no change: its page is not read
  // into a node, and a transaction of only such puts commits nothing.
  if (exact && found.flags == flags && found.value == value) return {};
  NEVRIK_TRY(c.MaterializePath());
  Frame& leaf = c.path().back();
  Element e{flags, tx->arena.Copy(key), tx->arena.Copy(value), 0};
  auto& inodes = leaf.node->inodes;
  if (exact) {
    inodes[leaf.index] = e;
  } else {
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(leaf.index), e);
  }
  changed = true;
  return SplitPath(c.path());
}

Error BucketState::Delete(std::string_view key, bool bucket) {
  if (deleted) return Error(ErrBucketNotFound);
  if (!tx->writable) return Error(ErrTxNotWritable);
  CursorState c(this);
  if (!c.Descend(key)) return tx->err;
  Element found;
  auto cur = c.Current(&found);
  if (!tx->err.ok()) return tx->err;
  if (!cur || cur->key != key) return {};
  if (((found.flags & kBucketElement) != 0) != bucket) return Error(ErrIncompatibleValue);
  NEVRIK_TRY(c.MaterializePath());
  Frame& leaf = c.path().back();
  leaf.node->inodes.erase(leaf.node->inodes.begin() + static_cast<std::ptrdiff_t>(leaf.index));
  leaf.node->unbalanced = true;
  changed = true;
  return {};
}

// Splits a node that outgrew its page while the transaction still runs, so
// that no node grows without bound and each insert stays cheap.  A node
// that grew at its end keeps a full page and passes on the rest, so that
// ascending keys fill their pages.
Error BucketState::SplitPath(std::vector<Frame>& path) {
  const size_t page = tx->page_size;
  bool at_end = path.back().index + 1 == path.back().node->inodes.size();
  for (size_t level = path.size(); level-- > 0;) {
    Node* n = path[level].node;
    if (NodeBytes(n->leaf, n->inodes) <= page) return {};
    std::vector<size_t> starts;
    const size_t fewest = n->leaf ? 1 : 2;
    if (at_end && n->inodes.size() >= 2 * fewest) {
      starts = {0, n->inodes.size() - fewest};
    } else {
      starts = SplitPoints(n->leaf, n->inodes, page);
    }
    if (starts.size() < 2) return {};
    std::vector<Element> added;
    for (size_t j = 1; j < starts.size(); j++) {
      const size_t end = j + 1 < starts.size() ? starts[j + 1] : n->inodes.size();
      Node* m = NewNode(n->leaf);
      m->inodes.assign(n->inodes.begin() + static_cast<std::ptrdiff_t>(starts[j]),
                       n->inodes.begin() + static_cast<std::ptrdiff_t>(end));
      const Pgid id = next_temp_++;
      nodes.emplace(id, m);
      added.push_back({0, m->inodes.front().key, {}, id});
    }
    n->inodes.resize(starts[1]);
    if (level == 0) {
      Node* r = NewNode(false);
      r->inodes.push_back({0, n->inodes.front().key, {}, path[0].id});
      r->inodes.insert(r->inodes.end(), added.begin(), added.end());
      const Pgid id = next_temp_++;
      nodes.emplace(id, r);
      top = id;
      return {};
    }
    Frame& parent = path[level - 1];
    auto& up = parent.node->inodes;
    up.insert(up.begin() + static_cast<std::ptrdiff_t>(parent.index) + 1, added.begin(), added.end());
    at_end = parent.index + 1 + added.size() == up.size();
  }
  return {};
}

// Merges, at commit and before anything is written, the children that lost
// elements in this transaction and fell below a quarter page or below the
// fewest elements their kind holds (one for a leaf, two for a branch).
//
// Invariants it keeps:
// - Only nodes this transaction changed are looked at or merged; a subtree
//   still as the file holds it is left alone, so a commit rewrites what it
//   touched and at most one sibling per merge.
// - Children are rebalanced before their parent judges them, so a branch
//   that lost children in a merge below is itself merged in the same pass.
// - An empty child is dropped with its separator; otherwise the child and
//   its right neighbour (its left one when it is last) become one node,
//   the right's elements appended to the left's.  Siblings are adjacent in
//   key order, so the order holds, and the left's separator still bounds
//   every key now under it from below.  The merged node may outgrow a page:
//   SpillNode splits it when it writes.
// - Each child merges at most once per pass; a result that is still small
//   stays as it is until a later commit.
// - A node met twice (a child already dead, a sibling that is the child)
//   means the file names a page twice: damage, never a loop.
Error BucketState::Rebalance(Node* n, int depth) {
  if (n->leaf) return {};
  if (depth > kMaxDepth) return tx->Damage("a bucket's tree is too deep");
  const size_t threshold = tx->page_size / 4;
  for (size_t i = 0; i < n->inodes.size();) {
    auto it = nodes.find(n->inodes[i].child);
    if (it == nodes.end()) {
      i++;
      continue;
    }
    Node* c = it->second;
    if (c->dead) return tx->Damage("a page is reached twice");
    NEVRIK_TRY(Rebalance(c, depth + 1));
    const size_t fewest = c->leaf ? 1 : 2;
    if (!c->unbalanced || (NodeBytes(c->leaf, c->inodes) >= threshold && c->inodes.size() >= fewest)) {
      i++;
      continue;
    }
    c->unbalanced = false;
    if (c->inodes.empty()) {
      if (c->pgid) tx->Free(c->pgid, c->overflow);
      c->dead = true;
      nodes.erase(n->inodes[i].child);
      n->inodes.erase(n->inodes.begin() + static_cast<std::ptrdiff_t>(i));
      n->unbalanced = true;
      continue;
    }
    if (n->inodes.size() < 2) {
      i++;
      continue;
    }
    const size_t j = i + 1 < n->inodes.size() ? i + 1 : i - 1;
    Node* s = Materialize(n->inodes[j].child);
    if (!s) return tx->err;
    if (s->dead || s == c) return tx->Damage("a page is reached twice");
    if (s->leaf != c->leaf) return tx->Damage("sibling pages of different kinds");
    const size_t lo = std::min(i, j), hi = std::max(i, j);
    Node* left = lo == i ? c : s;
    Node* right = lo == i ? s : c;
    left->inodes.insert(left->inodes.end(), right->inodes.begin(), right->inodes.end());
    if (right->pgid) tx->Free(right->pgid, right->overflow);
    right->dead = true;
    nodes.erase(n->inodes[hi].child);
    n->inodes.erase(n->inodes.begin() + static_cast<std::ptrdiff_t>(hi));
    n->unbalanced = true;
    if (lo == i) i++;
  }
  return {};
}

// Writes n and every changed node below it to freshly allocated pages,
// children first, and gives the pieces n became (its first key and page
// id, one piece per page-sized run).  Copy on write: no page the current
// or the previous meta reaches is written over; the pages n was read from
// are freed, to be reused only by the freelist's rule.  A branch's
// elements for changed children are replaced by those children's pieces,
// so separators are refreshed from the keys actually written.
Error BucketState::SpillNode(Node* n, bool is_root, int depth, std::vector<Piece>* out) {
  if (n->dead) return tx->Damage("a page is reached twice");
  if (depth > kMaxDepth) return tx->Damage("a bucket's tree is too deep");
  n->dead = true;
  if (!n->leaf) {
    std::vector<Element> kept;
    kept.reserve(n->inodes.size());
    std::vector<Piece> sub;
    for (const Element& e : n->inodes) {
      auto it = nodes.find(e.child);
      if (it == nodes.end()) {
        kept.push_back(e);
        continue;
      }
      sub.clear();
      NEVRIK_TRY(SpillNode(it->second, false, depth + 1, &sub));
      for (const Piece& p : sub) kept.push_back({0, p.key, {}, p.id});
    }
    n->inodes.swap(kept);
  }
  if (n->pgid) tx->Free(n->pgid, n->overflow);
  if (n->inodes.empty()) {
    if (!is_root) return {};
    n->leaf = true;  // an empty tree is one empty leaf
  }
  if (is_root && !n->leaf && n->inodes.size() == 1) {
    // A root with one child gives way to the child.
    out->push_back({n->inodes[0].key, n->inodes[0].child});
    return {};
  }
  // The overflow count of a page is 32 bits on disk; a run that would need
  // more pages (a value near kMaxValueSize on a small page) is refused.
  const size_t page = tx->page_size;
  std::vector<size_t> starts{0};
  if (NodeBytes(n->leaf, n->inodes) > page) starts = SplitPoints(n->leaf, n->inodes, page);
  std::span<const Element> all(n->inodes);
  for (size_t j = 0; j < starts.size(); j++) {
    const size_t end = j + 1 < starts.size() ? starts[j + 1] : all.size();
    auto run = all.subspan(starts[j], end - starts[j]);
    const uint64_t pages = (NodeBytes(n->leaf, run) + page - 1) / page;
    if (pages - 1 > UINT32_MAX) return Error(ErrValueTooLarge);
    auto id = tx->Allocate(pages);
    if (!id.ok()) return id.error();
    WriteNode(n->leaf, run, *id, static_cast<uint32_t>(pages - 1), tx->PageBuffer(*id, pages));
    out->push_back({run.empty() ? std::string_view() : run[0].key, *id});
  }
  return {};
}

// The bucket's new value for its parent, at commit: rebalance, drop root
// branches with a single child (the tree loses height only at the top),
// then either keep the bucket inline (a root leaf of at most a quarter page
// with no nested bucket, as bbolt decides, so both write the same files) or
// write its nodes.  A root that spills into several pieces gets a new root
// branch above them, again until one piece is left, so every leaf stays at
// the same depth.  A bucket whose tree did not change keeps its root and
// only its header (the sequence) is written anew.
Result<std::string_view> BucketState::Spill() {
  Node* t = nullptr;
  if (auto it = nodes.find(top); it != nodes.end()) t = it->second;
  if (t) {
    NEVRIK_TRY(Rebalance(t, 0));
    // A root branch left with one child gives way to it.
    while (t != nullptr && !t->leaf && t->inodes.size() == 1) {
      if (t->pgid) tx->Free(t->pgid, t->overflow);
      t->dead = true;
      top = t->inodes[0].child;
      auto next = nodes.find(top);
      t = next == nodes.end() ? nullptr : next->second;
    }
  }
  if (!t) {
    // The tree as the file holds it (perhaps below a root given up).
    root = top;
    const size_t n = kBucketHeaderSize + (root == 0 ? inline_page.size() : 0);
    uint8_t* v = tx->arena.Allocate(n);
    Store64(v, root);
    Store64(v + 8, sequence);
    if (root == 0 && !inline_page.empty()) std::memcpy(v + kBucketHeaderSize, inline_page.data(), inline_page.size());
    return AsView(v, n);
  }
  bool nested = false;
  for (const Element& e : t->inodes) nested = nested || (e.flags & kBucketElement);
  const size_t bytes = NodeBytes(t->leaf, t->inodes);
  if (can_inline && t->leaf && !nested && bytes <= tx->page_size / 4) {
    if (t->pgid) tx->Free(t->pgid, t->overflow);
    t->dead = true;
    root = top = 0;
    uint8_t* v = tx->arena.Allocate(kBucketHeaderSize + bytes);
    Store64(v, 0);
    Store64(v + 8, sequence);
    WriteNode(true, t->inodes, 0, 0, v + kBucketHeaderSize);
    return AsView(v, kBucketHeaderSize + bytes);
  }
  std::vector<Piece> pieces;
  NEVRIK_TRY(SpillNode(t, true, 0, &pieces));
  while (pieces.size() > 1) {
    Node* r = NewNode(false);
    for (const Piece& p : pieces) r->inodes.push_back({0, p.key, {}, p.id});
    pieces.clear();
    NEVRIK_TRY(SpillNode(r, true, 0, &pieces));
  }
  // A root always spills to at least one page.
  if (pieces.empty()) return tx->Damage("a bucket's root wrote no page");
  root = top = pieces.front().id;
  uint8_t* v = tx->arena.Allocate(kBucketHeaderSize);
  Store64(v, root);
  Store64(v + 8, sequence);
  return AsView(v, kBucketHeaderSize);
}

namespace {

Error FreeTree(TxState* tx, Pgid id, int depth);

Error FreeNested(TxState* tx, const NodePage& page, int depth) {
  if (!page.leaf) return {};
  for (size_t i = 0; i < page.count; i++) {
    Element e;
    if (!ReadElement(page, i, &e)) return tx->Damage("an element runs past the end of its page");
    if (!(e.flags & kBucketElement)) continue;
    BucketValue bv;
    if (!DecodeBucketValue(e.value, &bv)) return tx->Damage("a nested bucket's value is malformed");
    if (depth >= kMaxDepth) return tx->Damage("buckets nest too deep");
    if (bv.root != 0) {
      NEVRIK_TRY(FreeTree(tx, bv.root, depth + 1));
    } else {
      NodePage inl;
      if (!OpenNodePage(AsBytePtr(bv.inline_page), bv.inline_page.size(), &inl)) {
        return tx->Damage("an inline bucket is malformed");
      }
      NEVRIK_TRY(FreeNested(tx, inl, depth + 1));
    }
  }
  return {};
}

Error FreeTree(TxState* tx, Pgid id, int depth) {
  if (depth > kMaxDepth) return tx->Damage("a bucket's tree is too deep");
  NodePage page;
  if (!tx->NodeAt(id, &page)) return tx->err;
  tx->Free(id, ReadHeader(page.data).overflow);
  if (page.leaf) return FreeNested(tx, page, depth);
  for (size_t i = 0; i < page.count; i++) {
    Element e;
    if (!ReadElement(page, i, &e)) return tx->Damage("an element runs past the end of its page");
    NEVRIK_TRY(FreeTree(tx, e.child, depth + 1));
  }
  return {};
}

}  // namespace

Error BucketState::FreeAll() {
  if (root != 0) return FreeTree(tx, root, 0);
  NodePage inl;
  if (!OpenNodePage(AsBytePtr(inline_page), inline_page.size(), &inl)) {
    return tx->Damage("an inline bucket is malformed");
  }
  return FreeNested(tx, inl, 0);
}

}  // namespace internal

std::optional<std::string_view> Bucket::Get(std::string_view key) const {
  if (s_->deleted) return std::nullopt;
  auto e = s_->Get(key);
  if (!e || (e->flags & kBucketElement)) return std::nullopt;
  return e->value;
}

Error Bucket::Put(std::string_view key, std::string_view value) { return s_->Put(key, value, 0); }
Error Bucket::Delete(std::string_view key) { return s_->Delete(key, false); }

Cursor Bucket::NewCursor() const { return Cursor(std::make_unique<internal::CursorState>(s_)); }

Error Bucket::ForEach(
    const std::function<Error(std::string_view key, std::optional<std::string_view> value)>& fn) const {
  if (s_->deleted) return Error(ErrBucketNotFound);
  internal::CursorState c(s_);
  for (auto e = c.First(); fn && e; e = c.Next()) NEVRIK_TRY(fn(e->key, e->value));
  return s_->tx->err;
}

uint64_t Bucket::Sequence() const { return s_->sequence; }

Error Bucket::SetSequence(uint64_t n) {
  if (s_->deleted) return Error(ErrBucketNotFound);
  if (!s_->tx->writable) return Error(ErrTxNotWritable);
  s_->sequence = n;
  s_->changed = true;
  return {};
}

Result<uint64_t> Bucket::NextSequence() {
  if (s_->deleted) return Error(ErrBucketNotFound);
  if (!s_->tx->writable) return Error(ErrTxNotWritable);
  if (s_->sequence == UINT64_MAX) return Error(ErrSequenceOverflow);
  s_->sequence++;
  s_->changed = true;
  return s_->sequence;
}

bool Bucket::writable() const { return s_->tx->writable; }

}  // namespace nevrik::store
