#include "client/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/syserror.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/gate.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"

namespace nevrik::client {

std::optional<std::string> Store::get(std::string_view bucket, std::string_view key) const {
  if (tx_ == nullptr) return std::nullopt;
  store::Bucket* b = tx_->GetBucket(bucket);
  if (b == nullptr) return std::nullopt;
  std::optional<std::string_view> v = b->Get(key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

Error Store::put(std::string_view bucket, std::string_view key, std::string_view value) {
  if (tx_ == nullptr) return ErrUnlockedWrite();
  Result<store::Bucket*> b = tx_->CreateBucketIfNotExists(bucket);
  if (!b.ok()) return b.error();
  return (*b)->Put(key, value);
}

Error Store::del(std::string_view bucket, std::string_view key) {
  if (tx_ == nullptr) return ErrUnlockedWrite();
  store::Bucket* b = tx_->GetBucket(bucket);
  if (b == nullptr) return tx_->err();
  return b->Delete(key);
}

Error Store::each(std::string_view bucket,
                  const std::function<Error(std::string_view key, std::optional<std::string_view> value)>& f) const {
  if (tx_ == nullptr) return {};
  store::Bucket* b = tx_->GetBucket(bucket);
  if (b == nullptr) return tx_->err();
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  NEVRIK_TRY(b->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
    pairs.emplace_back(std::string(k), v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    return {};
  }));
  for (const auto& [k, v] : pairs) {
    NEVRIK_TRY(f(k, v ? std::optional<std::string_view>(*v) : std::nullopt));
  }
  return {};
}

Result<uint64_t> Store::next(std::string_view bucket) {
  if (tx_ == nullptr) return ErrUnlockedWrite();
  Result<store::Bucket*> b = tx_->CreateBucketIfNotExists(bucket);
  if (!b.ok()) return b.error();
  return (*b)->NextSequence();
}

std::string serialKey(uint64_t n) {
  std::string k(8, '\0');
  for (size_t i = 0; i < 8; i++) k[i] = static_cast<char>(n >> (56 - 8 * i));
  return k;
}

Result<uint64_t> keySerial(std::string_view key) {
  if (key.size() != 8) return Error::New("the mailbox's state file holds a prekey under a key that is no serial");
  uint64_t n = 0;
  for (char c : key) n = n << 8 | static_cast<uint8_t>(c);
  return n;
}

const Error& ErrUnlockedWrite() {
  static const Error e = Error::New("this client wrote the mailbox's state without its lock");
  return e;
}

Result<int> openWhole(const std::string& name, int flags, mode_t mode) {
  struct stat st{};
  Result<Fd> fd = OpenRegular(name, flags & ~O_CREAT, mode, "open " + name, &st);
  if (!fd.ok()) return fd.error();
  if (st.st_size > 0) return fd->release();
  return ErrStateEmpty();
}

namespace {

// A mailbox without a directory has no state file: a path made from "" would
// name a file in the working directory.
const Error& errNoDirectory() {
  static const Error e = Error::New("this mailbox has no base directory, so no state file");
  return e;
}

// Sets m.tx for the length of one transaction's function.
class InTx {
 public:
  InTx(Mailbox& m, store::Tx& tx) : m_(m) { m_.tx = &tx; }
  ~InTx() { m_.tx = nullptr; }
  InTx(const InTx&) = delete;
  InTx& operator=(const InTx&) = delete;

 private:
  Mailbox& m_;
};

}  // namespace

StateMemo* stateMemo(Mailbox& m) {
  if (m.db == nullptr || (m.tx != nullptr && m.tx->writable())) return nullptr;
  const store::Store::Generation now = m.db->generation();
  if (!m.memo) m.memo = std::make_unique<StateMemo>();
  if (!(m.memo->at == now)) {
    *m.memo = StateMemo{};
    m.memo->at = now;
  }
  return m.memo.get();
}

Result<std::optional<std::string>> stateGet(Mailbox& m, std::string_view bucket, std::string_view key) {
  MemoRead memo(m);
  // The memo's name, the bucket's length, ':', the bucket and the key, is
  // put together on the stack when it fits: a pass asks a dozen of them.
  char room[96];
  std::string longer;
  std::string_view name;
  if (memo.get() != nullptr) {
    char digits[20];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), bucket.size());
    const std::string_view length(digits, static_cast<size_t>(end - digits));
    const size_t size = length.size() + 1 + bucket.size() + key.size();
    char* at = room;
    if (size > sizeof room) {
      longer.resize(size);
      at = longer.data();
    }
    char* p = std::copy(length.begin(), length.end(), at);
    *p++ = ':';
    p = std::copy(bucket.begin(), bucket.end(), p);
    std::copy(key.begin(), key.end(), p);
    name = std::string_view(at, size);
    auto it = memo.get()->values.find(name);
    if (it != memo.get()->values.end()) return it->second;
  }
  std::optional<std::string> value;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    value = s.get(bucket, key);
    return {};
  }));
  if (StateMemo* keep = memo.keep()) keep->values.emplace(std::string(name), value);
  return value;
}

Error Mailbox::view(const std::function<Error(Store&)>& f) {
  if (tx != nullptr) {
    Store s(tx);
    return f(s);
  }
  if (none || (db == nullptr && dir.empty())) {
    Store s;
    return f(s);
  }
  if (db != nullptr) {
    return db->View([&](store::Tx& t) -> Error {
      InTx in(*this, t);
      Store s(&t);
      return f(s);
    });
  }
  // Outside any lock wrapper: a reader's open of its own, for this view.
  Result<std::unique_ptr<store::Store>> opened = openState(Context::Background(), true);
  if (!opened.ok()) {
    if (IsErrno(opened.error(), ENOENT)) {
      Store s;
      return f(s);
    }
    return opened.error();
  }
  std::unique_ptr<store::Store> own = std::move(*opened);
  Error err = own->View([&](store::Tx& t) -> Error {
    InTx in(*this, t);
    Store s(&t);
    return f(s);
  });
  (void)own->Close();  // a reader's close loses nothing
  return err;
}

Error Mailbox::update(const std::function<Error(Store&)>& f) {
  if (tx != nullptr) {
    if (!tx->writable()) return ErrUnlockedWrite();
    Store s(tx);
    return f(s);
  }
  if (db == nullptr) return ErrUnlockedWrite();
  return db->Update([&](store::Tx& t) -> Error {
    InTx in(*this, t);
    Store s(&t);
    NEVRIK_TRY(f(s));
    // An update that changed nothing commits nothing: no durable step.
    if (!t.changed()) return {};
    return faults::Interrupt(faults::Step::kCommit, path({"state"}));
  });
}

Error Mailbox::makeState() {
  if (dir.empty()) return errNoDirectory();
  const std::string state = path({"state"});
  if (Result<bool> there = present(state); !there.ok() || *there) return there.ok() ? Error() : there.error();

  const std::string baseDir = path({});
  Result<TempFile> made = NewPrivateTemp(baseDir);
  if (!made.ok()) return made.error();
  const std::string tmp = made->path;
  ::close(made->fd);
  Error err = [&]() -> Error {
    // A read-write open of the empty file writes and flushes the four pages
    // of a new store.
    Result<std::unique_ptr<store::Store>> s = store::Store::Open(Context::Background(), tmp, 0600, store::Options{});
    if (!s.ok()) return s.error();
    NEVRIK_TRY((*s)->Close());
    Error linked = faults::Interrupt(faults::Step::kLink, state);
    if (linked.ok()) {
      int rc;
      do {
        rc = ::link(tmp.c_str(), state.c_str());
      } while (rc != 0 && errno == EINTR);
      // A name that exists now was made meanwhile by another process: the
      // same whole store, which both go on with.
      if (rc != 0 && errno != EEXIST) linked = SysError("link " + tmp + " " + state, errno, state);
    }
    if (!linked.ok())
      return Wrap("the state file is made by a hard link, which base-dir's volume must keep", linked);
    NEVRIK_TRY(faults::Interrupt(faults::Step::kMakeState, state));
    if (::unlink(tmp.c_str()) != 0) return SysError("remove " + tmp, errno, tmp);
    return syncDir(baseDir);
  }();
  ::unlink(tmp.c_str());  // gone already on success
  return err;
}

Result<std::unique_ptr<store::Store>> Mailbox::openState(const Context& ctx, bool read_only) {
  if (dir.empty()) return errNoDirectory();
  Judged seen;
  NEVRIK_TRY(judgeFiles(looked ? &seen : nullptr));
  // Lock waits are measured on the steady clock, never on the mailbox's.
  const auto deadline = std::chrono::steady_clock::now() + lockWait();
  bool announced = false;
  auto waitStep = [&]() -> Error {
    if (std::chrono::steady_clock::now() >= deadline) return ErrLockHeld();
    if (!announced) {
      announced = true;
      if (waiting) waiting();
    }
    return ctx.Cause();  // a signal's words, as the lock's own wait gives
  };

  const std::string baseDir = path({});
  Gate gate;
  if (read_only) {
    for (;;) {
      Result<Gate> g = tryGate(baseDir);
      if (!g.ok()) return g.error();
      if (g->taken()) {
        gate = std::move(*g);
        break;
      }
      NEVRIK_TRY(waitStep());
      (void)ctx.Sleep(std::chrono::milliseconds(100));  // a cancellation shows at the next wait step
    }
  }

  store::Options options;
  options.read_only = read_only;
  options.open_file = openWhole;
  options.sync = true;
  const std::string state = path({"state"});
  // The judge's looks are shared only when the lock was free at once:
  // another writer may change the folders while this one waits.  The first
  // open of a writer that shares them tries the lock once (a time-out
  // shorter than the store's retry), and a busy lock goes on to the wait.
  bool once = looked.has_value();
  for (;;) {
    options.timeout = once ? std::chrono::milliseconds(1) : std::chrono::milliseconds(100);
    Result<std::unique_ptr<store::Store>> s = store::Store::Open(ctx, state, 0600, options);
    if (s.ok()) {
      if (once) {
        looked->merge(seen.folders);
        missing = seen.missing;
      }
      return s;
    }
    if (!Is(s.error(), store::ErrTimeout)) return s.error();
    if (std::exchange(once, false)) continue;
    if (!gate.taken()) {
      // A writer kept out by readers takes the gate, so that no new reader
      // starts until it is through.
      if (!read_only) {
        Result<Gate> g = tryGate(baseDir);
        if (!g.ok()) return g.error();
        if (g->taken()) gate = std::move(*g);
      }
    }
    NEVRIK_TRY(waitStep());
  }
}

}  // namespace nevrik::client
