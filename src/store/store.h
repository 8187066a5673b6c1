// The state file's store: an embedded, transactional key-value store kept
// in one file, with named top-level buckets of ordered byte keys.  Its page
// layout is bbolt's (file format version 2), so the same file reads and
// writes with that library.
//
//   Options options;
//   options.timeout = std::chrono::milliseconds(100);
//   auto store = Store::Open(ctx, path, 0600, options);
//   if (!store) return store.error();
//   Error e = (*store)->Update([&](Tx& tx) -> Error {
//     auto b = tx.CreateBucketIfNotExists("box");
//     if (!b) return b.error();
//     return (*b)->Put("serial", bytes);
//   });
//
// Transactions: View runs a read-only transaction, Update a read-write one
// that commits, flushed to disk, when its function returns no error and
// rolls every change back when it returns one.  One read-write transaction
// runs at a time; read-only ones may run beside it on other threads.
//
// Lifetimes: Tx, Bucket and Cursor objects, and every key and value view
// they return, are valid only until the transaction's function returns.
//
// Damage: the file is outside input.  A read that meets a damaged page
// returns nothing and records ErrCorrupt in the transaction (Tx::err());
// View and Update return that error even when the function did not.
#ifndef NEVRIK_STORE_STORE_H_
#define NEVRIK_STORE_STORE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "store/errors.h"

namespace nevrik::store {

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;

// Opens the file: given the path, the open(2) flags the store asks for
// (O_CLOEXEC among them) and the mode; returns the descriptor.
using OpenFileFunction = std::function<Result<int>(const std::string& path, int flags, mode_t mode)>;

struct Options {
  // How long to wait for the file lock; zero waits without end.
  std::chrono::milliseconds timeout{0};
  // A shared lock and no read-write transactions.
  bool read_only = false;
  // Null: open(2), which creates a missing file for a read-write store.
  OpenFileFunction open_file;
  // Flush each commit to disk.  Only tests turn it off.
  bool sync = true;
  // The page size of a new file; zero takes the system's memory page size.
  uint32_t page_size = 0;
};

namespace internal {
class TxState;
class BucketState;
class CursorState;
}  // namespace internal

struct Entry {
  std::string_view key;
  std::optional<std::string_view> value;  // none for a nested bucket
};

// An ordered walk over one bucket.  Each move gives the entry it lands on,
// or none past either end.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  std::optional<Entry> First();
  std::optional<Entry> Last();
  // The first entry whose key is at or after key.
  std::optional<Entry> Seek(std::string_view key);
  std::optional<Entry> Next();
  std::optional<Entry> Prev();

 private:
  friend class Bucket;
  explicit Cursor(std::unique_ptr<internal::CursorState> s);
  std::unique_ptr<internal::CursorState> s_;
};

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // The value; none for a missing key or one that holds a nested bucket.
  // An empty value is present.
  std::optional<std::string_view> Get(std::string_view key) const;
  Error Put(std::string_view key, std::string_view value);
  // A missing key is no error.
  Error Delete(std::string_view key);
  Cursor NewCursor() const;
  // Every key and value in key order, stopping at fn's first error.  The
  // bucket must not change during the walk.
  Error ForEach(const std::function<Error(std::string_view key, std::optional<std::string_view> value)>& fn) const;

  uint64_t Sequence() const;
  Error SetSequence(uint64_t n);
  // The stored sequence plus one, stored; the first is 1.
  Result<uint64_t> NextSequence();
  bool writable() const;

 private:
  friend class internal::BucketState;
  explicit Bucket(internal::BucketState* s) : s_(s) {}
  internal::BucketState* s_;
};

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool writable() const;
  uint64_t id() const;
  // Whether a commit now would write anything: false for a transaction
  // that only read, or only put values its keys already held.
  bool changed() const;

  // A top-level bucket; null when there is none (or when damage was met:
  // see err()).  The same name gives the same object within a transaction.
  Bucket* GetBucket(std::string_view name);
  Result<Bucket*> CreateBucket(std::string_view name);
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes the bucket and all it holds; ErrBucketNotFound when missing.
  Error DeleteBucket(std::string_view name);
  // Every top-level bucket in name order, stopping at fn's first error.
  Error ForEach(const std::function<Error(std::string_view name, Bucket& bucket)>& fn);

  // Walks every page the transaction can reach and the freelist: each page
  // within the file, reached once, of the right kind, with its keys in order,
  // and every page below the high-water mark either reached or free.  A
  // read-write transaction checks the state it began from.
  Error Check();

  // The first damage a read met in this transaction, else no error.
  Error err() const;

 private:
  friend class internal::TxState;
  explicit Tx(internal::TxState* s) : s_(s) {}
  internal::TxState* s_;
};

class Store {
 public:
  // Opens the file at path under its file lock, exclusive for a read-write
  // store and shared for a read-only one, trying every 50 ms until the
  // time-out (ErrTimeout) or until ctx ends (its error).  A read-write open
  // of an empty file first writes the four pages of a new store.
  // Failures of options.open_file come back unchanged.
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path, mode_t mode,
                                             const Options& options);
  ~Store();  // closes
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Ends the store and lets the file lock go.  Waits for no transaction:
  // call it when none runs.
  Error Close();

  Error View(const std::function<Error(Tx&)>& fn);
  Error Update(const std::function<Error(Tx&)>& fn);

  bool read_only() const;
  uint32_t page_size() const;

  // What tells the state this store reads now from any other: the file
  // (its device and inode, and its change time when it was opened under
  // the lock) and the last transaction committed (its id and root page).
  // While the file lock is held only this store commits, so two equal
  // generations read the same records; any commit, here or by another
  // holder of the lock, or another file in the path, gives another.
  struct Generation {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t changed_ns = 0;
    uint64_t txid = 0;
    uint64_t root = 0;
    bool operator==(const Generation&) const = default;
  };
  Generation generation() const;

  struct State;

 private:
  explicit Store(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace nevrik::store

#endif  // NEVRIK_STORE_STORE_H_
