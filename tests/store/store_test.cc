/*
 * Drives the store through its public calls and checks the outcome by what transactions return, by
 * a text dump of the contents and by the raw bytes of the file. The usual path is to open a store
 * in a temporary directory, write in Update, look in View, and close and reopen it where the test
 * is about what reached the disk. Transaction bodies are lambdas that return Error, so they use
 * EXPECT and not ASSERT, which would return nothing. Two tests near the end run readers on other
 * threads beside a writer.
 */
#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "store/page_internal.h"
#include "store_test_util.h"

namespace nevrik::store {
namespace {

using testing::Dump;
using testing::Model;
using testing::MustOpen;
using testing::ReadAll;
using testing::TempDir;

// Pages 0 and 1 are metas, 2 an empty freelist and 3 an empty leaf as root, so the high-water
// mark, the first page id not in use, is 4. The transaction ids are 0 and 1, which makes meta 1
// the current one in a new file.
TEST(StoreTest, NewFileHasTheFourInitialPages) {
  TempDir dir;
  std::string path = dir.File("state");
  Options o;
  o.page_size = 4096;
  MustOpen(path, o).reset();
  std::string f = ReadAll(path);
  ASSERT_EQ(f.size(), 4u * 4096);
  auto at = [&](size_t off) { return reinterpret_cast<const uint8_t*>(f.data()) + off; };
  for (Pgid i = 0; i < 2; i++) {
    Meta m;
    ASSERT_TRUE(DecodeMeta(at(i * 4096), 4096, &m));
    EXPECT_EQ(ReadHeader(at(i * 4096)).id, i);
    EXPECT_EQ(ReadHeader(at(i * 4096)).flags, kMetaPage);
    EXPECT_EQ(m.page_size, 4096u);
    EXPECT_EQ(m.txid, i);
    EXPECT_EQ(m.root, 3u);
    EXPECT_EQ(m.sequence, 0u);
    EXPECT_EQ(m.freelist, 2u);
    EXPECT_EQ(m.high_water, 4u);
  }
  PageHeader fl = ReadHeader(at(2 * 4096)), leaf = ReadHeader(at(3 * 4096));
  EXPECT_EQ(fl.id, 2u);
  EXPECT_EQ(fl.flags, kFreelistPage);
  EXPECT_EQ(fl.count, 0);
  EXPECT_EQ(leaf.id, 3u);
  EXPECT_EQ(leaf.flags, kLeafPage);
  EXPECT_EQ(leaf.count, 0);
}

// A sentinel that the store can't know, so finding it in the result shows that the opener's error
// was handed on.
inline constexpr Sentinel ErrNoFile{"no state file"};

TEST(StoreTest, OpenerFailureComesBackUnchanged) {
  TempDir dir;
  int asked = 0;
  Options o;
  o.open_file = [&](const std::string&, int flags, mode_t) -> Result<int> {
    asked = flags;
    return Error(ErrNoFile);
  };
  auto s = Store::Open(Context::Background(), dir.File("state"), 0600, o);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrNoFile));
  EXPECT_TRUE(asked & O_CLOEXEC);
  EXPECT_TRUE(asked & O_CREAT);
}

// The errno of a failed open reaches the caller, so that a missing file
// tells apart from a refused one; the text stays the system's words.
TEST(StoreTest, OpenFailureKeepsItsErrno) {
  TempDir dir;
  std::string path = dir.File("missing/state");
  auto s = Store::Open(Context::Background(), path, 0600, Options{});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsErrno(s.error(), ENOENT));
  ASSERT_NE(As<SystemError>(s.error()), nullptr);
  EXPECT_EQ(As<SystemError>(s.error())->path, path);
  EXPECT_EQ(s.error().message(), "opening " + path + ": No such file or directory");
}

// A read-only store can't write the initial pages, so an empty file gives it nothing to open from.
TEST(StoreTest, EmptyFileReadOnlyIsRefused) {
  TempDir dir;
  testing::WriteAll(dir.File("state"), "");
  Options o;
  o.read_only = true;
  auto s = Store::Open(Context::Background(), dir.File("state"), 0600, o);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrInvalid));
}

TEST(StoreTest, KeysValuesAndTheirErrors) {
  TempDir dir;
  auto s = MustOpen(dir.File("state"));
  ASSERT_TRUE(s);
  // The refused calls hand their errors to the body without spoiling the transaction: the body
  // returns success and the good puts are committed.
  ASSERT_TRUE(s->Update([](Tx& tx) -> Error {
                 EXPECT_TRUE(tx.writable());
                 auto b = tx.CreateBucket("box");
                 if (!b.ok()) return b.error();
                 NEVRIK_TRY((*b)->Put("k", "v"));
                 NEVRIK_TRY((*b)->Put("empty", ""));
                 NEVRIK_TRY((*b)->Put("k", "v2"));
                 EXPECT_TRUE(Is((*b)->Put("", "x"), ErrKeyRequired));
                 EXPECT_TRUE(Is((*b)->Put(std::string(kMaxKeySize + 1, 'k'), "x"), ErrKeyTooLarge));
                 EXPECT_TRUE(Is(tx.CreateBucket("box").error(), ErrBucketExists));
                 EXPECT_TRUE(Is(tx.CreateBucket("").error(), ErrBucketNameRequired));
                 // Within a transaction the same bucket comes back as the same pointer.
                 EXPECT_EQ(*tx.CreateBucketIfNotExists("box"), *b);
                 EXPECT_TRUE(Is(tx.DeleteBucket("none"), ErrBucketNotFound));
                 NEVRIK_TRY((*b)->Delete("missing"));
                 return {};
               }).ok());
  ASSERT_TRUE(s->View([](Tx& tx) -> Error {
                 EXPECT_FALSE(tx.writable());
                 EXPECT_EQ(tx.GetBucket("none"), nullptr);
                 Bucket* b = tx.GetBucket("box");
                 EXPECT_NE(b, nullptr);
                 // EXPECT_NE does not leave the body, so a null pointer is caught by hand before
                 // it is used.
                 if (!b) return {};
                 EXPECT_EQ(b->Get("k"), "v2");
                 auto empty = b->Get("empty");
                 EXPECT_TRUE(empty.has_value());
                 EXPECT_EQ(empty->size(), 0u);
                 EXPECT_FALSE(b->Get("missing").has_value());
                 EXPECT_TRUE(Is(b->Put("a", "b"), ErrTxNotWritable));
                 EXPECT_TRUE(Is(tx.CreateBucket("x").error(), ErrTxNotWritable));
                 return {};
               }).ok());
  s.reset();
  Options ro;
  ro.read_only = true;
  auto r = MustOpen(dir.File("state"), ro);
  EXPECT_TRUE(Is(r->Update([](Tx&) { return Error(); }), ErrReadOnly));
  // Names, keys and values are in hex: 626f78 is "box" with sequence 0, 656d707479 is "empty", and
  // 6b is "k" holding 7632, "v2". The empty value leaves a space at the end of its line. Keys come
  // in byte order.
  EXPECT_EQ(*Dump(*r), "B 626f78 0\nK 656d707479 \nK 6b 7632\n");
}

TEST(StoreTest, SequencesCountFromOneAndPersist) {
  TempDir dir;
  auto s = MustOpen(dir.File("state"));
  ASSERT_TRUE(s->Update([](Tx& tx) -> Error {
                 auto b = tx.CreateBucket("owed");
                 EXPECT_EQ(*(*b)->NextSequence(), 1u);
                 EXPECT_EQ(*(*b)->NextSequence(), 2u);
                 auto c = tx.CreateBucket("max");
                 // At the largest value NextSequence fails instead of wrapping to 0, and the
                 // second opening shows that the stored number stayed as it was.
                 NEVRIK_TRY((*c)->SetSequence(UINT64_MAX));
                 EXPECT_TRUE(Is((*c)->NextSequence().error(), ErrSequenceOverflow));
                 return {};
               }).ok());
  // The assignment below opens the new store before it destroys the old one, so the old one is
  // closed by hand; otherwise both would be open on the file at once.
  s.reset();
  s = MustOpen(dir.File("state"));
  ASSERT_TRUE(s->Update([](Tx& tx) -> Error {
                 EXPECT_EQ(tx.GetBucket("max")->Sequence(), UINT64_MAX);
                 EXPECT_EQ(*tx.GetBucket("owed")->NextSequence(), 3u);
                 return {};
               }).ok());
  EXPECT_EQ(*Dump(*s), "B 6d6178 18446744073709551615\nB 6f776564 3\n");
}

inline constexpr Sentinel ErrBodyFailed{"body failed"};

TEST(StoreTest, FailedUpdateLeavesTheFileAsItWas) {
  TempDir dir;
  std::string path = dir.File("state");
  auto s = MustOpen(path);
  ASSERT_TRUE(s->Update([](Tx& tx) -> Error {
                 auto b = tx.CreateBucket("keep");
                 for (int i = 0; i < 300; i++) NEVRIK_TRY((*b)->Put("k" + std::to_string(i), std::string(50, 'x')));
                 return {};
               }).ok());
  std::string before = ReadAll(path);
  std::string dump = *Dump(*s);
  // The body does real work before it fails: it deletes 150 of the 300 keys, adds a 20,000-byte
  // value and drops the bucket. An error from one of these steps would come back in place of
  // ErrBodyFailed and fail the check below.
  Error e = s->Update([](Tx& tx) -> Error {
    auto b = tx.GetBucket("keep");
    for (int i = 0; i < 300; i += 2) NEVRIK_TRY(b->Delete("k" + std::to_string(i)));
    NEVRIK_TRY(b->Put("new", std::string(20000, 'y')));
    NEVRIK_TRY(tx.DeleteBucket("keep"));
    NEVRIK_TRY(tx.CreateBucket("other").error().ok() ? Error() : Error(ErrBodyFailed));
    return Error(ErrBodyFailed);
  });
  EXPECT_TRUE(Is(e, ErrBodyFailed));
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(*Dump(*s), dump);
  // An update that only reads writes nothing either.
  ASSERT_TRUE(s->Update([](Tx& tx) { return tx.GetBucket("keep")->Get("k1") ? Error() : Error(ErrBodyFailed); }).ok());
  EXPECT_EQ(ReadAll(path), before);
  // The store goes on, and the rolled-back transaction's pages are not lost.
  ASSERT_TRUE(s->Update([](Tx& tx) { return tx.GetBucket("keep")->Put("after", "1"); }).ok());
  EXPECT_TRUE(testing::CheckStore(*s).ok());
}

// A put of the value a key already holds changes nothing: an update of
// only such puts leaves the file as it was, byte for byte, and its
// transaction id where it was; one changed value among them is written.
TEST(StoreTest, IdenticalPutsWriteNothing) {
  TempDir dir;
  std::string path = dir.File("state");
  auto s = MustOpen(path);
  // Returns an update body that writes the same data but for the last value of "k7". The lambda
  // keeps changed as a view, so its string must live until Update returns; the temporaries in the
  // calls below do, as they last to the end of the full expression.
  auto fill = [](std::string_view changed) {
    return [changed](Tx& tx) -> Error {
      Result<Bucket*> b = tx.CreateBucketIfNotExists("keep");
      if (!b.ok()) return b.error();
      // Enough keys for several leaf pages under a branch, and a nested
      // bucket kept inline in its parent.
      for (int i = 0; i < 300; i++) NEVRIK_TRY((*b)->Put("k" + std::to_string(i), std::string(50, 'x')));
      NEVRIK_TRY((*b)->Put("k7", changed));
      Result<Bucket*> small = tx.CreateBucketIfNotExists("small");
      if (!small.ok()) return small.error();
      return (*small)->Put("one", "1");
    };
  };
  ASSERT_TRUE(s->Update(fill(std::string(50, 'x'))).ok());
  const std::string before = ReadAll(path);
  uint64_t txid = 0;
  // A read transaction carries the id of the last commit, so this tells whether an update made
  // one.
  auto id = [&] {
    EXPECT_TRUE(s->View([&](Tx& tx) {
                   txid = tx.id();
                   return Error();
                 }).ok());
    return txid;
  };
  const uint64_t first = id();
  ASSERT_TRUE(s->Update(fill(std::string(50, 'x'))).ok());
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(id(), first);

  ASSERT_TRUE(s->Update(fill("changed")).ok());
  EXPECT_NE(ReadAll(path), before);
  // One more than first, not two: the update that changed nothing used up no id.
  EXPECT_EQ(id(), first + 1);
  ASSERT_TRUE(s->View([](Tx& tx) {
                 return tx.GetBucket("keep")->Get("k7") == std::optional<std::string_view>("changed")
                            ? Error()
                            : Error(ErrBodyFailed);
               }).ok());
  EXPECT_TRUE(testing::CheckStore(*s).ok());
}

TEST(StoreTest, CursorWalksBothWaysAcrossPages) {
  TempDir dir;
  Options o;
  o.page_size = 1024;
  auto s = MustOpen(dir.File("state"), o);
  // Padding to five digits makes byte order the same as number order; without it key-10 would sort
  // before key-2.
  auto key = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key-%05d", i);
    return std::string(buf);
  };
  ASSERT_TRUE(s->Update([&](Tx& tx) -> Error {
                 auto b = tx.CreateBucket("b");
                 // Even numbers alone, so that a Seek to an odd one lands between two keys. The
                 // 1000 entries hold 49,000 bytes, which spreads them over dozens of 1024-byte
                 // pages.
                 for (int i = 0; i < 2000; i += 2) NEVRIK_TRY((*b)->Put(key(i), std::string(40, 'v')));
                 return {};
               }).ok());
  ASSERT_TRUE(s->View([&](Tx& tx) -> Error {
                 Cursor c = tx.GetBucket("b")->NewCursor();
                 int n = 0;
                 // n goes up with each entry and ends at 1000; the walk back lowers it before use
                 // and so starts at key(1998).
                 for (auto e = c.First(); e; e = c.Next()) EXPECT_EQ(e->key, key(2 * n++));
                 EXPECT_EQ(n, 1000);
                 for (auto e = c.Last(); e; e = c.Prev()) EXPECT_EQ(e->key, key(2 * --n));
                 EXPECT_EQ(n, 0);
                 // Seek goes to the first key at or after the one asked for: 1001 gives 1002,
                 // while 1999 lies past the last key, 1998, and gives nothing. Next and Prev go on
                 // from where Seek landed.
                 EXPECT_EQ(c.Seek(key(1001))->key, key(1002));
                 EXPECT_EQ(c.Next()->key, key(1004));
                 EXPECT_EQ(c.Prev()->key, key(1002));
                 EXPECT_EQ(c.Prev()->key, key(1000));
                 EXPECT_EQ(c.Seek(key(0))->key, key(0));
                 EXPECT_FALSE(c.Prev().has_value());
                 EXPECT_FALSE(c.Seek(key(1999)).has_value());
                 EXPECT_EQ(c.Seek("")->key, key(0));
                 return tx.Check();
               }).ok());
}

// Random transactions against a model, with values from empty to several
// pages, buckets made and dropped, rollbacks and reopenings; after each
// commit the store holds the model and passes its own check.
TEST(StoreTest, RandomTransactionsMatchAModel) {
  TempDir dir;
  std::string path = dir.File("state");
  Options o;
  o.page_size = 1024;
  auto s = MustOpen(path, o);
  Model model;
  // A fixed seed repeats the same run, so a failing round can be reproduced.
  std::mt19937_64 rng(7);
  const int rounds = std::getenv("NEVRIK_TEST_LONG") ? 600 : 120;
  for (int round = 0; round < rounds; round++) {
    // The body changes this copy alongside the store. It replaces the model after a commit; after
    // a rollback it is dropped, and the store must still match the old model.
    Model next = model;
    const bool fail = rng() % 10 == 0;
    Error e = s->Update([&](Tx& tx) -> Error {
      // Rounds 0, 17, 34 and so on have up to 2999 operations, enough to reshape the trees; the
      // others have at most 59, and none at all is possible.
      const int ops = static_cast<int>(rng() % (round % 17 == 0 ? 3000 : 60));
      for (int i = 0; i < ops; i++) {
        std::string bucket = "b" + std::to_string(rng() % 4);
        std::string key = "k" + std::to_string(rng() % 1500);
        switch (rng() % 12) {
          case 0:
            // erase tells whether the model had the bucket. Without that test, dropping an absent
            // one would end the body with ErrBucketNotFound.
            if (next.buckets.erase(bucket)) NEVRIK_TRY(tx.DeleteBucket(bucket));
            break;
          case 1: {
            auto b = tx.CreateBucketIfNotExists(bucket);
            if (!b.ok()) return b.error();
            // The model takes over the number the store gave, so this checks that it is kept, not
            // that it counts by one.
            next.buckets[bucket].sequence = *(*b)->NextSequence();
            break;
          }
          case 2:
          case 3:
          case 4: {
            Bucket* b = tx.GetBucket(bucket);
            if (!b) break;
            NEVRIK_TRY(b->Delete(key));
            next.buckets[bucket].values.erase(key);
            break;
          }
          default: {
            auto b = tx.CreateBucketIfNotExists(bucket);
            if (!b.ok()) return b.error();
            // About one value in twenty may reach 4999 bytes, nearly five pages' worth; the rest
            // stay under 100. Length 0 can come up in both.
            size_t len = rng() % 20 == 0 ? rng() % 5000 : rng() % 100;
            std::string v(len, static_cast<char>('a' + rng() % 26));
            NEVRIK_TRY((*b)->Put(key, v));
            next.buckets[bucket].values[key] = v;
          }
        }
      }
      return fail ? Error(ErrBodyFailed) : Error();
    });
    ASSERT_EQ(e.ok(), !fail) << e.message();
    if (!fail) model = next;
    if (rng() % 8 == 0) {
      s.reset();
      s = MustOpen(path, o);
    }
    ASSERT_EQ(*Dump(*s), Dump(model)) << "round " << round;
    Error c = testing::CheckStore(*s);
    ASSERT_TRUE(c.ok()) << "round " << round << ": " << c.message();
  }
}

TEST(StoreTest, FreedPagesAreReusedAcrossOpenings) {
  TempDir dir;
  std::string path = dir.File("state");
  for (int i = 0; i < 40; i++) {
    auto s = MustOpen(path);
    ASSERT_TRUE(s->Update([&](Tx& tx) -> Error {
                   auto b = tx.CreateBucketIfNotExists("box");
                   // The letter changes with i, so that each put differs from the value already
                   // stored; identical puts would write nothing and show nothing about reuse.
                   for (int k = 0; k < 50; k++) NEVRIK_TRY((*b)->Put("k" + std::to_string(k), std::string(100, char('a' + i % 26))));
                   return {};
                 }).ok());
  }
  size_t size = ReadAll(path).size();
  // Each transaction writes a few pages; the file stays a few transactions' worth.
  EXPECT_LT(size, 40u * 4096);
}

// A reader keeps its snapshot while a writer commits beside it: the pages
// it reads are not reused until it ends.
TEST(StoreTest, ReadersKeepTheirSnapshotWhileWritersCommit) {
  TempDir dir;
  Options o;
  o.page_size = 1024;
  o.sync = false;
  auto s = MustOpen(dir.File("state"), o);
  auto fill = [&](char c) {
    return s->Update([c](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b.ok()) return b.error();
      for (int i = 0; i < 200; i++) NEVRIK_TRY((*b)->Put("k" + std::to_string(i), std::string(60, c)));
      return {};
    });
  };
  ASSERT_TRUE(fill('a').ok());
  std::string before = *Dump(*s);
  std::mutex mu;
  std::condition_variable cv;
  // 0 until the reader has walked once, 1 until the writer has made its commits, then 2. mu guards
  // it.
  int stage = 0;
  std::string seen_first, seen_last;
  std::thread reader([&] {
    Error e = s->View([&](Tx& tx) -> Error {
      auto walk = [&] {
        std::string out;
        (void)tx.GetBucket("b")->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
          out += std::string(k) + "=" + std::string(*v) + ";";
          return Error();
        });
        return out;
      };
      seen_first = walk();
      {
        std::unique_lock lock(mu);
        stage = 1;
        cv.notify_all();
        // The wait lets go of mu so that the writer can set the stage, and it is bounded so that a
        // stuck writer fails the test instead of hanging it. The read transaction stays open
        // meanwhile, which is what holds its pages.
        EXPECT_TRUE(cv.wait_for(lock, nevrik::testing::Bound(), [&] { return stage == 2; })) << "the writer's commit";
      }
      seen_last = walk();
      return tx.Check();
    });
    EXPECT_TRUE(e.ok()) << e.message();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, nevrik::testing::Bound(), [&] { return stage == 1; }))
        << "the reader did not reach its first walk";
  }
  // Twenty commits, 'b' to 'u', each replacing all 200 values: pages given up by one would be
  // there for the next to take if the open reader did not hold them back.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(fill(static_cast<char>('b' + i)).ok());
  {
    std::lock_guard lock(mu);
    stage = 2;
    cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(seen_first, seen_last);
  EXPECT_NE(*Dump(*s), before);
  EXPECT_TRUE(testing::CheckStore(*s).ok());
}

// Readers on other threads while a writer grows the file past its
// mapping, again and again: each reader sees a whole, consistent state.
TEST(StoreTest, ReadersBesideAGrowingFile) {
  TempDir dir;
  Options o;
  o.sync = false;
  auto s = MustOpen(dir.File("state"), o);
  std::atomic<bool> done{false};
  std::atomic<int> views{0};
  auto reader = [&] {
    while (!done) {
      Error e = s->View([](Tx& tx) -> Error {
        Bucket* b = tx.GetBucket("grow");
        if (b) {
          // Every value of a state has the same length: the writer's round.
          size_t len = 0;
          // A len of 0 means not yet set, which works because the shortest value written has 3000
          // bytes.
          NEVRIK_TRY(b->ForEach([&](std::string_view, std::optional<std::string_view> v) {
            if (len == 0) len = v->size();
            return v->size() == len ? Error() : Error::New("a torn state");
          }));
        }
        return tx.Check();
      });
      EXPECT_TRUE(e.ok()) << e.message();
      views++;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int round = 1; round <= 12; round++) {
    ASSERT_TRUE(s->Update([&](Tx& tx) -> Error {
                   auto b = tx.CreateBucketIfNotExists("grow");
                   if (!b.ok()) return b.error();
                   for (int i = 0; i < 40; i++) {
                     // Round 1 writes 40 values of 3000 bytes and round 12 writes 40 of 36,000,
                     // which is 1,440,000 bytes in one commit, so the file has to grow while the
                     // readers run.
                     NEVRIK_TRY((*b)->Put("k" + std::to_string(i), std::string(size_t(round) * 3000, 'g')));
                   }
                   return {};
                 }).ok());
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_GT(views.load(), 0);
  EXPECT_GT(testing::ReadAll(dir.File("state")).size(), size_t{4} << 20);
}

TEST(StoreTest, ValuesStayValidThroughTheTransaction) {
  TempDir dir;
  auto s = MustOpen(dir.File("state"));
  // A commit of its own, so that the next transaction finds "first" as stored data and not as its
  // own write.
  ASSERT_TRUE(s->Update([](Tx& tx) { return (*tx.CreateBucket("b"))->Put("a", "first"); }).ok());
  ASSERT_TRUE(s->Update([](Tx& tx) -> Error {
                 Bucket* b = tx.GetBucket("b");
                 // A view, not a copy: replacing the key and adding 500 more, with 32,000 bytes of
                 // values, must not move or overwrite what it points to.
                 std::string_view old = *b->Get("a");
                 NEVRIK_TRY(b->Put("a", "second"));
                 for (int i = 0; i < 500; i++) NEVRIK_TRY(b->Put("k" + std::to_string(i), std::string(64, 'z')));
                 EXPECT_EQ(old, "first");
                 EXPECT_EQ(b->Get("a"), "second");
                 return {};
               }).ok());
}

}  // namespace
}  // namespace nevrik::store
