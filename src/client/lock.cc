#include "client/lock.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <atomic>

#include "base/syserror.h"
#include "client/files.h"
#include "client/keyfile.h"

namespace nevrik::client {
namespace {

constexpr Duration kLockWait = std::chrono::seconds(120);
std::atomic<Duration::rep> lockWaitNs{kLockWait.count()};

struct Nothing {};

}  // namespace

Duration lockWait() { return Duration(lockWaitNs.load(std::memory_order_relaxed)); }

void setLockWaitForTest(Duration d) {
  lockWaitNs.store(d > Duration::zero() ? d.count() : kLockWait.count(), std::memory_order_relaxed);
}

bool Slot::tryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (taken_) return false;
  taken_ = true;
  return true;
}

Result<bool> Slot::take(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  // A cancellation wakes the wait; the callback takes mu_, so it cannot
  // fall between the test of ctx and the wait.
  CallbackHandle wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (ctx.Done()) return ctx.Cause();
    if (!taken_) {
      taken_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(lock, deadline);
  }
}

void Slot::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken_ = false;
  }
  cv_.notify_one();
}

Error StateClose::operator()() {
  Mailbox* m = std::exchange(m_, nullptr);
  if (m == nullptr) return {};
  m->missing = 0;  // the judge's look holds for one lock call
  if (m->db == nullptr) return {};
  std::unique_ptr<store::Store> db = std::move(m->db);
  return db->Close();
}

Result<SlotRelease> Mailbox::claim(const Context& ctx) {
  if (slot->tryTake()) return SlotRelease(slot.get());
  if (waiting) waiting();
  Result<bool> got = slot->take(ctx, std::chrono::steady_clock::now() + lockWait());
  if (!got.ok()) return got.error();
  if (!*got) return ErrLockHeld();
  return SlotRelease(slot.get());
}

Result<StateClose> Mailbox::hold(const Context& ctx) {
  // The looks of the judge (openState's, when it took the lock at once)
  // and of the steps below are shared while none of them makes a file.
  missing = 0;
  looked.emplace();
  struct EndLooks {
    Mailbox* m;
    ~EndLooks() { m->looked.reset(); }
  } endLooks{this};
  // The state file is opened first and made only when the open found none
  // (again, should it vanish after it was made): an existing file, the
  // case of every lock but the first, takes no look of its own.
  Result<std::unique_ptr<store::Store>> opened = openState(ctx, false);
  for (int made = 0; made < 2 && !opened.ok() && IsErrno(opened.error(), ENOENT); made++) {
    looked->clear();  // a file made changes its folder's times
    if (Error e = makeState(); !e.ok()) return Wrap("the mailbox's state file", e);
    opened = openState(ctx, false);
  }
  if (!opened.ok()) {
    const Error& e = opened.error();
    if (Is(e, ErrLockHeld()) || ctx.Done() || As<FileRefused>(e) != nullptr) return e;
    return Wrap("the mailbox's state file", e);
  }
  db = std::move(*opened);
  StateClose close(this);
  for (auto step : {&Mailbox::bringForward, &Mailbox::bindState, &Mailbox::makeDirs, &Mailbox::matchKeys}) {
    if (Error e = (this->*step)(); !e.ok()) return e;  // close runs on the way out
  }
  sweepStale();
  return close;
}

Result<std::optional<Mailbox::Looked>> Mailbox::lookAt(const std::string& path) {
  if (looked) {
    if (auto it = looked->find(path); it != looked->end()) return std::optional<Looked>(it->second);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Looked>();
    return SysError("stat " + path, errno, path);
  }
  const Looked l = Looked::of(st);
  if (looked) looked->insert_or_assign(path, l);
  return std::optional<Looked>(l);
}

namespace {

// The folders whose listing stays short: swept at every write lock.  The
// identity's own folder holds its key's temporary file while init writes
// it; it is the base directory unless the identity file was moved.
std::vector<std::string> smallDirs(const Mailbox& m) {
  std::vector<std::string> dirs{m.path({}), m.path({"outbox"}), cleanPath(m.layout.RotatingKeys), m.path({"prekeys"}),
                                m.path({"work"})};
  std::string own = dirOf(m.path({"identity"}));
  if (std::find(dirs.begin(), dirs.end(), own) == dirs.end()) dirs.push_back(std::move(own));
  return dirs;
}

constexpr std::string_view kKeptFolders[] = {"inbox", "held", "refused", "sent"};

}  // namespace

const Mailbox::Places& Mailbox::places() {
  if (!places_ || places_->dir != dir || !(places_->layout == layout)) {
    Places made{dir, layout, {}, {}, path({"outbox"})};
    for (std::string& folder : smallDirs(*this)) {
      std::string pattern = folder + "/.tmp-*";
      made.sweep.emplace_back(std::move(folder), std::move(pattern));
    }
    for (std::string_view folder : mailFolders) made.mail.push_back(path({folder}));
    places_ = std::move(made);
  }
  return *places_;
}

void Mailbox::sweepStale() {
  swept.clear();
  for (const auto& [folder, pattern] : places().sweep) {
    // A folder without any temporary file, of any age, has none to sweep.
    if (Result<std::vector<std::string>> temps = listed(pattern, folder); temps.ok() && temps->empty()) continue;
    sweepTemps(folder);
  }
}

Result<std::vector<std::string>> Mailbox::listed(const std::string& pattern) { return listed(pattern, dirOf(pattern)); }

Result<std::vector<std::string>> Mailbox::listed(const std::string& pattern, const std::string& folder) {
  auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_nsec}; };
  Result<std::optional<Looked>> at = lookAt(folder);
  if (!at.ok() || !*at || !(*at)->dir) {
    listings.erase(pattern);
    return matching(pattern);
  }
  const Looked& st = **at;
  if (auto it = listings.find(pattern); it != listings.end()) {
    const Listing& l = it->second;
    if (l.dev == st.dev && l.ino == st.ino && l.modified_ns == st.modified_ns && l.changed_ns == st.changed_ns)
      return l.names;
  }
  Result<std::vector<std::string>> names = matching(pattern);
  // The file system's times are the system clock's, not the mailbox's.
  struct timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  if (names.ok() && std::max(st.modified_ns, st.changed_ns) < ns(wall) - 1000000000) {
    listings.insert_or_assign(pattern, Listing{st.dev, st.ino, st.modified_ns, st.changed_ns, *names});
  } else {
    listings.erase(pattern);
  }
  return names;
}

void Mailbox::sweepOnce(std::string_view folder) const {
  std::string place = path({folder});
  if (std::find(swept.begin(), swept.end(), place) != swept.end()) return;
  sweepTemps(place);
  swept.push_back(std::move(place));
}

std::vector<std::string> Mailbox::tempDirs() const {
  std::vector<std::string> dirs = smallDirs(*this);
  for (std::string_view folder : kKeptFolders) dirs.push_back(path({folder}));
  return dirs;
}

Error Mailbox::lockedDo(const Context& ctx, const std::function<Error()>& f) {
  return locked(ctx, *this, [&]() -> Result<Nothing> {
           NEVRIK_TRY(f());
           return Nothing{};
         })
      .error;
}

Error Mailbox::lockedFinishedDo(const Context& ctx, const std::function<Error()>& f) {
  return lockedFinished(ctx, *this, [&]() -> Result<Nothing> {
           NEVRIK_TRY(f());
           return Nothing{};
         })
      .error;
}

}  // namespace nevrik::client
