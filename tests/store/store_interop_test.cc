// The store against bbolt itself, through the boltpeer helper: files bbolt
// writes read here, files written here pass bbolt's check and dump the same,
// and the two take each other's file locks.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "store/page_internal.h"
#include "store/store.h"
#include "store_test_util.h"

namespace nevrik::store {
namespace {

using testing::Dump;
using testing::MustOpen;
using testing::ReadAll;
using testing::RunPeer;
using testing::TempDir;

Options ReadOnly() {
  Options o;
  o.read_only = true;
  return o;
}

std::string PeerDump(const std::string& path) {
  auto r = RunPeer({"dump", path});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

void ExpectPeerCheck(const std::string& path) {
  auto r = RunPeer({"check", path});
  EXPECT_EQ(r.status, 0) << "bbolt's check: " << r.output;
}

uint16_t FreelistCount(const std::string& path) {
  std::string f = ReadAll(path);
  auto* d = reinterpret_cast<const uint8_t*>(f.data());
  Meta m0, m1;
  bool ok0 = DecodeMeta(d, f.size(), &m0);
  bool ok1 = ok0 && DecodeMeta(d + m0.page_size, f.size() - m0.page_size, &m1);
  const Meta& m = ok1 && m1.txid > m0.txid ? m1 : m0;
  return ReadHeader(d + m.freelist * m.page_size).count;
}

// Levels from a top-level bucket's root to its leftmost leaf (1: a leaf root).
int Depth(const std::string& path, std::string_view bucket) {
  std::string f = ReadAll(path);
  auto* d = reinterpret_cast<const uint8_t*>(f.data());
  Meta m0, m1;
  bool ok0 = DecodeMeta(d, f.size(), &m0);
  bool ok1 = ok0 && DecodeMeta(d + m0.page_size, f.size() - m0.page_size, &m1);
  const Meta& m = ok1 && m1.txid > m0.txid ? m1 : m0;
  auto page = [&](Pgid id) {
    NodePage p;
    OpenNodePage(d + id * m.page_size, f.size() - id * m.page_size, &p);
    return p;
  };
  NodePage root = page(m.root);
  for (size_t i = 0; i < root.count; i++) {
    Element e;
    ReadElement(root, i, &e);
    if (e.key != bucket) continue;
    BucketValue bv;
    DecodeBucketValue(e.value, &bv);
    if (bv.root == 0) return 1;
    int depth = 1;
    for (NodePage p = page(bv.root); !p.leaf; depth++) {
      ReadElement(p, 0, &e);
      p = page(e.child);
    }
    return depth;
  }
  return 0;
}

class InteropTest : public ::testing::TestWithParam<const char*> {};

// Each bbolt fixture reads here as bbolt dumps it; a transaction here then
// leaves a file that bbolt checks clean and dumps as this store does.
TEST_P(InteropTest, BboltFileReadsAndTakesWrites) {
  SKIP_WITHOUT_PEER();
  TempDir dir;
  std::string path = dir.File("bolt.db");
  auto made = RunPeer({"fixture", GetParam(), path});
  ASSERT_EQ(made.status, 0) << made.output;
  const bool long_freelist = std::string(GetParam()) == "freelist";
  if (long_freelist) {
    EXPECT_EQ(FreelistCount(path), kLongCount);
  }
  if (std::string(GetParam()) == "deep") {
    EXPECT_GE(Depth(path, "many"), 4);
  }
  std::string expected = PeerDump(path);
  {
    auto s = MustOpen(path, ReadOnly());
    ASSERT_TRUE(s);
    EXPECT_EQ(*Dump(*s), expected);
    Error c = testing::CheckStore(*s);
    EXPECT_TRUE(c.ok()) << c.message();
  }
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Update([](Tx& tx) -> Error {
                   auto b = tx.CreateBucketIfNotExists("added");
                   if (!b.ok()) return b.error();
                   NEVRIK_TRY((*b)->Put("k", std::string(5000, 'w')));
                   return (*b)->SetSequence(9);
                 }).ok());
    expected = *Dump(*s);
  }
  ExpectPeerCheck(path);
  EXPECT_EQ(PeerDump(path), expected);
  if (long_freelist) {
    EXPECT_EQ(FreelistCount(path), kLongCount);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InteropTest, ::testing::Values("inline", "large", "deep", "freelist", "nofreelist"));

// Random work here, over several commits and reopenings, with small and
// page-sized values, thousands of keys, deletions that merge pages, dropped
// buckets and sequences: bbolt checks each state clean and dumps it alike.
class WrittenHere : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WrittenHere, PassesBboltsCheck) {
  SKIP_WITHOUT_PEER();
  TempDir dir;
  std::string path = dir.File("state");
  std::mt19937_64 rng(11);
  Options o;
  o.page_size = GetParam();
  for (int round = 0; round < 8; round++) {
    auto s = MustOpen(path, o);
    ASSERT_TRUE(s);
    for (int t = 0; t < 3; t++) {
      Error e = s->Update([&](Tx& tx) -> Error {
        const int ops = round == 1 ? 6000 : 400;
        for (int i = 0; i < ops; i++) {
          std::string bucket = "bucket-" + std::to_string(rng() % 5);
          std::string key = "key-" + std::to_string(rng() % 4000);
          const auto op = rng() % 20;
          if (op == 0 && round % 3 == 2) {
            if (tx.GetBucket(bucket)) NEVRIK_TRY(tx.DeleteBucket(bucket));
          } else if (op < 6) {
            if (Bucket* b = tx.GetBucket(bucket)) NEVRIK_TRY(b->Delete(key));
          } else {
            auto b = tx.CreateBucketIfNotExists(bucket);
            if (!b.ok()) return b.error();
            if (op == 6) (void)(*b)->NextSequence();
            const size_t len = op == 7 ? 2000 + rng() % 9000 : rng() % 64;
            NEVRIK_TRY((*b)->Put(key, std::string(len, static_cast<char>('a' + rng() % 26))));
          }
        }
        // A bucket small enough to stay inline.
        auto small = tx.CreateBucketIfNotExists("small");
        if (!small.ok()) return small.error();
        return (*small)->Put("r" + std::to_string(round), "x");
      });
      ASSERT_TRUE(e.ok()) << e.message();
    }
    std::string ours = *Dump(*s);
    s.reset();
    ExpectPeerCheck(path);
    ASSERT_EQ(PeerDump(path), ours) << "round " << round;
    if (round == 1 && GetParam() == 1024) {
      EXPECT_GE(Depth(path, "bucket-0"), 3);
    }
  }
}

// The system's page size, and a small one that makes trees several branches deep.
INSTANTIATE_TEST_SUITE_P(PageSizes, WrittenHere, ::testing::Values(0u, 1024u));

// A file that bbolt wrote from a script of random operations reads here as
// the same operations give here.
TEST(Interop, SameOperationsSameContents) {
  SKIP_WITHOUT_PEER();
  TempDir dir;
  std::mt19937_64 rng(5);
  std::string script;
  auto hex = [](std::string_view s) { return HexEncode(AsBytes(s)); };
  std::string ours_path = dir.File("ours"), bolt_path = dir.File("bolt");
  auto s = MustOpen(ours_path);
  for (int t = 0; t < 20; t++) {
    Error e = s->Update([&](Tx& tx) -> Error {
      for (int i = 0; i < 300; i++) {
        std::string b = "b" + std::to_string(rng() % 3), k = "k" + std::to_string(rng() % 700);
        const auto op = rng() % 10;
        if (op < 3) {
          script += "del " + hex(b) + " " + hex(k) + "\n";
          if (Bucket* bk = tx.GetBucket(b)) NEVRIK_TRY(bk->Delete(k));
        } else if (op == 3 && rng() % 20 == 0) {
          script += "drop " + hex(b) + "\n";
          if (tx.GetBucket(b)) NEVRIK_TRY(tx.DeleteBucket(b));
        } else if (op == 4) {
          const uint64_t n = rng() % 1000;
          script += "seq " + hex(b) + " " + std::to_string(n) + "\n";
          NEVRIK_TRY((*tx.CreateBucketIfNotExists(b))->SetSequence(n));
        } else {
          std::string v(rng() % 300, static_cast<char>('A' + rng() % 26));
          script += "put " + hex(b) + " " + hex(k) + " " + hex(v) + "\n";
          NEVRIK_TRY((*tx.CreateBucketIfNotExists(b))->Put(k, v));
        }
      }
      return {};
    });
    ASSERT_TRUE(e.ok()) << e.message();
    script += "commit\n";
  }
  auto r = RunPeer({"apply", bolt_path}, script);
  ASSERT_EQ(r.status, 0) << r.output;
  auto b = MustOpen(bolt_path, ReadOnly());
  EXPECT_EQ(*Dump(*b), *Dump(*s));
  EXPECT_EQ(PeerDump(bolt_path), *Dump(*s));
}

void CorruptMeta(const std::string& path, uint64_t offset) {
  std::string f = ReadAll(path);
  f[offset + kPageHeaderSize + 20] ^= 0x5a;  // the root page id: the checksum no longer matches
  testing::WriteAll(path, f);
}

// With one meta page bad the store opens from the other, also when the bad
// one is meta 0 of a file whose page size is not the system's.
TEST(Interop, EitherMetaPageMayBeLost) {
  SKIP_WITHOUT_PEER();
  TempDir dir;
  std::string path = dir.File("bolt.db");
  ASSERT_EQ(RunPeer({"fixture", "deep", path}).status, 0);  // page size 1024; txid 6 in meta 0
  std::string d6 = PeerDump(path);
  ASSERT_EQ(RunPeer({"apply", path}, "seq 7a7a 5\n").status, 0);  // txid 7 in meta 1
  std::string d7 = PeerDump(path);
  ASSERT_NE(d6, d7);

  std::string lost1 = dir.File("lost1.db");
  std::filesystem::copy_file(path, lost1);
  CorruptMeta(lost1, 1024);
  EXPECT_EQ(*Dump(*MustOpen(lost1, ReadOnly())), d6);

  ASSERT_EQ(RunPeer({"apply", path}, "seq 7a7a 6\n").status, 0);  // txid 8 in meta 0
  CorruptMeta(path, 0);
  EXPECT_EQ(*Dump(*MustOpen(path, ReadOnly())), d7);
  // A commit here writes meta 0 afresh; bbolt reads the mended file.
  auto s = MustOpen(path);
  ASSERT_TRUE(s->Update([](Tx& tx) { return tx.GetBucket("zz")->SetSequence(1); }).ok());
  std::string ours = *Dump(*s);
  s.reset();
  ExpectPeerCheck(path);
  EXPECT_EQ(PeerDump(path), ours);
}

// The peer holding the file's lock ("rw" or "ro") from its "ready" line
// until its standard input ends.
class Holder {
 public:
  Holder(const char* mode, const std::string& path) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    nevrik::testing::SpawnOptions o;
    o.in = nevrik::testing::Stdio::Fd(in[0]);
    o.ready = true;
    o.out = nevrik::testing::Stdio::Ready();
    child_ = nevrik::testing::ChildProcess::Start({testing::kPeer, "hold", mode, path}, o);
    ::close(in[0]);
    input_ = in[1];
    ready_ = child_.started() && child_.ReadLine("the bbolt peer to hold the file") == "ready";
  }
  ~Holder() {
    if (input_ >= 0) ::close(input_);
    if (child_.started()) child_.Wait("the bbolt peer to let go of the file");
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool ready() const { return ready_; }

 private:
  nevrik::testing::ChildProcess child_;
  int input_ = -1;
  bool ready_ = false;
};

TEST(Interop, LockAgainstBbolt) {
  SKIP_WITHOUT_PEER();
  TempDir dir;
  std::string path = dir.File("state");
  MustOpen(path).reset();
  using Clock = std::chrono::steady_clock;
  {
    Holder writer("rw", path);
    ASSERT_TRUE(writer.ready());
    Options o = ReadOnly();
    o.timeout = std::chrono::milliseconds(300);
    auto start = Clock::now();
    auto s = Store::Open(Context::Background(), path, 0600, o);
    auto waited = Clock::now() - start;
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(Is(s.error(), ErrTimeout)) << s.error().message();
    EXPECT_GE(waited, std::chrono::milliseconds(240));
    EXPECT_LT(waited, std::chrono::seconds(5));  // loose: a busy machine is slow

    // A waiting open without a time-out ends with its context.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(120));
    o.timeout = {};
    auto c = Store::Open(ctx, path, 0600, o);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error().message();
    EXPECT_FALSE(Is(c.error(), ErrTimeout));
  }
  {
    Holder reader("ro", path);
    ASSERT_TRUE(reader.ready());
    Options o = ReadOnly();
    o.timeout = std::chrono::milliseconds(300);
    auto s = Store::Open(Context::Background(), path, 0600, o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto again = Store::Open(Context::Background(), path, 0600, o);
    EXPECT_TRUE(again.ok());
    Options rw;
    rw.timeout = std::chrono::milliseconds(200);
    auto w = Store::Open(Context::Background(), path, 0600, rw);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(Is(w.error(), ErrTimeout));
  }
  // Everything let go: a writer gets in at once.
  EXPECT_TRUE(MustOpen(path));
}

}  // namespace
}  // namespace nevrik::store
