// The state file is outside input: damaged files give errors, never a
// crash or a read outside the file.
#include <functional>

#include <gtest/gtest.h>

#include "store/page_internal.h"
#include "store/store.h"
#include "store_test_util.h"

namespace nevrik::store {
namespace {

using testing::Dump;
using testing::MustOpen;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr uint32_t kP = 1024;

// A file of page size 1024 with a bucket of several levels, an inline
// bucket and a value on overflow pages; its last commit only set a sequence.
struct Fixture {
  std::string file;
  std::string before_last;  // the dump before the last commit
  std::string last;
};

// The 300 entries of "paged" have 8-byte keys and 30-byte values, 11,400 bytes that can't share
// one 1024-byte page, so its root is a branch. The order of steps matters: before_last is taken
// between the two commits, and the store is closed before its file is read.
Fixture MakeFixture(const std::string& path) {
  Options o;
  o.page_size = kP;
  o.sync = false;
  auto s = MustOpen(path, o);
  Fixture f;
  EXPECT_TRUE(s->Update([](Tx& tx) -> Error {
                 auto paged = tx.CreateBucket("paged");
                 for (int i = 0; i < 300; i++) NEVRIK_TRY((*paged)->Put("key-" + std::to_string(1000 + i), std::string(30, 'p')));
                 NEVRIK_TRY((*tx.CreateBucket("inline"))->Put("a", "b"));
                 return (*tx.CreateBucket("big"))->Put("v", std::string(3000, 'B'));
               }).ok());
  f.before_last = *Dump(*s);
  // This commit takes the sequence from 0 to 3, so the dumps before and after it differ and tell
  // which meta page a store was opened from.
  EXPECT_TRUE(s->Update([](Tx& tx) { return tx.GetBucket("inline")->SetSequence(3); }).ok());
  f.last = *Dump(*s);
  s.reset();
  f.file = ReadAll(path);
  return f;
}

uint8_t* At(std::string& f, uint64_t off) { return reinterpret_cast<uint8_t*>(f.data()) + off; }

// The meta with the higher transaction id is the current one; slot receives its page, 0 or 1. Both
// metas must still be intact, as the results of DecodeMeta are not looked at, so the damage is
// written after this call.
Meta Current(std::string& f, Pgid* slot) {
  Meta m0, m1;
  DecodeMeta(At(f, 0), f.size(), &m0);
  DecodeMeta(At(f, kP), f.size() - kP, &m1);
  *slot = m1.txid > m0.txid ? 1 : 0;
  return *slot ? m1 : m0;
}

// The leaf element of the root bucket named name, and its page.
struct Found {
  uint64_t elem_off;
  BucketValue value;
  uint64_t value_off;
};
// Looks through the root page alone, which suits the fixture's three buckets: it expects a leaf
// there and goes down no branch.
Found RootElement(std::string& f, std::string_view name) {
  Pgid slot;
  Meta m = Current(f, &slot);
  NodePage page;
  OpenNodePage(At(f, m.root * kP), kP, &page);
  for (size_t i = 0; i < page.count; i++) {
    Element e;
    ReadElement(page, i, &e);
    if (e.key == name) {
      Found out{m.root * kP + kPageHeaderSize + i * kElementSize, {}, 0};
      DecodeBucketValue(e.value, &out.value);
      // The views in Element point into f itself, so subtracting the start of the file turns the
      // value's address into a file offset.
      out.value_off = static_cast<uint64_t>(AsBytePtr(e.value) - At(f, 0));
      return out;
    }
  }
  ADD_FAILURE() << "no element " << name;
  return {};
}

// Changes a meta by its fields rather than its raw bytes, then encodes it into the same slot.
void Remeta(std::string& f, Pgid slot, const std::function<void(Meta&)>& change) {
  Meta m;
  DecodeMeta(At(f, slot * kP), kP, &m);
  change(m);
  EncodeMeta(m, slot, At(f, slot * kP));
}

// With open_error set, the test stops at the failed open and read_error stays null. Without it
// read_error must be set, since the test dereferences it.
struct Case {
  const char* name;
  std::function<void(std::string&)> damage;
  const Sentinel* open_error;  // the read-only open fails so
  const Sentinel* read_error;  // else reading everything fails so
};

// The damage lands on fields by offset. In a page header the id is at 0, the kind at 8, the count
// at 10 and the overflow at 12; in a leaf element the key's position is at 4 and the value's size
// at 12. An inline bucket's page follows its bucket header within the value. Cases that write at
// value.root need a bucket with a page of its own: for an inline bucket root is 0, and the write
// would hit meta page 0.
const Case kCases[] = {
    {"shorter than a meta page", [](std::string& f) { f.resize(50); }, &ErrInvalid, nullptr},
    {"both meta pages damaged",
     [](std::string& f) {
       *At(f, 30) ^= 1;
       *At(f, kP + 30) ^= 1;
     },
     &ErrInvalid, nullptr},
    // The high-water marks lie past the end: neither meta fits the file.
    {"cut inside the tree",
     [](std::string& f) {
       Pgid slot;
       // A high-water mark of 40, say, leaves 20 pages or 20,480 bytes, so both meta pages survive
       // the cut.
       f.resize(Current(f, &slot).high_water * kP / 2);
     },
     &ErrInvalid, nullptr},
    {"root page holds another id",
     [](std::string& f) {
       Pgid slot;
       Store64(At(f, Current(f, &slot).root * kP), 999);
     },
     nullptr, &ErrCorrupt},
    {"a key runs past its page",
     [](std::string& f) { Store32(At(f, RootElement(f, "big").elem_off + 4), 5000); }, nullptr, &ErrCorrupt},
    {"a value size past the file",
     [](std::string& f) { Store32(At(f, RootElement(f, "big").elem_off + 12), 0xFFFFFFF0); }, nullptr, &ErrCorrupt},
    {"a bucket root past the high-water mark",
     [](std::string& f) { Store64(At(f, RootElement(f, "paged").value_off), 1u << 30); }, nullptr, &ErrCorrupt},
    {"a branch names itself",
     [](std::string& f) {
       Pgid root = RootElement(f, "paged").value.root;
       // Offset 8 in a branch element is the child's page id. With the first child set to the
       // branch's own page, a descent that trusts it would go round for ever.
       Store64(At(f, root * kP + kPageHeaderSize + 8), root);
     },
     nullptr, &ErrCorrupt},
    {"a branch names a meta page",
     [](std::string& f) {
       Pgid root = RootElement(f, "paged").value.root;
       // Page 1 lies below the high-water mark, so a check against that mark alone would let it
       // pass.
       Store64(At(f, root * kP + kPageHeaderSize + 8), 1);
     },
     nullptr, &ErrCorrupt},
    {"an overflow past the end",
     [](std::string& f) { Store32(At(f, RootElement(f, "big").value.root * kP + 12), 0x7FFFFFFF); }, nullptr,
     &ErrCorrupt},
    {"a leaf count past its page",
     [](std::string& f) { Store16(At(f, RootElement(f, "big").value.root * kP + 10), 0xFFFF); }, nullptr,
     &ErrCorrupt},
    {"an inline bucket's count past its value",
     [](std::string& f) { Store16(At(f, RootElement(f, "inline").value_off + kBucketHeaderSize + 10), 500); },
     nullptr, &ErrCorrupt},
    {"a bucket value too short",
     [](std::string& f) { Store32(At(f, RootElement(f, "inline").elem_off + 12), 8); }, nullptr, &ErrCorrupt},
    {"a page of unknown kind",
     [](std::string& f) { Store16(At(f, RootElement(f, "big").value.root * kP + 8), 0x40); }, nullptr,
     &ErrCorrupt},
};

TEST(DamageTest, DamagedFilesGiveErrors) {
  TempDir dir;
  Fixture fx = MakeFixture(dir.File("fixture"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string f = fx.file;
    c.damage(f);
    std::string path = dir.File("damaged");
    WriteAll(path, f);
    Options ro;
    ro.read_only = true;
    auto s = Store::Open(Context::Background(), path, 0600, ro);
    if (c.open_error) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(Is(s.error(), *c.open_error)) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto d = Dump(**s);
    // Damage that a dump reads past must still be found by the full check.
    Error e = d.ok() ? testing::CheckStore(**s) : d.error();
    EXPECT_TRUE(Is(e, *c.read_error)) << e.message();
    s->reset();
    // A write over the damage fails too, and leaves the file as it was.
    Options rw;
    rw.sync = false;
    auto w = Store::Open(Context::Background(), path, 0600, rw);
    if (!w.ok()) continue;
    Error u = (*w)->Update([](Tx& tx) -> Error {
      for (const char* name : {"paged", "big", "inline"}) {
        if (Bucket* b = tx.GetBucket(name)) {
          // In "paged" the put replaces an existing key and the delete finds nothing; in "big" the
          // delete takes away the value on overflow pages. DeleteBucket then covers parts of the
          // tree off these paths.
          NEVRIK_TRY(b->Put("key-1100", "x"));
          NEVRIK_TRY(b->Delete("v"));
        }
      }
      return tx.DeleteBucket("paged");
    });
    EXPECT_FALSE(u.ok());
    EXPECT_EQ(ReadAll(path), f);
  }
}

TEST(DamageTest, BadCurrentMetaFallsBackToTheOther) {
  TempDir dir;
  Fixture fx = MakeFixture(dir.File("fixture"));
  // Page ids stay below the high-water mark, so a root equal to it is the first bad one. A mark of
  // 1 << 20 pages of 1024 bytes would need a file of 1 GiB. Page 1 belongs to a meta, so no
  // freelist can be there.
  const std::vector<std::pair<const char*, std::function<void(Meta&)>>> bad = {
      {"root past the high-water mark", [](Meta& m) { m.root = m.high_water; }},
      {"high-water mark past the file", [](Meta& m) { m.high_water = 1u << 20; }},
      {"page size no power of two", [](Meta& m) { m.page_size = 1000; }},
      {"freelist on a meta page", [](Meta& m) { m.freelist = 1; }},
  };
  for (const auto& [name, change] : bad) {
    SCOPED_TRACE(name);
    std::string f = fx.file;
    Pgid slot;
    Current(f, &slot);
    Remeta(f, slot, change);
    WriteAll(dir.File("damaged"), f);
    Options ro;
    ro.read_only = true;
    auto s = MustOpen(dir.File("damaged"), ro);
    ASSERT_TRUE(s);
    // The other meta belongs to the commit before, so the sequence of "inline" reads 0 again
    // instead of 3.
    EXPECT_EQ(*Dump(*s), fx.before_last);
  }
}

// Every byte of the file flipped in turn: each opening, walk and write
// ends in success or an error.
TEST(DamageTest, FlippedBytesNeverCrash) {
  TempDir dir;
  Fixture fx = MakeFixture(dir.File("fixture"));
  // 13 shares no factor with 1024, so the flips fall on other places from one page to the next:
  // page 0 starts at its byte 0, page 1 at its byte 3 (offset 1027).
  const size_t step = std::getenv("NEVRIK_TEST_LONG") ? 1 : 13;
  for (size_t off = 0; off < fx.file.size(); off += step) {
    std::string f = fx.file;
    f[off] = static_cast<char>(f[off] ^ 0xA5);
    testing::MemFile mem(f);
    Options o;
    o.sync = false;
    o.open_file = mem.Opener();
    auto s = Store::Open(Context::Background(), "damaged", 0600, o);
    if (!s.ok()) continue;
    (void)(*s)->View([](Tx& tx) {
      size_t bytes = 0;
      return tx.ForEach([&](std::string_view, Bucket& b) {
        Cursor c = b.NewCursor();
        for (auto e = c.Last(); e; e = c.Prev()) bytes += e->key.size();
        return b.ForEach([&](std::string_view k, std::optional<std::string_view> v) {
          bytes += k.size() + (v ? v->size() : 0);
          return Error();
        });
      });
    });
    (void)testing::CheckStore(**s);
    (void)(*s)->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("paged");
      if (!b.ok()) return b.error();
      // Takes every third of the first 120 keys, key-1000 to key-1117, and then adds a value
      // longer than a page, so the update both gives up space and asks for it.
      for (int i = 0; i < 40; i++) NEVRIK_TRY((*b)->Delete("key-" + std::to_string(1000 + i * 3)));
      return (*b)->Put("new", std::string(2000, 'n'));
    });
  }
}

}  // namespace
}  // namespace nevrik::store
