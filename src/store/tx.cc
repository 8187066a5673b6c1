#include "store/tx_internal.h"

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

// The id comes from the file, so it is checked before any multiplication:
// id < file_size / p keeps id * p inside the mapping, and the overflow is
// compared with what is left after id (subtractions of smaller from
// larger), never by adding it to id, which a hostile value could wrap.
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

// Free pages first (only those the freelist has released, so never one the
// current or previous meta reaches), else new ones at the high-water mark.
// The mark must stay below the temporary ids of unwritten nodes; the test
// is written as a subtraction so that it cannot wrap.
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

// The commit, in this order:
//  1. Spill every changed bucket into fresh pages and put its new value in
//     the root bucket, then spill the root (nested values first, so the
//     root's page holds their final roots).
//  2. Hold the pages this transaction freed, and the old freelist page,
//     under the new txid.  The meta this transaction began from reaches
//     them, and it stays on disk as the previous meta until the next commit
//     writes over its slot; so they are reused from the commit after that
//     on, and not while a reader of that meta or an older one is open
//     (Store::Update's Release).
//  3. Allocate the freelist page after that hold, so it cannot take a page
//     freed here, and list in it every page the new meta does not reach,
//     held ones included (what bbolt expects on opening).
//  4. WriteAndFlush: pages, flush, meta, flush.
// A failed write or flush closes the store: after a failed fdatasync the
// kernel may have dropped the dirty pages and reports the error once, so
// what the file holds is unknown and no later commit may build on it.
bool TxState::Changed() const {
  if (root->changed || !freed.empty()) return true;
  for (const auto& entry : buckets) {
    if (entry.second->changed) return true;
  }
  return false;
}

Error TxState::Commit() {
  // A transaction that changed nothing has nothing to make durable.
  if (!Changed()) return {};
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
  // Sized by Count() before the allocation, which may take pages out of
  // the list: the page may be larger than its list needs, never smaller.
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
// leaves the previous meta current, or this one whole.  The meta goes into
// slot txid mod 2, over the meta two commits back, never the current one;
// a torn meta fails its checksum and the other slot is used on opening.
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

}  // namespace internal

bool Tx::writable() const { return s_->writable; }
uint64_t Tx::id() const { return s_->writable ? s_->meta.txid + 1 : s_->meta.txid; }
bool Tx::changed() const { return s_->writable && s_->Changed(); }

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
