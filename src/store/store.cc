#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/syserror.h"
#include "store/tx_internal.h"

namespace nevrik::store {

namespace internal {

size_t MapLength(uint64_t file_size) {
  return std::bit_ceil(std::max<uint64_t>(file_size, uint64_t{1} << 20));
}

}  // namespace internal

namespace {

using internal::MapLength;
using internal::TxState;

uint32_t SystemPageSize() {
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<uint32_t>(n) : 4096;
}

// A meta page that reads well and fits the file: its page size one we
// know, its root and freelist below its high-water mark, which is within
// the file.
bool UsableMeta(const uint8_t* data, uint64_t file_size, uint64_t offset, uint32_t page_size, Meta* m) {
  if (file_size < offset || file_size - offset < kPageHeaderSize + kMetaBodySize) return false;
  if (!DecodeMeta(data + offset, file_size - offset, m)) return false;
  if (!ValidPageSize(m->page_size) || (page_size != 0 && m->page_size != page_size)) return false;
  if (m->high_water < 4 || m->high_water > file_size / m->page_size) return false;
  if (m->root < 2 || m->root >= m->high_water) return false;
  return m->freelist == kNoFreelist || (m->freelist >= 2 && m->freelist < m->high_water);
}

struct Metas {
  Meta current;
  std::optional<Meta> other;
};

// Meta page 0 gives the page size, and so where meta page 1 is.  When it is
// bad, meta page 1 is looked for at the system's page size, then at every
// other page size a file may have.
Result<Metas> ReadMetas(const uint8_t* data, uint64_t size) {
  Meta m0, m1;
  const bool ok0 = UsableMeta(data, size, 0, 0, &m0);
  bool ok1 = false;
  if (ok0) {
    ok1 = UsableMeta(data, size, m0.page_size, m0.page_size, &m1);
  } else {
    const uint32_t sys = SystemPageSize();
    ok1 = ValidPageSize(sys) && UsableMeta(data, size, sys, sys, &m1);
    for (uint32_t p = kMinPageSize; !ok1 && p <= kMaxPageSize; p *= 2) {
      if (p != sys) ok1 = UsableMeta(data, size, p, p, &m1);
    }
  }
  if (!ok0 && !ok1) return Error(ErrInvalid);
  if (ok0 && ok1) {
    if (m1.txid > m0.txid) return Metas{m1, m0};
    return Metas{m0, m1};
  }
  return Metas{ok0 ? m0 : m1, std::nullopt};
}

// The pages of a new store: two metas, an empty freelist, an empty root leaf.
Error Initialise(int fd, uint32_t p, bool sync) {
  Buffer file(size_t{4} * p, 0);
  Meta m;
  m.page_size = p;
  m.root = 3;
  m.freelist = 2;
  m.high_water = 4;
  for (Pgid i = 0; i < 2; i++) {
    m.txid = i;
    EncodeMeta(m, i, file.data() + i * p);
  }
  WriteHeader(file.data() + size_t{2} * p, {2, kFreelistPage, 0, 0});
  WriteHeader(file.data() + size_t{3} * p, {3, kLeafPage, 0, 0});
  iovec v{file.data(), file.size()};
  NEVRIK_TRY(WriteAt(fd, std::span(&v, 1), 0));
  if (sync) NEVRIK_TRY(SyncData(fd));
  return {};
}

// The freelist of a read-write store.  Pages the current meta's freelist
// names but the previous meta may still reach (those the last transaction
// freed) are held until the next commit has overwritten that meta.
Error LoadFreelist(Store::State* s, const std::optional<Meta>& other) {
  TxState tx(s, false);
  NEVRIK_TRY(tx.err);
  const Meta& m = s->meta;
  auto held = [&](std::vector<Run> runs) { s->freelist.Hold(m.txid, std::move(runs)); };
  if (m.freelist == kNoFreelist) {
    std::vector<bool> seen;
    NEVRIK_TRY(internal::MarkReachable(&tx, &seen));
    std::vector<Run> runs;
    for (Pgid id = 2; id < m.high_water; id++) {
      if (!seen[id]) runs.push_back({id, 1});
    }
    held(std::move(runs));
    return {};
  }
  const uint8_t* data;
  size_t size;
  uint32_t overflow;
  std::vector<Pgid> ids;
  if (!tx.Span(m.freelist, &data, &size, &overflow) || !DecodeFreelist(data, size, m.high_water, &ids)) {
    return WithWords(ErrCorrupt, "the freelist page is malformed");
  }
  s->freelist_overflow = overflow;
  std::vector<Pgid> before;
  bool know_before = false;
  if (other && other->txid + 1 == m.txid && other->freelist != kNoFreelist && other->freelist < m.high_water) {
    tx.meta = *other;
    know_before = tx.Span(other->freelist, &data, &size, &overflow) &&
                  DecodeFreelist(data, size, other->high_water, &before);
    tx.err = {};
  }
  std::vector<Run> hold;
  size_t j = 0;
  for (Pgid id : ids) {
    while (j < before.size() && before[j] < id) j++;
    const bool safe = know_before && (id >= other->high_water || (j < before.size() && before[j] == id));
    if (safe) {
      s->freelist.Add({id, 1});
    } else {
      hold.push_back({id, 1});
    }
  }
  held(std::move(hold));
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<State> s) : s_(std::move(s)) {}
Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, const std::string& path, mode_t mode,
                                           const Options& options) {
  auto s = std::make_unique<State>();
  s->options = options;
  s->read_only = options.read_only;
  const int flags = (options.read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
  if (options.open_file) {
    auto fd = options.open_file(path, flags, mode);
    if (!fd.ok()) return fd.error();
    s->fd = Fd(*fd);
  } else {
    Result<Fd> fd = OpenRegular(path, flags, mode, "opening " + path);
    if (!fd.ok()) return fd.error();
    s->fd = std::move(*fd);
  }
  NEVRIK_TRY(LockFile(ctx, s->fd.get(), !options.read_only, options.timeout));

  struct stat st;
  if (::fstat(s->fd.get(), &st) != 0) return SysError("examining " + path, errno, path);
  auto size = static_cast<uint64_t>(st.st_size);
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  s->changed_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + int64_t{st.st_ctim.tv_nsec};
  if (size == 0) {
    if (options.read_only) return WithWords(ErrInvalid, "the file is empty");
    const uint32_t p = options.page_size ? options.page_size : SystemPageSize();
    if (!ValidPageSize(p)) return SysError("a new store's page size", EINVAL);
    NEVRIK_TRY(Initialise(s->fd.get(), p, options.sync));
    size = uint64_t{4} * p;
  }
  auto map = Mapping::Map(s->fd.get(), MapLength(size));
  if (!map.ok()) return map.error();
  s->map = *map;
  s->file_size = size;
  auto metas = ReadMetas(s->map->data(), size);
  if (!metas.ok()) return metas.error();
  s->meta = metas->current;
  s->page_size = s->meta.page_size;
  if (!options.read_only) NEVRIK_TRY(LoadFreelist(s.get(), metas->other));
  return std::unique_ptr<Store>(new Store(std::move(s)));
}

Error Store::Close() {
  if (!s_) return {};
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    s_->map.reset();
  }
  return s_->fd.Close();
}

Error Store::View(const std::function<Error(Tx&)>& fn) {
  TxState tx(s_.get(), false);
  NEVRIK_TRY(tx.err);
  Error e = fn ? fn(tx.facade) : Error();  // no function changes nothing
  if (e.ok()) e = tx.err;
  return e;
}

Error Store::Update(const std::function<Error(Tx&)>& fn) {
  if (s_->read_only) return Error(ErrReadOnly);
  std::lock_guard writer(s_->writer);
  {
    // Pages freed by transaction n are reachable from meta n-1: reusable
    // once meta n+1 has replaced that one and no reader started before n.
    std::lock_guard lock(s_->mu);
    uint64_t through = s_->meta.txid > 0 ? s_->meta.txid - 1 : 0;
    if (!s_->readers.empty()) through = std::min(through, *s_->readers.begin());
    s_->freelist.Release(through);
  }
  TxState tx(s_.get(), true);
  NEVRIK_TRY(tx.err);
  Error e = fn ? fn(tx.facade) : Error();  // no function changes nothing
  if (e.ok()) e = tx.err;
  if (e.ok()) e = tx.Commit();
  if (!e.ok()) tx.Rollback();
  return e;
}

bool Store::read_only() const { return s_->read_only; }
uint32_t Store::page_size() const { return s_->page_size; }

Store::Generation Store::generation() const {
  std::lock_guard lock(s_->mu);
  return Generation{s_->dev, s_->ino, s_->changed_ns, s_->meta.txid, s_->meta.root};
}

}  // namespace nevrik::store
