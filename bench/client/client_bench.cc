// The lock wrappers and the atomic write beside their floors, measured in
// the same run: a writer call (one update) and a reader call (one view)
// against a bare store opened, used in one transaction and closed; a 1 KiB
// writeWith against the plain write, fsync, rename and directory fsync.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "client/files.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/store.h"

namespace nevrik::client {
namespace {

// Each benchmark here works in one temporary directory, made on first use and shared by them all.
// The wrapper pair goes through one mailbox kept for the whole process, while the bare pair opens
// and closes its own store file in each iteration. The last two replace a 1 KiB file, once through
// writeFile and once by direct system calls. The write benchmark of each store pair is registered
// before its reader, so in a full run the reader finds a counter already stored.
struct BenchDirectory {
  BenchDirectory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "client-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable string; path then copies the
    // finished name.
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& Dir() {
  static BenchDirectory dir;
  return dir.path;
}

Mailbox& TheMailbox() {
  // The initializer calls Dir(), so the directory finishes construction first and, statics being
  // destroyed in reverse order, is removed only after the mailbox is gone.
  static std::unique_ptr<Mailbox> m = [] {
    auto made = newMailbox(Dir(), {});
    if (!made.ok()) std::abort();
    return std::move(*made);
  }();
  return *m;
}

void BM_Locked(benchmark::State& state) {
  Mailbox& m = TheMailbox();
  uint64_t n = 0;
  for (auto _ : state) {
    Error e = m.lockedDo(Context::Background(), [&] {
      // The counter grows with each call, "1", then "2", so no put repeats the value before it.
      return m.update([&](Store& s) { return s.put("box", "counter", std::to_string(++n)); });
    });
    if (!e.ok()) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_Locked);

void BM_Reading(benchmark::State& state) {
  Mailbox& m = TheMailbox();
  for (auto _ : state) {
    Partial<size_t> r = reading(Context::Background(), m, [&]() -> Result<size_t> {
      size_t size = 0;
      Error e = m.view([&](Store& s) -> Error {
        size = s.get("box", "counter").value_or("").size();
        return {};
      });
      if (!e.ok()) return e;
      return size;
    });
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_Reading);

// The floors: the store alone, opened, one transaction, closed.
void BM_BareStoreUpdate(benchmark::State& state) {
  const std::string file = Dir() + "/bare";
  uint64_t n = 0;
  for (auto _ : state) {
    auto s = store::Store::Open(Context::Background(), file, 0600, store::Options{});
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    // Wrapping the transaction in Store sends the put through the same type that BM_Locked's
    // callback receives.
    Error e = (*s)->Update([&](store::Tx& tx) { return Store(&tx).put("box", "counter", std::to_string(++n)); });
    (void)(*s)->Close();
    // Checked after Close, so a failed update still closes the store.
    if (!e.ok()) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_BareStoreUpdate);

void BM_BareStoreView(benchmark::State& state) {
  const std::string file = Dir() + "/bare";
  store::Options o;
  o.read_only = true;
  for (auto _ : state) {
    auto s = store::Store::Open(Context::Background(), file, 0600, o);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    size_t size = 0;
    (void)(*s)->View([&](store::Tx& tx) {
      size = Store(&tx).get("box", "counter").value_or("").size();
      return Error();
    });
    benchmark::DoNotOptimize(size);
    (void)(*s)->Close();
  }
}
BENCHMARK(BM_BareStoreView);

const std::string kKiB(1024, 'x');

void BM_WriteWith(benchmark::State& state) {
  const std::string file = Dir() + "/w";
  for (auto _ : state) {
    if (Error e = writeFile(file, kKiB); !e.ok()) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_WriteWith);

void BM_PlainAtomicWrite(benchmark::State& state) {
  // Both names lie in one directory, so the rename stays within a filesystem and replaces the
  // target atomically.
  const std::string file = Dir() + "/p", tmp = Dir() + "/p.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too: anything but 1024 bytes is an error.
    if (::write(fd, kKiB.data(), kKiB.size()) != static_cast<ssize_t>(kKiB.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), file.c_str());
    // Syncing the file covers its contents; the new name is an entry of the directory, which needs
    // its own fsync to survive a crash.
    int dfd = ::open(Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
}
BENCHMARK(BM_PlainAtomicWrite);

}  // namespace
}  // namespace nevrik::client
