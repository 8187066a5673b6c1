// The inside of the store: what a transaction, a bucket and a cursor hold,
// and the state the store shares with its transactions.
#ifndef NEVRIK_STORE_TX_INTERNAL_H_
#define NEVRIK_STORE_TX_INTERNAL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "store/file_internal.h"
#include "store/freelist_internal.h"
#include "store/node_internal.h"
#include "store/page_internal.h"
#include "store/store.h"

namespace nevrik::store {

// Deepest path from a bucket's root to a leaf, and of nested buckets, that
// a file may have; deeper is damage (or a cycle).
inline constexpr int kMaxDepth = 64;

struct Store::State {
  Fd fd;
  Options options;
  bool read_only = false;
  uint32_t page_size = 0;
  uint64_t dev = 0, ino = 0;  // the file's, from the fstat under the lock
  int64_t changed_ns = 0;     // its change time then

  std::mutex writer;  // one read-write transaction at a time

  std::mutex mu;  // guards what follows
  bool closed = false;
  Error failed;   // a failed write or flush: the store takes no more transactions
  Meta meta;      // the current meta
  uint64_t file_size = 0;
  std::shared_ptr<const Mapping> map;
  std::multiset<uint64_t> readers;  // the meta transaction id each open reader reads
  Freelist freelist;                // read-write stores only
  uint32_t freelist_overflow = 0;   // of the current freelist page
};

namespace internal {

class TxState;

// Copies of keys and values that a read-write transaction stores.
class Arena {
 public:
  std::string_view Copy(std::string_view s);
  uint8_t* Allocate(size_t n);

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* next_ = nullptr;
  size_t left_ = 0;
};

// A step of a cursor's path: a page as read, or its node once the
// transaction has changed it.
struct Frame {
  NodePage page;
  Node* node = nullptr;
  Pgid id = 0;
  size_t index = 0;
  size_t count() const { return node ? node->inodes.size() : page.count; }
  bool leaf() const { return node ? node->leaf : page.leaf; }
};

class BucketState {
 public:
  BucketState(TxState* tx, std::string name, const BucketValue& value);

  TxState* tx;
  std::string name;
  Pgid root;  // as the file holds it; 0: inline
  Pgid top;   // where a walk starts: root, or a new node above it
  bool can_inline = true;
  uint64_t sequence;
  std::string_view inline_page;
  Node* root_node = nullptr;
  std::unordered_map<Pgid, Node*> nodes;  // changed pages by id, and new nodes
  bool changed = false;                   // the tree or the sequence
  bool deleted = false;
  Bucket facade{this};

  // The page or node of id (the root when id is root); false on damage.
  bool Load(Pgid id, Frame* frame);
  bool ElementAt(const Frame& frame, size_t i, Element* out);
  // The node of the page at id, read into memory; null on damage.
  Node* Materialize(Pgid id);

  // The element stored under key, a nested bucket's value included.
  std::optional<Element> Get(std::string_view key);
  Error Put(std::string_view key, std::string_view value, uint32_t flags);
  Error Delete(std::string_view key, bool bucket);

  // The bucket's new value for its parent, its pages written; at commit.
  Result<std::string_view> Spill();
  // Frees every page of the bucket's tree as the file holds it.
  Error FreeAll();

 private:
  Error SplitPath(std::vector<Frame>& path);
  Error Rebalance(Node* n, int depth);
  struct Piece {
    std::string_view key;
    Pgid id;
  };
  Error SpillNode(Node* n, bool is_root, int depth, std::vector<Piece>* out);
  Node* NewNode(bool leaf);
  Pgid next_temp_ = kFirstTempId;
};

class CursorState {
 public:
  explicit CursorState(BucketState* b) : b_(b) {}
  // Walks to the leaf where key is or would go; false on damage.
  bool Descend(std::string_view key);
  // The entry at the cursor; raw, when given, gets its element as stored.
  std::optional<Entry> Current(Element* raw = nullptr);
  std::optional<Entry> First();
  std::optional<Entry> Last();
  std::optional<Entry> Seek(std::string_view key);
  std::optional<Entry> Next();
  std::optional<Entry> Prev();
  // Makes every node on the path to the leaf, for a change.
  Error MaterializePath();
  std::vector<Frame>& path() { return stack_; }

 private:
  // Descends from id to the first entry (or the last) of its subtree.
  bool PushEdge(Pgid id, bool last);
  bool Child(const Frame& f, Pgid* id);
  BucketState* b_;
  std::vector<Frame> stack_;
};

// The mapping's length for a file of this size: ahead of it, so that a
// growing file is mapped again rarely.
size_t MapLength(uint64_t file_size);

class TxState {
 public:
  // A transaction on the store's current state; err is set when the store
  // is closed or its file cannot be mapped.
  TxState(Store::State* db, bool writable);
  ~TxState();

  Store::State* db;
  bool writable;
  Meta meta;  // the meta it started from; a writer's becomes the new one
  uint64_t base_txid = 0;  // the id of the meta it began from
  bool registered = false;   // counted among the store's readers
  std::shared_ptr<const Mapping> map;
  uint64_t file_size = 0;
  uint32_t page_size = 0;
  Error err;
  std::unique_ptr<BucketState> root;
  std::map<std::string, std::unique_ptr<BucketState>, std::less<>> buckets;
  std::vector<std::unique_ptr<BucketState>> dropped;
  std::deque<Node> node_pool;
  Arena arena;
  std::vector<Run> freed;
  std::vector<std::pair<Pgid, Buffer>> writes;
  std::vector<Run> allocated;
  Tx facade{this};

  // Records damage (the first is kept) and returns it.
  Error Damage(std::string_view words);
  void Note(std::string_view words) { (void)Damage(words); }
  // A leaf or branch page, checked against the file; false on damage.
  bool NodeAt(Pgid id, NodePage* out);
  // The span of the page at id with its overflow; false when outside the file.
  bool Span(Pgid id, const uint8_t** data, size_t* size, uint32_t* overflow);

  BucketState* OpenBucket(std::string_view name, bool* damaged);
  Result<Bucket*> CreateBucket(std::string_view name, bool if_missing);
  Error DeleteBucket(std::string_view name);

  // Pages of n consecutive ids for a node being written.
  Result<Pgid> Allocate(uint64_t n);
  void Free(Pgid id, uint32_t overflow);
  // A page buffer to be written at id.
  uint8_t* PageBuffer(Pgid id, uint64_t pages);

  bool Changed() const;
  Error Commit();
  void Rollback();
  Error CheckAll();

 private:
  Error WriteAndFlush();
};

// Marks in seen every page the transaction's root bucket reaches.
Error MarkReachable(TxState* tx, std::vector<bool>* seen);

}  // namespace internal
}  // namespace nevrik::store

#endif  // NEVRIK_STORE_TX_INTERNAL_H_
