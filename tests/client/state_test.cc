// The state file: its making, the store operations, transactions inside
// and outside the wrappers, the format and the binding to one address.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/format.h"
#include "client/lock.h"
#include "client/store.h"
#include "client_testing.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Writes through the store itself, outside the mailbox's rules.
void RawPut(const std::string& file, const std::string& bucket, const std::string& key, const std::string& value) {
  // Opens and closes the store within the call, so the mailbox under test finds the change on
  // disk. A failed ASSERT here ends only this helper; the calling test goes on.
  auto s = store::Store::Open(Context::Background(), file, 0600, store::Options{});
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE((*s)
                  ->Update([&](store::Tx& tx) -> Error {
                    auto b = tx.CreateBucketIfNotExists(bucket);
                    if (!b.ok()) return b.error();
                    return (*b)->Put(key, value);
                  })
                  .ok());
  ASSERT_TRUE((*s)->Close().ok());
}

// Returns nullopt alike for a file that cannot be opened, a missing bucket and a missing key, so
// an expected nullopt does not show that the file exists. The value is copied into out and
// outlives the transaction.
std::optional<std::string> RawGet(const std::string& file, const std::string& bucket, const std::string& key) {
  store::Options o;
  o.read_only = true;
  auto s = store::Store::Open(Context::Background(), file, 0600, o);
  if (!s.ok()) return std::nullopt;
  std::optional<std::string> out;
  (void)(*s)->View([&](store::Tx& tx) -> Error {
    out = Store(&tx).get(bucket, key);
    return {};
  });
  (void)(*s)->Close();
  return out;
}

// As the body of lockedDo it leaves only what taking the write lock does by itself: making the
// state file, recording format and address, and upgrading.
Error Noop() { return {}; }

TEST(Keys, SerialKeys) {
  // The key is the serial as eight bytes, highest first, so comparing keys byte by byte orders
  // them as numbers.
  EXPECT_EQ(serialKey(0x0102030405060708), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // 2^53 - 1 survives the round trip; the seven-byte key below is refused for its length.
  EXPECT_EQ(*keySerial(serialKey(9007199254740991)), 9007199254740991u);
  EXPECT_EQ(keySerial("1234567").error().message(),
            "the mailbox's state file holds a prekey under a key that is no serial");
}

TEST(Format, RecordedFormats) {
  TempDir t;
  enum Want { kUnreadable, kOne, kNewer };
  // Only a plain decimal number from 1 up is a format. Signs, spaces, leading zeros, zero itself,
  // words and empty text are unreadable, as are numbers too large: 21 digits, or
  // 9223372036854775808, which is 2^63 and one more than a signed 64-bit integer holds.
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {"01", kUnreadable}, {"+1", kUnreadable}, {" 1", kUnreadable}, {"1 ", kUnreadable},
      {"0", kUnreadable},  {"one", kUnreadable}, {"", kUnreadable},  {std::string(21, '1'), kUnreadable},
      {"9223372036854775808", kUnreadable},     {"1", kOne},         {"2", kNewer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The distance from the start of the array is the case's index, giving the files s0 to s10. It
    // relies on c being a reference into the array, not a copy.
    const std::string file = t.File("s" + std::to_string(&c - cases));
    RawPut(file, "meta", "format", c.text);
    store::Options ro;
    ro.read_only = true;
    auto s = store::Store::Open(Context::Background(), file, 0600, ro);
    ASSERT_TRUE(s.ok());
    (void)(*s)->View([&](store::Tx& tx) -> Error {
      Store st(&tx);
      Result<RecordedFormat> f = formatIn(st, false);
      switch (c.want) {
        case kUnreadable:
          EXPECT_TRUE(Is(f.error(), ErrFormatUnreadable()));
          break;
        case kOne:
          EXPECT_EQ(f->format, 1);
          EXPECT_TRUE(f->present);
          break;
        case kNewer: {
          const FormatError* fe = As<FormatError>(f.error());
          // A fatal ASSERT cannot be used in a lambda that returns Error, so the null case is
          // reported and left by hand before fe is used.
          if (fe == nullptr) {
            ADD_FAILURE() << "no FormatError";
            break;
          }
          EXPECT_EQ(f.error().message(),
                    "REFUSED: the mailbox is in format 2, which a newer client wrote; this client reads format 1: "
                    "run a newer nevrik");
          EXPECT_EQ(fe->Code(), "unsupported_mailbox_format");
          break;
        }
      }
      return {};
    });
  }
  // The same type words both directions: format 1 against a client at 3 gives the upgrade message
  // and code, where 2 against 1 above gave the one for a newer format.
  FormatError older(1, 3);
  EXPECT_EQ(older.Message(),
            "REFUSED: the mailbox is in format 1, older than this client's 3: nevrik recv, or any command that writes "
            "the mailbox, brings it forward");
  EXPECT_EQ(older.Code(), "mailbox_upgrade_required");
  // An empty store counts as format 1, and present tells this default from a recorded 1.
  Result<RecordedFormat> none = formatOf(Store());
  EXPECT_EQ(none->format, 1);
  EXPECT_FALSE(none->present);
}

TEST(State, OperationsInsideAWriteLock) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  Error e = m->lockedDo(Context::Background(), [&]() -> Error {
    Error put = m->update([](Store& s) -> Error {
      // k[1] is the digit of the key's name, so k2 gets the value v2. NEVRIK_TRY leaves the lambda
      // at the first failed put.
      for (const char* k : {"k1", "k2", "k3"}) NEVRIK_TRY(s.put("b", k, std::string("v") + k[1]));
      return s.put("b", "empty", "");
    });
    if (!put.ok()) return put;
    return m->update([](Store& s) -> Error {
      EXPECT_EQ(s.get("b", "empty"), std::optional<std::string>(""));  // present, and empty
      EXPECT_EQ(s.get("b", "missing"), std::nullopt);
      EXPECT_EQ(s.get("none", "k"), std::nullopt);
      // Deleting is not an error when the bucket or the key is missing.
      EXPECT_TRUE(s.del("none", "k").ok());
      EXPECT_TRUE(s.del("b", "missing").ok());
      std::vector<std::string> seen;
      NEVRIK_TRY(s.each("b", [&](std::string_view k, std::optional<std::string_view>) -> Error {
        seen.emplace_back(k);
        return s.del("b", k);  // deleting as it goes visits every pair still
      }));
      // The keys come in byte order, not in the order of writing: "empty" was put last and is
      // visited first.
      EXPECT_EQ(seen, (std::vector<std::string>{"empty", "k1", "k2", "k3"}));
      EXPECT_EQ(s.get("b", "k2"), std::nullopt);
      // A sequence starts at 1 and rises by one with each call.
      EXPECT_EQ(*s.next("seq"), 1u);
      EXPECT_EQ(*s.next("seq"), 2u);
      // A view inside the update sees its writes.
      return Error();
    });
  });
  ASSERT_TRUE(e.ok()) << e.message();
  // The callback wrote no format; taking the write lock recorded it.
  EXPECT_EQ(RawGet(t.File("state"), "meta", "format"), "1");

  // A failing update rolls back; the stop error of each comes back as it is.
  const Error stop = Error::New("stop");
  e = m->lockedDo(Context::Background(), [&]() -> Error {
    Error u = m->update([&](Store& s) -> Error {
      NEVRIK_TRY(s.put("b", "gone", "x"));
      return stop;
    });
    EXPECT_TRUE(Is(u, stop));
    return m->view([&](Store& s) -> Error {
      EXPECT_EQ(s.get("b", "gone"), std::nullopt);
      // The write lock is held here, yet an update inside a view is refused, so holding the lock
      // is not enough by itself.
      Error inner = m->update([](Store& w) -> Error { return w.put("b", "x", "y"); });
      EXPECT_TRUE(Is(inner, ErrUnlockedWrite()));
      return stop;
    });
  });
  // The error returned from the view comes out through lockedDo still recognizable as stop.
  EXPECT_TRUE(Is(e, stop));
  EXPECT_EQ(RawGet(t.File("state"), "b", "x"), std::nullopt);
}

TEST(State, OutsideTheWrappers) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  EXPECT_TRUE(Is(m->update([](Store&) { return Noop(); }), ErrUnlockedWrite()));
  EXPECT_EQ(ErrUnlockedWrite().message(), "this client wrote the mailbox's state without its lock");
  // A bare view of a missing state reads it empty and makes nothing.
  bool ran = false;
  // The callback runs although there is no state file, and it sees an empty store. Its put is
  // refused with the same words as an update without the lock, and that error becomes the view's
  // result.
  ASSERT_TRUE(m->view([&](Store& s) -> Error {
                 ran = true;
                 EXPECT_EQ(s.get("meta", "format"), std::nullopt);
                 return s.put("b", "k", "v");
               }).message() == ErrUnlockedWrite().message());
  EXPECT_TRUE(ran);
  // A reading call too.
  Partial<int> r = reading(Context::Background(), *m, [&]() -> Result<int> {
    Error v = m->view([](Store& s) -> Error {
      EXPECT_EQ(s.get("meta", "format"), std::nullopt);
      return {};
    });
    if (!v.ok()) return v;
    return 7;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 7);
  // Neither the bare view nor the reading call made the file; the lockedDo below does.
  EXPECT_FALSE(*present(t.File("state")));
  // With a state file, a bare view reads it.
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  ASSERT_TRUE(m->view([](Store& s) -> Error {
                 EXPECT_EQ(s.get("meta", "format"), "1");
                 return {};
               }).ok());
}

TEST(State, AMailboxWithoutADirectoryHasNone) {
  // With no directory, taking the lock and reading both fail, while a bare view still reads an
  // empty state.
  auto m = testing::MustMailbox("");
  EXPECT_FALSE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  EXPECT_FALSE(reading(Context::Background(), *m, [] { return Result<int>(1); }).ok());
  EXPECT_TRUE(m->view([](Store& s) -> Error {
                 EXPECT_EQ(s.get("meta", "format"), std::nullopt);
                 return {};
               }).ok());
  // A relative path, so this looks in the working directory, where a state file would land if the
  // empty directory were simply joined to the name.
  EXPECT_FALSE(*present("state"));
}

TEST(State, AnEmptyFileIsRefusedEverywhere) {
  TempDir t;
  t.Write("state", "");
  chmod(t.File("state").c_str(), 0600);
  auto m = testing::MustMailbox(t.path());
  // Writing, reading and the bare view must all refuse. An empty file is not treated like a
  // missing one, which a view reads as an empty state.
  EXPECT_TRUE(Is(m->lockedDo(Context::Background(), [] { return Noop(); }), ErrStateEmpty()));
  EXPECT_TRUE(Is(reading(Context::Background(), *m, [] { return Result<int>(1); }).error, ErrStateEmpty()));
  Error v = m->view([](Store&) { return Noop(); });
  EXPECT_TRUE(Is(v, ErrStateEmpty()));
  EXPECT_EQ(v.message().rfind("REFUSED: the mailbox's state file is empty", 0), 0u) << v.message();
  EXPECT_EQ(t.Read("state"), "");  // nothing ever fills or removes it
}

TEST(State, BoundAtTheFirstWriteLockToOneAddress) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  protocol::Identity own = testing::NewIdentity();
  m->setIdentityForTest(own);
  // Making the file and binding it are separate steps: makeState leaves both records out, and the
  // first write lock fills them in.
  ASSERT_TRUE(m->makeState().ok());
  EXPECT_EQ(RawGet(t.File("state"), "meta", "format"), std::nullopt);  // a new file holds no record
  EXPECT_EQ(RawGet(t.File("state"), "meta", "address"), std::nullopt);
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  EXPECT_EQ(RawGet(t.File("state"), "meta", "format"), "1");
  EXPECT_EQ(RawGet(t.File("state"), "meta", "address"), own.Address().String());
  EXPECT_EQ(m->format, 1);

  protocol::Identity other = testing::NewIdentity();
  // A second mailbox on the same directory but with another identity, as when the two settings
  // named in the message do not belong together.
  auto theirs = testing::MustMailbox(t.path());
  theirs->setIdentityForTest(other);
  const std::string want = "the state file in " + t.path() + " belongs to the address " + own.Address().String() +
                           ", and this mailbox's identity, " + t.File("identity") + ", is that of " +
                           other.Address().String() + ": base-dir and identity-file name two mailboxes";
  EXPECT_EQ(theirs->lockedDo(Context::Background(), [] { return Noop(); }).message(), want);
  EXPECT_EQ(reading(Context::Background(), *theirs, [] { return Result<int>(1); }).error.message(), want);
  // The refused mailbox has not bound the file to its own address.
  EXPECT_EQ(RawGet(t.File("state"), "meta", "address"), own.Address().String());
}

TEST(State, ReadersRefuseOtherFormats) {
  // 0 is no valid format and 2 is one above what this client reads, so the two are refused with
  // different errors.
  for (const char* text : {"0", "2"}) {
    TempDir t;
    auto m = testing::MustMailbox(t.path());
    ASSERT_TRUE(m->makeState().ok());
    RawPut(t.File("state"), "meta", "format", text);
    Error e = reading(Context::Background(), *m, [] { return Result<int>(1); }).error;
    if (std::string(text) == "0") {
      EXPECT_TRUE(Is(e, ErrFormatUnreadable()));
    } else {
      EXPECT_NE(As<FormatError>(e), nullptr);
    }
    // Writers refuse both too: one is unreadable, the other newer.
    EXPECT_FALSE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  }
}

TEST(State, UpgradesStepByStep) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  ASSERT_TRUE(m->makeState().ok());
  // Records format 1 outright, so the upgrade starts from a known step.
  RawPut(t.File("state"), "meta", "format", "1");
  const Error broken = Error::New("step two broke");
  bool failSecond = true;
  // The step at index i brings format i + 1 to i + 2, so two steps make 3 the client's current
  // format. The second writes before it fails, which gives the rollback something to undo.
  setFormatStepsForTest({
      [](Store& s) { return s.put("box", "one", "done"); },
      [&](Store& s) -> Error {
        NEVRIK_TRY(s.put("box", "two", "done"));
        return failSecond ? broken : Error();
      },
  });
  Error e = m->lockedDo(Context::Background(), [] { return Noop(); });
  EXPECT_TRUE(Is(e, broken));
  EXPECT_EQ(e.message(), "bringing the mailbox from format 2 to 3: step two broke");
  // The first step is kept with its format; the second is undone whole.
  EXPECT_EQ(RawGet(t.File("state"), "meta", "format"), "2");
  EXPECT_EQ(RawGet(t.File("state"), "box", "one"), "done");
  EXPECT_EQ(RawGet(t.File("state"), "box", "two"), std::nullopt);
  // The file stands at 2 and the client at 3. A reader does not upgrade, so it gets the error that
  // asks for a writing command.
  Error r = reading(Context::Background(), *m, [] { return Result<int>(1); }).error;
  ASSERT_NE(As<FormatError>(r), nullptr);
  EXPECT_EQ(As<FormatError>(r)->Code(), "mailbox_upgrade_required");

  // The next write lock resumes at format 2 and runs only the step that failed.
  failSecond = false;
  EXPECT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  EXPECT_EQ(RawGet(t.File("state"), "meta", "format"), "3");
  EXPECT_EQ(RawGet(t.File("state"), "box", "two"), "done");
  EXPECT_EQ(m->format, 3);
  // The steps are global to the process, so they are put back for the tests that follow.
  setFormatStepsForTest({});
}

TEST(State, AFailedCommitUndoesTheUpdate) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  // Makes and binds the state before the hook is set, so that the injected failure meets the
  // update under test and not the making of the file.
  ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  faults::ScopedHook hook([](faults::Step s, std::string_view p) -> Error {
    return s == faults::Step::kCommit ? SysError("injected", EIO, p) : Error();
  });
  Error e = m->lockedDo(Context::Background(), [&] {
    return m->update([](Store& s) { return s.put("box", "k", "v"); });
  });
  // The injected errno must still be found in whatever lockedDo returns.
  EXPECT_TRUE(IsErrno(e, EIO));
  EXPECT_EQ(RawGet(t.File("state"), "box", "k"), std::nullopt);
}

// True only if the file opens read-only as a store and passes the store's own consistency check,
// run inside a read transaction. Failing to open counts as not valid.
bool ValidStore(const std::string& file) {
  store::Options o;
  o.read_only = true;
  o.open_file = openWhole;  // an empty file is refused, not made
  auto s = store::Store::Open(Context::Background(), file, 0600, o);
  if (!s.ok()) return false;
  Error e = (*s)->View([](store::Tx& tx) { return tx.Check(); });
  (void)(*s)->Close();
  return e.ok();
}

// makeState of the mailbox args[0], killed at the durable step args[1].
NEVRIK_CHILD_ROLE("state.make_killed_at", args) {
  // The step arrives as the decimal text of its enum value, as the parent test passes it.
  const auto at = static_cast<faults::Step>(std::stoi(args.at(1)));
  faults::SetHook([at](faults::Step s, std::string_view) -> Error {
    // SIGKILL cannot be caught, so no destructor or cleanup runs, much as in a crash at this step.
    if (s == at) raise(SIGKILL);
    return {};
  });
  // Reached only if the chosen step did not occur, and the parent then sees an exit status other
  // than the one for SIGKILL.
  return testing::MustMailbox(args.at(0))->makeState().ok() ? 0 : 1;
}

// makeState of the mailbox args[0] and its state file removed, over and
// over until it is killed.
NEVRIK_CHILD_ROLE("state.make_forever", args) {
  auto m = testing::MustMailbox(args.at(0));
  const std::string state = args.at(0) + "/state";
  // Sent once the mailbox object exists, so the parent's kill falls in the loop below and not in
  // the child's startup.
  nevrik::testing::SignalReady();
  for (;;) {
    if (!m->makeState().ok()) return 1;
    // Removing the file makes the next round create it again instead of finding it there.
    unlink(state.c_str());
  }
}

TEST(MakeState, KilledAtAnyPointLeavesNoHalfMadeFile) {
  TempDir t;
  const std::string state = t.File("state");
  using faults::Step;
  for (Step at : {Step::kLink, Step::kMakeState, Step::kDirFsync}) {
    const int status = nevrik::testing::RunRole("state.make_killed_at", {t.path(), std::to_string(static_cast<int>(at))},
                                                "makeState killed at its step");
    // A child ended by a signal is reported as 128 plus the signal's number, 137 for SIGKILL.
    EXPECT_EQ(status, 128 + SIGKILL);
    Result<bool> there = present(state);
    // The file gets its name by the link, so a kill at that step leaves none. At the two later
    // steps it is already there and must be whole.
    EXPECT_EQ(*there, at != Step::kLink) << faults::StepName(at);
    if (*there) {
      EXPECT_TRUE(ValidStore(state));
    }
    // The next step has to start without a state file, or its link would not be the one that makes
    // it.
    unlink(state.c_str());
  }
  // The fixed seed repeats the same series of delays on every run, though where each kill lands
  // still depends on scheduling.
  std::mt19937 rng(3);
  const int rounds = testing::LongTests() ? 200 : 20;
  for (int round = 0; round < rounds; round++) {
    nevrik::testing::SpawnOptions o;
    o.ready = true;
    nevrik::testing::ChildProcess maker = nevrik::testing::StartRole("state.make_forever", {t.path()}, o);
    ASSERT_TRUE(maker.AwaitReady("the state maker to start"));
    // Waits from 500 to 5499 microseconds, to spread the kills over the child's making and
    // removing.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 5000));
    maker.Signal(SIGKILL);
    EXPECT_EQ(maker.Wait("the killed state maker"), 128 + SIGKILL);
    // Either outcome of a kill is accepted, no file or a valid one; a partial file is what must
    // not appear. One left here is there for the next child to find.
    if (*present(state)) {
      ASSERT_TRUE(ValidStore(state)) << "round " << round;
    }
  }
}

TEST(MakeState, AVolumeWithoutHardLinks) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  // EPERM is what link gives on a file system without hard links.
  faults::ScopedHook hook([](faults::Step s, std::string_view p) -> Error {
    return s == faults::Step::kLink ? SysError("link", EPERM, p) : Error();
  });
  Error e = m->makeState();
  EXPECT_TRUE(IsErrno(e, EPERM));
  // rfind with position 0 matches only at the start, so this compares the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(e.message().rfind("the state file is made by a hard link, which base-dir's volume must keep: ", 0), 0u);
  e = m->lockedDo(Context::Background(), [] { return Noop(); });
  EXPECT_EQ(e.message().rfind("the mailbox's state file: the state file is made by a hard link", 0), 0u);
  std::string listing;
  t.Run("ls -A", &listing);
  EXPECT_EQ(listing, "");  // no state, and no temporary name
}

TEST(MakeState, TwoAtOnceEndOnOneFile) {
  TempDir t;
  auto first = testing::MustMailbox(t.path());
  auto second = testing::MustMailbox(t.path());
  // The second stops just before its link until the first has made the file.
  std::mutex mu;
  std::condition_variable cv;
  bool made = false;
  const auto secondThread = std::this_thread::get_id();
  // A default id stands for no thread, which is how the wait below knows that the second thread
  // has not yet started. It is set under mu.
  std::thread::id waiter;
  faults::ScopedHook hook([&](faults::Step s, std::string_view) -> Error {
    // Only the second thread stops here. The main thread reaches its own link through the same
    // hook, and would otherwise wait for a flag that only it can set.
    if (s == faults::Step::kLink && std::this_thread::get_id() == waiter) {
      std::unique_lock<std::mutex> lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, nevrik::testing::Bound(), [&] { return made; })) << "the first to make the state";
    }
    return {};
  });
  (void)secondThread;
  Error secondErr;
  std::thread th([&] {
    {
      // Set before makeState, so that the hook knows this thread when it comes to its link.
      std::lock_guard<std::mutex> lock(mu);
      waiter = std::this_thread::get_id();
    }
    secondErr = second->makeState();
  });
  // Let the thread reach its link, then make the file here.
  ASSERT_TRUE(nevrik::testing::WaitUntil("the second thread to start", [&] {
    std::lock_guard<std::mutex> lock(mu);
    return waiter != std::thread::id();
  }));
  // Having started is not having reached the link; the pause gives the thread time to get there.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(first->makeState().ok());
  struct stat before{};
  ASSERT_EQ(stat(t.File("state").c_str(), &before), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    made = true;
  }
  cv.notify_all();
  th.join();
  // Read after the join, so the thread's write to it is complete. Finding the file already made
  // counts as success for the second mailbox.
  EXPECT_TRUE(secondErr.ok()) << secondErr.message();
  struct stat after{};
  ASSERT_EQ(stat(t.File("state").c_str(), &after), 0);
  // The same inode shows that the second mailbox kept the first one's file and did not put its own
  // in its place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  std::string listing;
  t.Run("ls -A", &listing);
  // The temporary name used by the loser must be gone as well.
  EXPECT_EQ(listing, "state\n");
  EXPECT_TRUE(first->lockedDo(Context::Background(), [] { return Noop(); }).ok());
  EXPECT_TRUE(second->lockedDo(Context::Background(), [] { return Noop(); }).ok());
}

}  // namespace
}  // namespace nevrik::client
