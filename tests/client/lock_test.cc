// The mailbox lock under real concurrency: threads of one process, child
// processes with mailboxes of their own, and util-linux flock(1) as an
// outside holder of the state file or the gate; and how the wrappers unwind.
#include "client/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/prekeys.h"
#include "client/restore.h"
#include "client/store.h"
#include "client_testing.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Steady = std::chrono::steady_clock;

Error Noop() { return {}; }

class Lock : public ::testing::Test {
 protected:
  void SetUp() override { setLockWaitForTest(1500ms); }
  void TearDown() override { setLockWaitForTest(Duration::zero()); }

  // Runs a shell command in the background: flock(1) holding a lock.  The
  // child has only the standard descriptors, or, with inherit, every one of
  // this process that is not close-on-exec (as a program's child would).
  // posix_spawn returns once the child has called exec, so by then it
  // shares no locked descriptor that exec closes.
  static nevrik::testing::ChildProcess Outside(const std::string& command, bool inherit = false) {
    nevrik::testing::SpawnOptions o;
    o.closeOthers = !inherit;
    return nevrik::testing::ChildProcess::Start({"/bin/sh", "-c", command}, o);
  }
  // Waits until another process holds a lock on path.
  static void WaitHeld(const std::string& path) {
    for (int i = 0; i < 1000; i++) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) close(fd);
      if (!free) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "nobody took the lock on " << path;
  }
  static bool Have(const char* tool) {
    return system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
  }

  TempDir t;
};

uint64_t Counter(Mailbox& m) {
  uint64_t n = 0;
  (void)m.view([&](Store& s) -> Error {
    if (auto v = s.get("box", "counter")) n = std::stoull(*v);
    return {};
  });
  return n;
}

Error Increment(Mailbox& m) {
  return m.lockedDo(Context::Background(), [&] {
    return m.update([](Store& s) -> Error {
      auto v = s.get("box", "counter");
      return s.put("box", "counter", std::to_string((v ? std::stoull(*v) : 0) + 1));
    });
  });
}

// The sweep and the restore check of every write lock keep a folder's
// listing while the folder stays unchanged; what another process makes in
// one afterwards is seen at the next write lock: a temporary file left by
// a stopped write is swept, a key file no record names stops the writers.
TEST_F(Lock, AFileMadeInAFolderListedBeforeIsSeen) {
  struct Case {
    const char* name;
    std::function<void(Mailbox&)> make;
    std::function<void(Mailbox&)> seen;
  } cases[] = {
      {"a stale temporary file in the base directory",
       [](Mailbox& m) {
         const std::string tmp = m.path({".tmp-0123456789abcdef"});
         ASSERT_TRUE(writeFile(tmp, "left").ok());
         ASSERT_TRUE(testing::SetAge(tmp, std::chrono::seconds(kStaleTemp) + 1s));
       },
       [](Mailbox& m) { EXPECT_FALSE(exists(m.path({".tmp-0123456789abcdef"}))); }},
      {"a stale temporary file in outbox/",
       [](Mailbox& m) {
         const std::string tmp = m.path({"outbox", ".tmp-0123456789abcdef"});
         ASSERT_TRUE(writeFile(tmp, "left").ok());
         ASSERT_TRUE(testing::SetAge(tmp, std::chrono::seconds(kStaleTemp) + 1s));
       },
       [](Mailbox& m) { EXPECT_FALSE(exists(m.path({"outbox", ".tmp-0123456789abcdef"}))); }},
      {"a key file that no record names",
       [](Mailbox& m) { ASSERT_TRUE(newAgeKey(prekeyFile(m, 9), Time(std::chrono::seconds(1772366400))).ok()); },
       [](Mailbox& m) { EXPECT_FALSE(keysMatch(m).ok()); }},
  };
  auto m = testing::MustMailbox(t.path());
  ASSERT_TRUE(makeDir(m->path({"prekeys"})).ok());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  // Only a folder left alone for over a second is kept unlisted.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(*m);
    ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
    c.seen(*m);
  }
}

// The sweep's folders are kept with the layout they were made of: once the
// rotating-keys directory is set anew, the next write lock sweeps the new one.
TEST_F(Lock, TheSweepFollowsALayoutSetAnew) {
  auto m = testing::MustMailbox(t.path());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  const std::string keys = t.path() + "/other-keys";
  for (const char* sub : {"", "/work", "/prekeys"}) ASSERT_TRUE(makeDir(keys + sub).ok());
  const std::string tmp = keys + "/.tmp-0123456789abcdef";
  ASSERT_TRUE(writeFile(tmp, "left").ok());
  ASSERT_TRUE(testing::SetAge(tmp, std::chrono::seconds(kStaleTemp) + 1s));
  m->layout.RotatingKeys = keys;
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  EXPECT_FALSE(exists(tmp));
}

TEST_F(Lock, ThreadsOfOneMailboxTakeTurns) {
  std::atomic<int> waits{0}, inside{0}, overlaps{0};
  Options o;
  o.Waiting = [&] { waits++; };
  auto m = testing::MustMailbox(t.path(), o);
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; k++) {
        Error e = m->lockedDo(Context::Background(), [&] {
          if (inside.fetch_add(1) != 0) overlaps++;
          std::this_thread::sleep_for(1ms);
          inside--;
          return Noop();
        });
        EXPECT_TRUE(e.ok()) << e.message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(waits, 0);

  // Claims that come while the slot is held each announce their wait once.
  waits = 0;
  std::thread holder([&] {
    (void)m->lockedDo(Context::Background(), [&] {
      // Held until all three wait (or long past when they should).
      for (int i = 0; i < 500 && waits < 3; i++) std::this_thread::sleep_for(10ms);
      return Noop();
    });
  });
  std::this_thread::sleep_for(50ms);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back([&] { EXPECT_TRUE(reading(Context::Background(), *m, [] { return Result<int>(1); }).ok()); });
  for (auto& th : waiters) th.join();
  holder.join();
  EXPECT_EQ(waits, 3);  // each waiting claim announced once
}

// The children of ProcessesWritingAndReading, each on the mailbox args[0]
// with lock waits of args[1] ms.
std::unique_ptr<Mailbox> ChildMailbox(const std::vector<std::string>& args) {
  setLockWaitForTest(std::chrono::milliseconds(std::stoll(args.at(1))));
  return testing::MustMailbox(args.at(0));
}

// args[2] increments of the counter.
NEVRIK_CHILD_ROLE("lock.increment", args) {
  auto m = ChildMailbox(args);
  for (int k = 0, n = std::stoi(args.at(2)); k < n; k++)
    if (!Increment(*m).ok()) return 1;
  return 0;
}

// Puts a and b together, 20 times.
NEVRIK_CHILD_ROLE("lock.write_pairs", args) {
  auto m = ChildMailbox(args);
  for (int k = 1; k <= 20; k++) {
    Error e = m->lockedDo(Context::Background(), [&] {
      return m->update([&](Store& s) -> Error {
        NEVRIK_TRY(s.put("box", "a", std::to_string(k)));
        return s.put("box", "b", std::to_string(k));
      });
    });
    if (!e.ok()) return 1;
  }
  return 0;
}

// Reads a and b together 30 times: 1 when they ever differ.
NEVRIK_CHILD_ROLE("lock.read_pairs", args) {
  auto m = ChildMailbox(args);
  for (int k = 0; k < 30; k++) {
    Partial<bool> same = reading(Context::Background(), *m, [&]() -> Result<bool> {
      std::optional<std::string> a, b;
      Error e = m->view([&](Store& s) -> Error {
        a = s.get("box", "a");
        b = s.get("box", "b");
        return {};
      });
      if (!e.ok()) return e;
      return a == b;
    });
    if (!same.ok() || !same.value) return 1;
  }
  return 0;
}

TEST_F(Lock, ProcessesWritingAndReading) {
  setLockWaitForTest(30s);
  ASSERT_TRUE(Increment(*testing::MustMailbox(t.path())).ok());
  constexpr int kWriters = 3, kEach = 15;
  const std::string wait = std::to_string(std::chrono::milliseconds(30s).count());
  std::vector<nevrik::testing::ChildProcess> children;
  for (int w = 0; w < kWriters; w++)
    children.push_back(nevrik::testing::StartRole("lock.increment", {t.path(), wait, std::to_string(kEach)}));
  // Readers see the two keys a writer puts together as one.
  children.push_back(nevrik::testing::StartRole("lock.write_pairs", {t.path(), wait}));
  for (int r = 0; r < 2; r++) children.push_back(nevrik::testing::StartRole("lock.read_pairs", {t.path(), wait}));
  for (nevrik::testing::ChildProcess& c : children) EXPECT_EQ(c.Wait("a writing or reading child"), 0);
  EXPECT_EQ(Counter(*testing::MustMailbox(t.path())), 1u + kWriters * kEach);
}

TEST_F(Lock, AnOutsideHolderOfTheStateFile) {
  if (!Have("flock")) GTEST_SKIP() << "no flock(1)";
  std::atomic<int> waits{0};
  Options o;
  o.Waiting = [&] { waits++; };
  auto m = testing::MustMailbox(t.path(), o);
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  const std::string state = t.File("state");

  // Held for a while: the writer announces once and gets in.
  nevrik::testing::ChildProcess holder = Outside("exec flock -x " + nevrik::testing::ShellQuote(state) + " sleep 0.5");
  WaitHeld(state);
  const auto start = Steady::now();
  EXPECT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  EXPECT_GE(Steady::now() - start, 200ms);
  EXPECT_EQ(waits, 1);
  (void)holder.Wait("flock holding the state file");

  // Held for longer than the wait: the refusal, in its words.
  holder = Outside("exec flock -x " + nevrik::testing::ShellQuote(state) + " sleep 5");
  WaitHeld(state);
  Error e = m->lockedDo(Context::Background(), [] { return Noop(); });
  EXPECT_TRUE(Is(e, ErrLockHeld()));
  EXPECT_EQ(e.message(),
            "REFUSED: another command of this mailbox held its lock, its state file, for as long as a command waits "
            "for it: a mailbox's commands write its files one at a time");
  holder.Signal(SIGKILL);
  (void)holder.Wait("flock killed");
}

// The looks the judge took before a wait for the lock are not the folders'
// state after it: outbox/ removed by the holder meanwhile is made again.
TEST_F(Lock, AFolderChangedWhileTheWriterWaitedIsSeen) {
  if (!Have("flock")) GTEST_SKIP() << "no flock(1)";
  auto m = testing::MustMailbox(t.path());
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  const std::string outbox = m->path({"outbox"});
  ASSERT_TRUE(exists(outbox));
  nevrik::testing::ChildProcess holder =
      Outside("exec flock -x " + nevrik::testing::ShellQuote(t.File("state")) + " sh -c 'sleep 0.3; rmdir " +
              nevrik::testing::ShellQuote(outbox) + "'");
  WaitHeld(t.File("state"));
  EXPECT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  (void)holder.Wait("flock holding the state file");
  struct stat st{};
  EXPECT_TRUE(stat(outbox.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST_F(Lock, TheGateKeepsReadersOutBehindAWaitingWriter) {
  if (!Have("flock")) GTEST_SKIP() << "no flock(1)";
  setLockWaitForTest(10s);
  std::atomic<int> readerWaits{0};
  Options ro;
  ro.Waiting = [&] { readerWaits++; };
  auto writer = testing::MustMailbox(t.path());
  auto reader = testing::MustMailbox(t.path(), ro);
  ASSERT_TRUE(writer->lockedDo(Context::Background(), [] { return Noop(); }).ok());

  // The gate held outside: a reader waits for it.
  nevrik::testing::ChildProcess gate = Outside("exec flock -x " + nevrik::testing::ShellQuote(t.path()) + " sleep 0.5");
  WaitHeld(t.path());
  auto start = Steady::now();
  EXPECT_TRUE(reading(Context::Background(), *reader, [] { return Result<int>(1); }).ok());
  EXPECT_GE(Steady::now() - start, 200ms);
  EXPECT_EQ(readerWaits, 1);
  (void)gate.Wait("flock holding the gate");

  // A reader stopped while it waits for the gate gives its run's cause (a
  // signal's words), not the bare cancellation.
  static constexpr Sentinel kSignal{"interrupted"};
  nevrik::testing::ChildProcess held = Outside("exec flock -x " + nevrik::testing::ShellQuote(t.path()) + " sleep 5");
  WaitHeld(t.path());
  auto [ctx, stop] = WithCancel(Context::Background());
  std::thread stopper([&stop = stop] {
    std::this_thread::sleep_for(100ms);
    stop(WithWords(kSignal, "SIGTERM"));
  });
  Error stopped = reading(ctx, *reader, [] { return Result<int>(1); }).error;
  stopper.join();
  EXPECT_TRUE(Is(stopped, kSignal)) << stopped.message();
  EXPECT_EQ(stopped.message(), "interrupted: SIGTERM");
  held.Kill();

  // Behind an outside reader, a writer takes the gate; a reader that comes
  // meanwhile gets in only after the writer.
  nevrik::testing::ChildProcess shared = Outside("exec flock -s " + nevrik::testing::ShellQuote(t.File("state")) + " sleep 0.8");
  WaitHeld(t.File("state"));
  std::mutex mu;
  std::vector<std::string> order;
  std::thread w([&] {
    (void)writer->lockedDo(Context::Background(), [&] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back("writer");
      return Noop();
    });
  });
  WaitHeld(t.path());  // the writer has timed out once and holds the gate
  (void)reading(Context::Background(), *reader, [&]() -> Result<int> {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("reader");
    return 1;
  });
  w.join();
  (void)shared.Wait("flock sharing the state file");
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST_F(Lock, LoopingReadersDoNotStarveAWriter) {
  setLockWaitForTest(10s);
  ASSERT_TRUE(Increment(*testing::MustMailbox(t.path())).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      auto m = testing::MustMailbox(t.path());
      while (!stop) {
        (void)reading(Context::Background(), *m, [] {
          std::this_thread::sleep_for(30ms);
          return Result<int>(1);
        });
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  const auto start = Steady::now();
  EXPECT_TRUE(Increment(*testing::MustMailbox(t.path())).ok());
  EXPECT_LT(Steady::now() - start, 3s);
  stop = true;
  for (auto& r : readers) r.join();
}

TEST_F(Lock, CancellationAndClocks) {
  auto clock = std::make_shared<FakeClock>(Time(1700000000s));
  Options o;
  o.Now = clock;
  auto m = testing::MustMailbox(t.path(), o);
  Result<SlotRelease> held = m->claim(Context::Background());
  ASSERT_TRUE(held.ok());

  // Already cancelled, with the wait over too: the cancellation wins.
  setLockWaitForTest(1ns);
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(m->claim(done).error(), ErrCanceled));
  // A cancellation wakes a wait at once.
  setLockWaitForTest(10s);
  auto [ctx, cancel2] = WithCancel(Context::Background());
  Canceler& canceling = cancel2;
  std::thread canceller([&canceling] {
    std::this_thread::sleep_for(100ms);
    canceling();
  });
  auto start = Steady::now();
  EXPECT_TRUE(Is(m->claim(ctx).error(), ErrCanceled));
  EXPECT_LT(Steady::now() - start, 2s);
  canceller.join();

  // The mailbox's clock frozen, or jumping by days, changes no wait.
  setLockWaitForTest(300ms);
  for (Duration jump : {Duration::zero(), Duration(std::chrono::hours(72)), Duration(-std::chrono::hours(72))}) {
    std::atomic<bool> over{false};
    std::thread jumper([&] {
      while (!over) {
        clock->Advance(jump);
        std::this_thread::sleep_for(10ms);
      }
    });
    start = Steady::now();
    EXPECT_TRUE(Is(m->claim(Context::Background()).error(), ErrLockHeld()));
    const auto waited = Steady::now() - start;
    over = true;
    jumper.join();
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 2s);
  }
  (*held)();
  EXPECT_TRUE(m->claim(Context::Background()).ok());
}

TEST_F(Lock, AChildStartedInsideDoesNotKeepTheLock) {
  if (!Have("flock")) GTEST_SKIP() << "no flock(1)";
  auto m = testing::MustMailbox(t.path());
  nevrik::testing::ChildProcess child;
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
                 child = Outside("exec sleep 3", true);
                 return Noop();
               }).ok());
  std::string out;
  EXPECT_EQ(t.Run("flock -n -x state true && flock -n -x . true", &out), 0) << out;
  child.Signal(SIGKILL);
  (void)child.Wait("the child started inside");
}

TEST_F(Lock, TheRealWait) {
  if (!testing::LongTests()) GTEST_SKIP() << "NEVRIK_TEST_LONG=1 runs the 120 s wait";
  setLockWaitForTest(Duration::zero());
  EXPECT_EQ(lockWait(), Duration(120s));
  auto m = testing::MustMailbox(t.path());
  Result<SlotRelease> held = m->claim(Context::Background());
  ASSERT_TRUE(held.ok());
  const auto start = Steady::now();
  EXPECT_TRUE(Is(m->claim(Context::Background()).error(), ErrLockHeld()));
  EXPECT_GE(Steady::now() - start, 119s);
}

// The descriptor of the state file in this process, or -1.
int StateFd(const std::string& state) {
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == state) found = atoi(e->d_name);
  }
  closedir(d);
  return found;
}

TEST_F(Lock, Unwinding) {
  auto m = testing::MustMailbox(t.path());
  int versions = 0, forgets = 0;
  m->hooks.recordVersions = [&] { versions++; };
  m->hooks.forgetIdentity = [&] { forgets++; };

  // A failing preparation comes back as it is; the store and slot are free.
  const Error noFolders = Error::New("no folders");
  m->hooks.makeDirs = [&] { return noFolders; };
  bool ran = false;
  Error e = m->lockedDo(Context::Background(), [&] {
    ran = true;
    return Noop();
  });
  EXPECT_TRUE(Is(e, noFolders));
  EXPECT_EQ(e.message(), "no folders");
  EXPECT_FALSE(ran);
  EXPECT_EQ(m->db, nullptr);
  EXPECT_TRUE(m->slot->tryTake());
  m->slot->release();
  int fd = open(t.File("state").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  m->hooks.makeDirs = nullptr;

  // Other failures of opening carry the state file's words.
  auto odd = testing::MustMailbox(t.File("odd"));
  ASSERT_EQ(mkdir(t.File("odd").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(t.File("odd/state").c_str(), 0700), 0);
  e = odd->lockedDo(Context::Background(), [] { return Noop(); });
  EXPECT_EQ(e.message().rfind("the mailbox's state file: ", 0), 0u) << e.message();
  EXPECT_TRUE(IsErrno(e, EISDIR)) << e.message();

  // f's error wins over a failed close; a failed close alone is reported.
  versions = forgets = 0;
  const Error failed = Error::New("f failed");
  e = m->lockedDo(Context::Background(), [&] {
    close(StateFd(t.File("state")));
    return failed;
  });
  EXPECT_TRUE(Is(e, failed));
  EXPECT_EQ(versions, 1);  // recorded whatever f returned
  EXPECT_EQ(forgets, 1);
  e = m->lockedDo(Context::Background(), [&] {
    close(StateFd(t.File("state")));
    return Noop();
  });
  EXPECT_FALSE(e.ok());  // the close of a descriptor gone already

  // finished stops f under locked only.
  const Error revoked = Error::New("revoked");
  m->hooks.finished = [&] { return revoked; };
  ran = false;
  Partial<int> r = locked(Context::Background(), *m, [&]() -> Result<int> {
    ran = true;
    return 1;
  });
  EXPECT_TRUE(Is(r.error, revoked));
  EXPECT_FALSE(ran);
  r = lockedFinished(Context::Background(), *m, [&]() -> Result<int> {
    ran = true;
    return 2;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(r.value, 2);
  m->hooks.finished = nullptr;

  // f that ends the mailbox gives its value with the ending, which the
  // next call no longer sees.
  r = locked(Context::Background(), *m, [&]() -> Result<int> {
    m->ended = revoked;
    return 42;
  });
  EXPECT_EQ(r.value, 42);
  EXPECT_TRUE(Is(r.error, revoked));
  EXPECT_TRUE(m->ended.ok());
  EXPECT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());

  // The restore check's refusal, too, comes back as it is.
  const Error restore = refuseWithCode("restore_required", "adopt them");
  m->hooks.matchKeys = [&] { return restore; };
  EXPECT_TRUE(Is(m->lockedFinishedDo(Context::Background(), [] { return Noop(); }), restore));
  m->hooks.matchKeys = nullptr;

  // A wrapper inside another waits for the slot and is refused.
  setLockWaitForTest(100ms);
  e = m->lockedDo(Context::Background(), [&] {
    return reading(Context::Background(), *m, [] { return Result<int>(1); }).error;
  });
  EXPECT_TRUE(Is(e, ErrLockHeld()));
}

}  // namespace
}  // namespace nevrik::client
