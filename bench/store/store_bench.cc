// The store's three workloads beside the same ones through bbolt (run by
// the Go peer in the same run), and the floor of a small commit: two
// flushes.
//   1,000 transactions of one small put each, flushed
//   one transaction of 100,000 puts
//   a full scan of 100,000 keys
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "store/store.h"

namespace nevrik::store {
namespace {

// A directory for the run's files, removed when the program ends.
struct BenchDirectory {
  BenchDirectory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string BenchDir() {
  static BenchDirectory dir;
  return dir.path;
}

uint64_t Mix(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void PutBE(char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (56 - 8 * i));
}

// Keys spread like hashes, and ascending keys; the same as the peer's.
std::string HashKey(uint64_t i) {
  std::string k(16, '\0');
  PutBE(k.data(), Mix(i));
  PutBE(k.data() + 8, i);
  return k;
}
std::string BulkKey(uint64_t i) {
  std::string k(16, '\0');
  PutBE(k.data(), i);
  PutBE(k.data() + 8, i);
  return k;
}
const std::string kValue(32, 'v');

std::unique_ptr<Store> Fresh(const std::string& name) {
  std::string path = BenchDir() + "/" + name;
  std::filesystem::remove(path);
  auto s = Store::Open(Context::Background(), path, 0600, Options{});
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
  return std::move(*s);
}

void Must(const Error& e) {
  if (!e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    std::abort();
  }
}

void BulkPut(Store& s) {
  Must(s.Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("bench");
    if (!b.ok()) return b.error();
    for (uint64_t i = 0; i < 100000; i++) NEVRIK_TRY((*b)->Put(BulkKey(i), kValue));
    return {};
  }));
}

void BM_SmallTransactions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Fresh("small");
    state.ResumeTiming();
    for (uint64_t i = 0; i < 1000; i++) {
      Must(s->Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("bench");
        if (!b.ok()) return b.error();
        return (*b)->Put(HashKey(i), kValue);
      }));
    }
  }
}

void BM_BulkPut(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Fresh("bulk");
    state.ResumeTiming();
    BulkPut(*s);
  }
}

void BM_Scan(benchmark::State& state) {
  auto s = Fresh("scan");
  BulkPut(*s);
  for (auto _ : state) {
    size_t n = 0, bytes = 0;
    Must(s->View([&](Tx& tx) -> Error {
      Cursor c = tx.GetBucket("bench")->NewCursor();
      for (auto e = c.First(); e; e = c.Next()) {
        n++;
        bytes += e->key.size() + e->value->size();
      }
      return {};
    }));
    if (n != 100000) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
}

// The floor of a durable commit, 1,000 times: n pages written in one run
// and flushed, then a meta written and flushed.  A small put's commit
// writes four pages: the leaf, its branch, the root bucket's leaf and the
// freelist.
void BM_TwoFlushesPerCommit(benchmark::State& state) {
  const auto pages = static_cast<size_t>(state.range(0));
  std::string path = BenchDir() + "/flushes";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string run(4096 * pages, 'p');
  for (int i = 0; i < 3 * 64; i++) {
    if (::pwrite(fd, run.data(), 4096, 4096 * i) < 0) std::abort();
  }
  for (auto _ : state) {
    for (size_t i = 0; i < 1000; i++) {
      const off_t at = static_cast<off_t>(4096 * (2 + pages * (i % 3)));
      if (::pwrite(fd, run.data(), run.size(), at) < 0 || ::fdatasync(fd) != 0 ||
          ::pwrite(fd, run.data(), 80, static_cast<off_t>(4096 * (i % 2))) < 0 || ::fdatasync(fd) != 0) {
        std::abort();
      }
    }
  }
  ::close(fd);
}

#ifdef NEVRIK_BOLTPEER
// One run of a workload through bbolt; the peer reports its own timing.
void Bolt(benchmark::State& state, const char* workload) {
  for (auto _ : state) {
    std::string cmd = std::string(NEVRIK_BOLTPEER) + " bench " + workload + " " + BenchDir();
    FILE* p = ::popen(cmd.c_str(), "r");
    double seconds = -1;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1 || ::pclose(p) != 0 || seconds < 0) {
      state.SkipWithError("the bbolt peer failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
void BM_Bbolt_SmallTransactions(benchmark::State& state) { Bolt(state, "small"); }
void BM_Bbolt_BulkPut(benchmark::State& state) { Bolt(state, "bulk"); }
void BM_Bbolt_Scan(benchmark::State& state) { Bolt(state, "scan"); }
BENCHMARK(BM_Bbolt_SmallTransactions)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bbolt_BulkPut)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bbolt_Scan)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_SmallTransactions)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoFlushesPerCommit)->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkPut)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nevrik::store
