// Opens arbitrary bytes as a state file, read-only, and walks everything:
// every bucket both ways, lookups and seeks, and the whole-file check.
// Files that read cleanly then take a write, which must fail cleanly or
// leave a file that still checks.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/store.h"

namespace {

using nevrik::Error;
using nevrik::store::Bucket;
using nevrik::store::Options;
using nevrik::store::Store;
using nevrik::store::Tx;

// Returns the first error from the walk before Check runs, so success means both passed.
Error Walk(Tx& tx) {
  size_t bytes = 0;
  Error e = tx.ForEach([&](std::string_view name, Bucket& b) -> Error {
    bytes += name.size();
    auto c = b.NewCursor();
    std::string last;
    for (auto it = c.First(); it; it = c.Next()) {
      bytes += it->key.size() + (it->value ? it->value->size() : 0);
      // Copied, so that the key outlives the cursor's later moves.
      last = std::string(it->key);
    }
    for (auto it = c.Last(); it; it = c.Prev()) bytes += it->key.size();
    // Looks up the last key, then seeks its first half: "abcd" seeks "ab", and a one-byte key
    // seeks the empty string.
    if (!last.empty()) {
      (void)b.Get(last);
      (void)c.Seek(last.substr(0, last.size() / 2));
      (void)c.Prev();
    }
    return {};
  });
  if (!e.ok()) return e;
  return tx.Check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("state", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // A short write counts as a failure, so the store only ever sees the whole input.
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  Options o;
  o.sync = false;
  // Path and flags are ignored: each Open gets a duplicate of the same memfd, so fd itself stays
  // open for the second Open and the final close.
  o.open_file = [fd](const std::string&, int, mode_t) -> nevrik::Result<int> {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  };
  o.read_only = true;
  bool clean = false;
  if (auto s = Store::Open(nevrik::Context::Background(), "state", 0600, o); s.ok()) {
    clean = (*s)->View(Walk).ok();
  }
  // Only files that opened and walked without error, and are not empty, go on to the write.
  if (clean && size > 0) {
    o.read_only = false;
    if (auto s = Store::Open(nevrik::Context::Background(), "state", 0600, o); s.ok()) {
      Error e = (*s)->Update([](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("fuzz");
        if (!b.ok()) return b.error();
        NEVRIK_TRY((*b)->Put("k", std::string(700, 'v')));
        return tx.ForEach([](std::string_view, Bucket& bucket) -> Error {
          auto c = bucket.NewCursor();
          auto first = c.First();
          // Returns straight after the delete, so the cursor is not used once its bucket has
          // changed. At most one entry goes from each bucket.
          if (first && first->value) return bucket.Delete(first->key);
          return {};
        });
      });
      // A failed Update is acceptable; one that reported success must leave a store that still
      // walks and checks.
      if (e.ok() && !(*s)->View(Walk).ok()) __builtin_trap();
    }
  }
  ::close(fd);
  return 0;
}
