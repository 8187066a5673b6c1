#include "store/tx.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace nevrik::store {
namespace internal {

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  uint8_t* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return AsView(p, s.size());
}

uint8_t* Arena::Allocate(size_t n) {
  constexpr size_t kBlock = 64 * 1024;
  if (n > kBlock / 4) {
    blocks_.push_back(std::make_unique<uint8_t[]>(n));
    return blocks_.back().get();
  }
  if (n > left_) {
    blocks_.push_back(std::make_unique<uint8_t[]>(kBlock));
    next_ = blocks_.back().get();
    left_ = kBlock;
  }
  uint8_t* p = next_;
  next_ += n;
  left_ -= n;
  return p;
}

TxState::TxState(Store::State* d, bool w) : db(d), writable(w) {
  root = std::make_unique<BucketState>(this, std::string(), BucketValue{});
  std::lock_guard lock(db->mu);
  if (db->closed) {
    err = Error(ErrClosed);
    return;
  }
  if (!db->failed.ok()) {
    err = WithWords(ErrClosed, db->failed.message());
    return;
  }
  // The file grew past the mapping: map it again.  Readers of the old
  // mapping keep it until they end.
  if (db->file_size > db->map->length()) {
    auto m = Mapping::Map(db->fd.get(), MapLength(db->file_size));
    if (!m.ok()) {
      err = m.error();
      return;
    }
    db->map = *m;
  }
  meta = db->meta;
  map = db->map;
  file_size = db->file_size;
  page_size = db->page_size;
  base_txid = meta.txid;
  registered = !writable;
  if (registered) db->readers.insert(base_txid);
  root = std::make_unique<BucketState>(this, std::string(), BucketValue{meta.root, meta.sequence, {}});
  root->can_inline = false;
}

TxState::~TxState() {
  if (!registered) return;
  std::lock_guard lock(db->mu);
  db->readers.erase(db->readers.find(base_txid));
}

Error TxState::Damage(std::string_view words) {
  if (err.ok()) err = WithWords(ErrCorrupt, words);
  return err;
}

bool TxState::Span(Pgid id, const uint8_t** data, size_t* size, uint32_t* overflow) {
  const uint64_t p = page_size;
  if (id < 2 || id >= meta.high_water || id >= file_size / p) {
    Note("a page id is beyond the high-water mark or the end of the file: " + std::to_string(id));
    return false;
  }
  const uint8_t* at = map->data() + id * p;
  PageHeader h = ReadHeader(at);
  if (h.id != id) {
    Note("page " + std::to_string(id) + " holds the id " + std::to_string(h.id));
    return false;
  }
  if (h.overflow >= meta.high_water - id || h.overflow >= file_size / p - id) {
    Note("page " + std::to_string(id) + " runs past the end of the file");
    return false;
  }
  *data = at;
  *size = (uint64_t{h.overflow} + 1) * p;
  *overflow = h.overflow;
  return true;
}

bool TxState::NodeAt(Pgid id, NodePage* out) {
  const uint8_t* data;
  size_t size;
  uint32_t overflow;
  if (!Span(id, &data, &size, &overflow)) return false;
  if (!OpenNodePage(data, size, out)) {
    Note("page " + std::to_string(id) + " is no leaf or branch page, or its elements overrun it");
    return false;
  }
  return true;
}

BucketState* TxState::OpenBucket(std::string_view name, bool* damaged) {
  *damaged = false;
  if (auto it = buckets.find(name); it != buckets.end()) return it->second.get();
  auto e = root->Get(name);
  if (!e || !(e->flags & kBucketElement)) {
    *damaged = !err.ok();
    return nullptr;
  }
  BucketValue bv;
  if (!DecodeBucketValue(e->value, &bv)) {
    Note("a bucket's value is malformed");
    *damaged = true;
    return nullptr;
  }
  auto b = std::make_unique<BucketState>(this, std::string(name), bv);
  BucketState* out = b.get();
  buckets.emplace(std::string(name), std::move(b));
  return out;
}

Result<Bucket*> TxState::CreateBucket(std::string_view name, bool if_missing) {
  if (!writable) return Error(ErrTxNotWritable);
  if (name.empty()) return Error(ErrBucketNameRequired);
  if (name.size() > kMaxKeySize) return Error(ErrKeyTooLarge);
  bool damaged;
  if (BucketState* b = OpenBucket(name, &damaged)) {
    if (if_missing) return &b->facade;
    return Error(ErrBucketExists);
  }
  if (damaged) return err;
  // An empty inline bucket: root 0, sequence 0, an empty leaf.
  uint8_t* v = arena.Allocate(kBucketHeaderSize + kPageHeaderSize);
  std::memset(v, 0, kBucketHeaderSize);
  WriteHeader(v + kBucketHeaderSize, {0, kLeafPage, 0, 0});
  std::string_view value = AsView(v, kBucketHeaderSize + kPageHeaderSize);
  NEVRIK_TRY(root->Put(name, value, kBucketElement));
  BucketValue bv;
  DecodeBucketValue(value, &bv);
  auto b = std::make_unique<BucketState>(this, std::string(name), bv);
  BucketState* out = b.get();
  buckets.emplace(std::string(name), std::move(b));
  return &out->facade;
}

Error TxState::DeleteBucket(std::string_view name) {
  if (!writable) return Error(ErrTxNotWritable);
  bool damaged;
  BucketState* b = OpenBucket(name, &damaged);
  if (!b) return damaged ? err : Error(ErrBucketNotFound);
  NEVRIK_TRY(b->FreeAll());
  NEVRIK_TRY(root->Delete(name, true));
  b->deleted = true;
  auto it = buckets.find(name);
  dropped.push_back(std::move(it->second));
  buckets.erase(it);
  return {};
}

Result<Pgid> TxState::Allocate(uint64_t n) {
  if (auto id = db->freelist.Take(n)) {
    allocated.push_back({*id, n});
    return *id;
  }
  const Pgid id = meta.high_water;
  if (n >= kFirstTempId - id) return Error(ErrValueTooLarge);
  meta.high_water += n;
  return id;
}

void TxState::Free(Pgid id, uint32_t overflow) { freed.push_back({id, uint64_t{overflow} + 1}); }

uint8_t* TxState::PageBuffer(Pgid id, uint64_t pages) {
  writes.emplace_back(id, Buffer(pages * page_size, 0));
  return writes.back().second.data();
}

void TxState::Rollback() {
  for (const Run& r : allocated) db->freelist.Add(r);
  allocated.clear();
  db->freelist.Unhold(base_txid + 1);
}

Error TxState::Commit() {
  // A transaction that changed nothing has nothing to make durable.
  bool changed = root->changed || !freed.empty();
  for (const auto& entry : buckets) changed = changed || entry.second->changed;
  if (!changed) return {};
  for (auto& [name, b] : buckets) {
    if (!b->changed) continue;
    auto v = b->Spill();
    if (!v.ok()) return v.error();
    NEVRIK_TRY(root->Put(name, *v, kBucketElement));
  }
  if (root->changed) {
    auto v = root->Spill();
    if (!v.ok()) return v.error();
    meta.root = root->root;
  }
  if (!err.ok()) return err;

  // Pages freed twice mean a tree that names a page twice.
  std::sort(freed.begin(), freed.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
  for (size_t i = 1; i < freed.size(); i++) {
    if (freed[i - 1].first + freed[i - 1].count > freed[i].first) return Damage("a page is reached twice");
  }
  const uint64_t txid = meta.txid + 1;
  {
    std::vector<Run> held = std::move(freed);
    if (meta.freelist != kNoFreelist) held.push_back({meta.freelist, uint64_t{db->freelist_overflow} + 1});
    db->freelist.Hold(txid, std::move(held));
  }
  // The freelist page lists every page the new meta does not reach.
  const uint64_t p = page_size;
  uint64_t pages = (FreelistBytes(db->freelist.Count()) + p - 1) / p;
  auto fl = Allocate(pages);
  if (!fl.ok()) return fl.error();
  std::vector<Pgid> ids = db->freelist.AllIds();
  if (pages - 1 > UINT32_MAX) return Error(ErrValueTooLarge);
  EncodeFreelist(ids, *fl, static_cast<uint32_t>(pages - 1), PageBuffer(*fl, pages));
  meta.freelist = *fl;
  meta.txid = txid;
  if (Error e = WriteAndFlush(); !e.ok()) {
    std::lock_guard lock(db->mu);
    db->failed = Wrap("the store closed after a failed write", e);
    return e;
  }
  std::lock_guard lock(db->mu);
  db->meta = meta;
  db->freelist_overflow = static_cast<uint32_t>(pages - 1);
  db->file_size = std::max(db->file_size, meta.high_water * p);
  allocated.clear();
  return {};
}

// Writes the new pages and flushes them (and the grown file) before the
// meta that reaches them, then flushes the meta: a crash at any point
// leaves the previous meta current, or this one whole.
Error TxState::WriteAndFlush() {
  std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const uint64_t p = page_size;
  std::vector<iovec> run;
  Pgid run_start = 0, run_next = 0;
  auto flush_run = [&]() -> Error {
    if (run.empty()) return {};
    Error e = WriteAt(db->fd.get(), run, run_start * p);
    run.clear();
    return e;
  };
  for (auto& [id, buf] : writes) {
    if (run.empty() || id != run_next) {
      NEVRIK_TRY(flush_run());
      run_start = id;
    }
    run.push_back({buf.data(), buf.size()});
    run_next = id + buf.size() / p;
  }
  NEVRIK_TRY(flush_run());
  if (db->options.sync) NEVRIK_TRY(SyncData(db->fd.get()));
  uint8_t page[kPageHeaderSize + kMetaBodySize];
  const Pgid slot = meta.txid % 2;
  EncodeMeta(meta, slot, page);
  iovec v{page, sizeof page};
  NEVRIK_TRY(WriteAt(db->fd.get(), std::span(&v, 1), slot * p));
  if (db->options.sync) NEVRIK_TRY(SyncData(db->fd.get()));
  return {};
}

namespace {

// The walk of Check and of rebuilding a freelist: marks every page the
// root bucket reaches, checking kinds, bounds and key order.
class Walker {
 public:
  Walker(TxState* tx, std::vector<bool>* seen) : tx_(tx), seen_(seen) {}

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
      std::optional<std::string_view> next = i + 1 < els.size() ? std::optional(els[i + 1].key) : hi;
      NEVRIK_TRY(Tree(els[i].child, depth + 1, els[i].key, next));
    }
    return {};
  }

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
    seen[id] = true;
  }
  for (Pgid id = 2; id < meta.high_water; id++) {
    if (!seen[id]) return Damage("page " + std::to_string(id) + " is neither reached nor free");
  }
  return {};
}

Error MarkReachable(TxState* tx, std::vector<bool>* seen) {
  seen->assign(tx->meta.high_water, false);
  (*seen)[0] = (*seen)[1] = true;
  Walker w(tx, seen);
  return w.Tree(tx->meta.root, 0, {}, std::nullopt);
}

}  // namespace internal

bool Tx::writable() const { return s_->writable; }
uint64_t Tx::id() const { return s_->writable ? s_->meta.txid + 1 : s_->meta.txid; }

Bucket* Tx::GetBucket(std::string_view name) {
  bool damaged;
  internal::BucketState* b = s_->OpenBucket(name, &damaged);
  return b ? &b->facade : nullptr;
}

Result<Bucket*> Tx::CreateBucket(std::string_view name) { return s_->CreateBucket(name, false); }
Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) { return s_->CreateBucket(name, true); }
Error Tx::DeleteBucket(std::string_view name) { return s_->DeleteBucket(name); }

Error Tx::ForEach(const std::function<Error(std::string_view name, Bucket& bucket)>& fn) {
  internal::CursorState c(s_->root.get());
  for (auto e = c.First(); fn && e; e = c.Next()) {
    if (e->value) continue;  // a plain value at the top level is no bucket
    Bucket* b = GetBucket(e->key);
    if (!b) return s_->err;
    NEVRIK_TRY(fn(e->key, *b));
  }
  return s_->err;
}

Error Tx::Check() { return s_->CheckAll(); }
Error Tx::err() const { return s_->err; }

}  // namespace nevrik::store
