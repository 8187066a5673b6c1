// Crash safety: a writer killed at random points, and writes and flushes
// that fail, always leave a file that opens and holds exactly the last
// committed transaction.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/file_internal.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/child.h"

namespace nevrik::store {
namespace {

using testing::Dump;
using testing::Model;
using testing::MustOpen;
using testing::TempDir;

std::string Counter(uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[static_cast<size_t>(i)] = static_cast<char>(n >> (56 - 8 * i));
  return s;
}

// Transaction n's work, the same wherever it runs: puts and deletes over
// a few hundred keys with values up to two pages, and the counter.
template <class Put, class Del>
void Work(uint64_t n, Put put, Del del) {
  std::mt19937_64 rng(n);
  const int ops = static_cast<int>(1 + rng() % 40);
  for (int i = 0; i < ops; i++) {
    std::string key = "k" + std::to_string(rng() % 400);
    if (rng() % 3 == 0) {
      del(key);
    } else {
      const size_t len = rng() % 10 == 0 ? 5000 + rng() % 4000 : rng() % 200;
      put("data", key, std::string(len, static_cast<char>('a' + n % 26)));
    }
  }
  put("meta", "counter", Counter(n));
}

void Apply(Model& m, uint64_t n) {
  Work(
      n, [&](const std::string& b, const std::string& k, const std::string& v) { m.buckets[b].values[k] = v; },
      [&](const std::string& k) {
        if (m.buckets.count("data")) m.buckets["data"].values.erase(k);
      });
}

Error Commit(Tx& tx, uint64_t n) {
  Error err;
  Work(
      n,
      [&](const std::string& b, const std::string& k, const std::string& v) {
        auto bucket = tx.CreateBucketIfNotExists(b);
        if (!bucket.ok()) {
          err = bucket.error();
          return;
        }
        if (Error e = (*bucket)->Put(k, v); err.ok()) err = e;
      },
      [&](const std::string& k) {
        if (Bucket* b = tx.GetBucket("data")) {
          if (Error e = b->Delete(k); err.ok()) err = e;
        }
      });
  return err;
}

uint64_t StoredCounter(Store& s) {
  uint64_t n = 0;
  EXPECT_TRUE(s.View([&](Tx& tx) -> Error {
                 Bucket* b = tx.GetBucket("meta");
                 if (!b) return {};
                 auto v = b->Get("counter");
                 if (!v || v->size() != 8) return Error::New("no counter");
                 for (char c : *v) n = n << 8 | static_cast<uint8_t>(c);
                 return {};
               }).ok());
  return n;
}

// The child (args: the file, the first counter) commits transactions from
// that counter on, reporting each commit on its standard output, until it is
// killed.
NEVRIK_CHILD_ROLE("store.writer", args) {
  if (args.size() != 2) return 1;
  auto s = Store::Open(Context::Background(), args[0], 0600, Options{});
  if (!s.ok()) return 2;
  for (uint64_t n = std::stoull(args[1]);; n++) {
    if (!(*s)->Update([&](Tx& tx) { return Commit(tx, n); }).ok()) return 3;
    if (::write(1, &n, sizeof n) != sizeof n) return 4;
  }
}

TEST(CrashTest, KilledWriterLeavesTheLastCommit) {
  TempDir dir;
  std::string path = dir.File("state");
  std::mt19937_64 rng(std::random_device{}());
  const int rounds = std::getenv("NEVRIK_TEST_LONG") ? 200 : 12;
  Model model;
  uint64_t committed = 0;
  for (int round = 0; round < rounds; round++) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    nevrik::testing::SpawnOptions o;
    o.out = nevrik::testing::Stdio::Fd(pipefd[1]);
    nevrik::testing::ChildProcess writer =
        nevrik::testing::StartRole("store.writer", {path, std::to_string(committed + 1)}, o);
    ::close(pipefd[1]);
    ASSERT_TRUE(writer.started());
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
    writer.Signal(SIGKILL);
    std::optional<nevrik::testing::Exit> end = writer.WaitExit("the writer to end on SIGKILL");
    ASSERT_TRUE(end);
    ASSERT_EQ(end->signal, SIGKILL) << "the writer stopped by itself: " << end->status();
    uint64_t reported = committed, n;
    while (::read(pipefd[0], &n, sizeof n) == sizeof n) reported = n;
    ::close(pipefd[0]);

    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    const uint64_t found = StoredCounter(*s);
    // A commit may land just before its report was written.
    ASSERT_TRUE(found == reported || found == reported + 1) << found << " after " << reported;
    for (uint64_t i = committed + 1; i <= found; i++) Apply(model, i);
    committed = found;
    ASSERT_EQ(*Dump(*s), Dump(model)) << "round " << round << " at " << found;
    Error c = testing::CheckStore(*s);
    ASSERT_TRUE(c.ok()) << c.message();
  }
  RecordProperty("commits", static_cast<int>(committed));
  if (testing::kPeer) {
    auto r = testing::RunPeer({"check", path});
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

int fault_countdown = -1;
Error CountdownFault(internal::IoStep) {
  if (fault_countdown < 0) return {};
  if (fault_countdown-- == 0) return Error::New("injected I/O failure");
  return {};
}

// The k-th write or flush of a commit fails: the store reports it and
// closes; reopened, the file holds the commit before, or (only when the
// meta's own flush failed) the one that was being made.
TEST(CrashTest, FailedWriteOrFlushClosesTheStore) {
  TempDir dir;
  std::string path = dir.File("state");
  Model model;
  uint64_t committed = 0;
  for (int k = 0; k < 12; k++) {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    // Settle the pages the last transaction freed, so that this one reuses pages.
    ASSERT_TRUE(s->Update([&](Tx& tx) { return Commit(tx, ++committed); }).ok());
    Apply(model, committed);
    fault_countdown = k;
    internal::SetIoFaultForTesting(CountdownFault);
    Error e = s->Update([&](Tx& tx) { return Commit(tx, committed + 1); });
    const bool injected = fault_countdown < 0;
    internal::SetIoFaultForTesting(nullptr);
    fault_countdown = -1;
    if (!injected) {
      // The commit needed fewer steps than k: it went through.
      ASSERT_TRUE(e.ok()) << e.message();
      Apply(model, ++committed);
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(Is(s->Update([](Tx&) { return Error(); }), ErrClosed));
    EXPECT_TRUE(Is(s->View([](Tx&) { return Error(); }), ErrClosed));
    s.reset();
    s = MustOpen(path);
    const uint64_t found = StoredCounter(*s);
    ASSERT_TRUE(found == committed || found == committed + 1);
    if (found == committed + 1) Apply(model, ++committed);
    EXPECT_EQ(*Dump(*s), Dump(model)) << "fault at step " << k;
    Error c = testing::CheckStore(*s);
    EXPECT_TRUE(c.ok()) << c.message();
  }
}

const char* snapshot_from = nullptr;
const char* snapshot_to = nullptr;
int syncs = 0;
Error SnapshotBeforeMeta(internal::IoStep step) {
  // Each commit flushes twice: its pages, then its meta.  At the first,
  // the pages are written and both old metas still stand.
  if (step == internal::IoStep::kSync && syncs++ % 2 == 0) {
    testing::WriteAll(snapshot_to, testing::ReadAll(snapshot_from));
  }
  return {};
}

void SpoilMeta(const std::string& path, uint64_t slot, uint32_t page_size) {
  std::string f = testing::ReadAll(path);
  f[slot * page_size + 16] ^= 1;
  testing::WriteAll(path, f);
}

// While a commit writes its pages, neither the current meta's pages nor
// the previous one's are written over: at that moment each meta, with the
// other lost, still opens to its own state.  Reopenings between commits
// check the same of the freelist as a store reads it back.
TEST(CrashTest, CommitsSpareThePagesOfBothMetas) {
  TempDir dir;
  std::string path = dir.File("state"), snap = dir.File("snap"), probe = dir.File("probe");
  snapshot_from = path.c_str();
  snapshot_to = snap.c_str();
  Options o;
  o.page_size = 1024;
  std::vector<std::string> states;  // the dump after each transaction id
  {
    auto s = MustOpen(path, o);
    states = {*Dump(*s), *Dump(*s)};  // transaction ids 0 and 1: the new file
  }
  Model model;
  std::unique_ptr<Store> s;
  for (uint64_t n = 1; n <= 60; n++) {
    if (!s || n % 7 == 0) {
      s.reset();
      s = MustOpen(path, o);
    }
    syncs = 0;
    internal::SetIoFaultForTesting(SnapshotBeforeMeta);
    Error e = s->Update([&](Tx& tx) { return Commit(tx, n); });
    internal::SetIoFaultForTesting(nullptr);
    ASSERT_TRUE(e.ok()) << e.message();
    Apply(model, n);
    states.push_back(Dump(model));
    const uint64_t txid = states.size() - 1;  // this commit's
    for (uint64_t lost : {txid - 1, txid - 2}) {
      std::filesystem::copy_file(snap, probe, std::filesystem::copy_options::overwrite_existing);
      SpoilMeta(probe, lost % 2, 1024);
      Options ro;
      ro.read_only = true;
      auto p = MustOpen(probe, ro);
      ASSERT_TRUE(p);
      const uint64_t kept = lost == txid - 1 ? txid - 2 : txid - 1;
      ASSERT_EQ(*Dump(*p), states[kept]) << "commit " << txid << " with meta " << lost << " lost";
    }
  }
}

}  // namespace
}  // namespace nevrik::store
