/*
 * Exercises working keys, passes and the choice of a signer against a mailbox in a temporary
 * directory, with a clock and file faults that the tests control. A working key is a set of three
 * files that share one numbered stem, and the published statement decides whether the identity or
 * such a key signs. A pass is signed that way, kept in the state under the server's name, and
 * handed out again while its time left is in range. Once a serial is recorded as taken, the sets
 * below it are dropped. The calls that make, read or drop keys, and those that sign, run inside
 * k.Locked.
 */
#include "client/work.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/signer.h"
#include "keys_testing.h"
#include "protocol/pass.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::KeyedMailbox;

// Thirty days of 24 hours, not a calendar month: a certificate that begins on 1 March at 11:00
// ends on 31 March at 11:00.
constexpr Duration kMonth = 24h * 30;

// The path without a suffix, which is itself the private key's file; ".pub" and "-cert.pub" are
// added to it for the other two.
std::string Stem(const KeyedMailbox& k, uint64_t n) { return workStem(*k.m, n); }

TEST(WorkingKey, FilesReadByOpenSSH) {
  KeyedMailbox k;
  Error err = k.Locked([&]() -> Error {
    Result<Worker> w = makeWork(*k.m, 7, kMonth);
    if (!w.ok()) return w.error();
    EXPECT_EQ(w->certificate.Serial(), 7u);
    EXPECT_EQ(w->certificate.Lifetime(), kMonth);
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.message();
  // The public key and the certificate are held to the same owner-only mode as the private key.
  for (const std::string& f : {Stem(k, 7), Stem(k, 7) + ".pub", Stem(k, 7) + "-cert.pub"})
    EXPECT_EQ(testing::ModeOf(f), 0600u) << f;

  std::string out;
  ASSERT_EQ(k.dir.Run("ssh-keygen -L -f " + Stem(k, 7) + "-cert.pub", &out), 0) << out;
  EXPECT_NE(out.find("Serial: 7"), std::string::npos) << out;
  EXPECT_NE(out.find("Key ID: \"nevrik-cert-v1\""), std::string::npos) << out;
  EXPECT_NE(out.find("Principals: \n                " + k.m->Address()->String()), std::string::npos) << out;
  // Begins an hour before it was made, ends a month after that.
  EXPECT_NE(out.find("Valid: from 2026-03-01T11:00:00 to 2026-03-31T11:00:00"), std::string::npos) << out;

  // ssh-keygen -y derives the public key from the private file, so equal text shows that the two
  // files belong together.
  ASSERT_EQ(k.dir.Run("ssh-keygen -y -f " + Stem(k, 7), &out), 0) << out;
  // Read takes a path below the directory, so the directory and its slash are cut off the stem.
  EXPECT_EQ(out, k.dir.Read(Stem(k, 7).substr(k.dir.path().size() + 1) + ".pub"));
  // No comment in the key file.
  EXPECT_EQ(out.find(' ', out.find(' ') + 1), std::string::npos) << out;
}

TEST(WorkingKey, WorkerRefusals) {
  KeyedMailbox k;
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 NEVRIK_TRY(makeWork(*k.m, 5, kMonth));
                 return makeWork(*k.m, 6, kMonth).ok() ? Error() : Error::New("6");
               }).ok());
  // The refusal leaves through e, while the lambda itself succeeds, so that the expectation here
  // fails only when the locked run does.
  auto workerErr = [&](uint64_t n) {
    Error e;
    EXPECT_TRUE(k.Locked([&]() -> Error {
                   e = worker(*k.m, n).ok() ? Error() : worker(*k.m, n).error();
                   return {};
                 }).ok());
    return e;
  };
  // The certificate of another working key.
  const std::string cert5 = k.dir.Read("keys/work/5-cert.pub");
  // Key 6's certificate is sound in itself, so only the comparison with key 5 can refuse it.
  k.dir.Write("keys/work/5-cert.pub", k.dir.Read("keys/work/6-cert.pub"));
  Error e = workerErr(5);
  EXPECT_NE(e.message().find("working key 5 does not match its certificate"), std::string::npos) << e.message();
  // With its own certificate back, key 5 must read again: the swap was the only thing wrong.
  k.dir.Write("keys/work/5-cert.pub", cert5);
  EXPECT_TRUE(workerErr(5).ok());

  // Not begun by this clock: not ready.  Ended: a plain refusal.
  k.clock->Set(testing::KeysEpoch() - 2h);
  // The clock stands at 10:00 on 1 March, an hour before the certificate begins at 11:00. Time
  // alone will cure this, which is why it is told apart from a refusal.
  e = workerErr(5);
  EXPECT_TRUE(NotReady(e)) << e.message();
  EXPECT_NE(e.message().find("has not begun"), std::string::npos);
  // An hour past the end: the certificate ran out on 31 March at 11:00, and this sets 12:00 that
  // day.
  k.clock->Set(testing::KeysEpoch() + kMonth);
  e = workerErr(5);
  ASSERT_NE(As<RefusedError>(e), nullptr) << e.message();
  EXPECT_FALSE(NotReady(e));
  EXPECT_NE(e.message().find("has ended"), std::string::npos);

  // No key at all.
  e = workerErr(9);
  EXPECT_NE(e.message().find("this mailbox holds no working key 9: nevrik prekey renew makes one"),
            std::string::npos)
      << e.message();
}

TEST(WorkingKey, InterruptedMakeLeavesReadBackErrorAndIsMadeAgain) {
  for (const std::string suffix : {".pub", "-cert.pub"}) {
    SCOPED_TRACE(suffix);
    KeyedMailbox k;
    // The full path with its suffix keeps the two cases apart: "3-cert.pub" does not end in
    // "3.pub", so the fault hits just the file meant.
    const std::string target = Stem(k, 3) + suffix;
    {
      // The hook lives only in this block. The read and the second make below must run without the
      // fault.
      faults::ScopedHook hook([&](faults::Step step, std::string_view path) -> Error {
        if (step == faults::Step::kRename && std::string(path).ends_with(target)) return Error::New("interrupted");
        return {};
      });
      Error e = k.Locked([&]() -> Error { return makeWork(*k.m, 3, kMonth).ok() ? Error() : Error::New("failed"); });
      EXPECT_FALSE(e.ok());
    }
    // What the broken make left behind must not pass for a working key, whichever of the two files
    // is missing.
    Error e = k.Locked([&]() -> Error {
      Result<Worker> w = worker(*k.m, 3);
      return w.ok() ? Error() : w.error();
    });
    EXPECT_FALSE(e.ok());
    // The second make meets the leftovers of the first under the same serial and must get past
    // them; the read back shows that the set is whole.
    e = k.Locked([&]() -> Error {
      Result<Worker> w = makeWork(*k.m, 3, kMonth);
      if (!w.ok()) return w.error();
      Result<Worker> again = worker(*k.m, 3);
      return again.ok() ? Error() : again.error();
    });
    EXPECT_TRUE(e.ok()) << e.message();
  }
}

TEST(WorkingKey, DropWorkBelowSerial) {
  KeyedMailbox k;
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 for (uint64_t n : {1u, 2u, 6u, 7u, 8u})
                   if (Result<Worker> w = makeWork(*k.m, n, kMonth); !w.ok()) return w.error();
                 return {};
               }).ok());
  // A key without a certificate file, and names that are no serial.
  k.dir.Write("keys/work/4", "key");
  k.dir.Write("keys/work/7x-cert.pub", "x");
  k.dir.Write("keys/work/007-cert.pub", "x");
  k.dir.Write("keys/work/0-cert.pub", "x");
  // Files 0 and 3 are there to catch a loose reading of the names: were "0-cert.pub" or
  // "+3-cert.pub" taken for serial 0 or 3, both below 7, these would be deleted.
  k.dir.Write("keys/work/0", "zero");
  k.dir.Write("keys/work/+3-cert.pub", "x");
  k.dir.Write("keys/work/3", "three");
  // A set with a file already gone.
  ASSERT_EQ(::unlink(k.dir.File("keys/work/2.pub").c_str()), 0);

  // The bound itself stays: with 7, the sets 1, 2 and 6 go, and 7 and 8 are kept.
  ASSERT_TRUE(k.Locked([&] { return dropWork(*k.m, 7); }).ok());
  // Serial 2 has already lost its ".pub"; that must stop neither the removal of its other files
  // nor that of set 6.
  for (uint64_t n : {1u, 2u, 6u})
    for (const std::string suffix : {"", ".pub", "-cert.pub"})
      EXPECT_FALSE(exists(Stem(k, n) + suffix)) << n << suffix;
  for (uint64_t n : {7u, 8u})
    for (const std::string suffix : {"", ".pub", "-cert.pub"}) EXPECT_TRUE(exists(Stem(k, n) + suffix)) << n << suffix;
  for (const char* kept : {"keys/work/4", "keys/work/007-cert.pub", "keys/work/0-cert.pub", "keys/work/0", "keys/work/3", "keys/work/+3-cert.pub"})
    EXPECT_TRUE(exists(k.dir.File(kept))) << kept;
}

// The kept pass, by the time left on it when it is asked for.
TEST(Pass, ReusedWhileMoreThanThirtySecondsAndAtMostTenMinutesLeft) {
  // The rules for reuse are the same whichever key signs, so each case runs with both.
  for (bool certified : {false, true}) {
    SCOPED_TRACE(certified ? "working key" : "identity");
    KeyedMailbox k;
    ASSERT_TRUE(k.Publish(5, certified).ok());
    k.CountFinished();
    std::string first;
    ASSERT_TRUE(k.Locked([&]() -> Error {
                   Result<std::string> p = pass(*k.m, Context::Background());
                   if (!p.ok()) return p.error();
                   first = *p;
                   return {};
                 }).ok());
    Result<protocol::Pass> parsed = protocol::ParsePass(first);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->address(), *k.m->Address());
    const Time end = parsed->not_after();
    // The kept record is the server's name, a line feed, then the pass as it was handed out.
    EXPECT_EQ(k.Get(kBoxBucket, "pass"), "127.0.0.1:9\n" + first);

    struct Case {
      Duration left;
      // Both edges are tried: 600 s is still reused and 601 s is not, 31 s is reused and 30 s is
      // not. More than ten minutes left can come about when the clock goes back.
      bool reused;
    } cases[] = {{600s, true}, {31s, true}, {30s, false}, {601s, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.left).count());
      // The first pass back in place, the clock so far from its end.
      ASSERT_TRUE(k.Locked([&] { return keepPass(*k.m, first); }).ok());
      k.clock->Set(end - c.left);
      k.finishedCalls = 0;
      std::string got;
      ASSERT_TRUE(k.Locked([&]() -> Error {
                     // Set to zero again under the lock, so that calls made on the way in are not
                     // counted as pass's own.
                     k.finishedCalls = 0;
                     Result<std::string> p = pass(*k.m, Context::Background());
                     if (!p.ok()) return p.error();
                     got = *p;
                     return {};
                   }).ok());
      if (c.reused) {
        EXPECT_EQ(got, first);
        EXPECT_EQ(k.finishedCalls, 1);  // pass's own check; no signature
      } else {
        EXPECT_GT(k.finishedCalls, 1);
        Result<protocol::Pass> fresh = protocol::ParsePass(got);
        ASSERT_TRUE(fresh.ok());
        // A new pass runs ten minutes from the whole second of now. With 30 s left on the first,
        // the new one ends 570 s after it.
        EXPECT_EQ(fresh->not_after(), std::chrono::floor<std::chrono::seconds>(k.clock->Now()) + 600s);
        EXPECT_EQ(k.Get(kBoxBucket, "pass"), "127.0.0.1:9\n" + got);
      }
    }
  }
}

TEST(Pass, AnotherServerNameIsReplacedAndNothingPublishedSignsNone) {
  KeyedMailbox k;
  ASSERT_TRUE(k.Publish(5, false).ok());
  ASSERT_TRUE(k.Locked([&] { return pass(*k.m, Context::Background()).ok() ? Error() : Error::New("pass"); }).ok());
  // The clock is not moved in this test, so it is the server's name that makes the kept pass
  // unfit.
  k.Reopen("http://localhost:8443");
  ASSERT_TRUE(k.Locked([&] { return pass(*k.m, Context::Background()).ok() ? Error() : Error::New("pass"); }).ok());
  std::optional<std::string> kept = k.Get(kBoxBucket, "pass");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->starts_with("localhost:8443\n")) << *kept;

  KeyedMailbox none;
  Error e = none.Locked([&]() -> Error {
    Result<std::string> p = pass(*none.m, Context::Background());
    return p.ok() ? Error() : p.error();
  });
  EXPECT_NE(e.message().find("this mailbox has published no prekey"), std::string::npos) << e.message();
  // A refused pass leaves no record behind either.
  EXPECT_FALSE(none.Get(kBoxBucket, "pass"));
}

TEST(Signer, FollowsThePublishedStatement) {
  KeyedMailbox k;
  ASSERT_TRUE(k.Publish(5, false).ok());
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 Result<MailboxSigner> s = currentSigner(*k.m);
                 if (!s.ok()) return s.error();
                 // A statement published without a certificate leaves the signing to the identity
                 // key itself.
                 EXPECT_EQ(s->signer, k.m->identity.get());
                 EXPECT_FALSE(s->certificate);
                 EXPECT_FALSE(*certified(*k.m));
                 EXPECT_FALSE(*madeCertificate(*k.m));
                 return {};
               }).ok());
  // The later statement takes over: the same mailbox now signs with working key 9 and shows its
  // certificate.
  ASSERT_TRUE(k.Publish(9, true).ok());
  ASSERT_TRUE(k.Locked([&]() -> Error {
                 Result<MailboxSigner> s = currentSigner(*k.m);
                 if (!s.ok()) return s.error();
                 EXPECT_NE(s->work, nullptr);
                 EXPECT_EQ(s->certificate->Serial(), 9u);
                 EXPECT_EQ(*rankOf(*k.m, 9), 9u);
                 EXPECT_TRUE(*certified(*k.m));
                 EXPECT_TRUE(*madeCertificate(*k.m));
                 // No prekey 4 was ever published here, so there is no statement to take a rank
                 // from, and the error names the number.
                 Result<uint64_t> none = rankOf(*k.m, 4);
                 EXPECT_NE(none.error().message().find("keeps no statement of prekey 4"), std::string::npos);
                 return {};
               }).ok());
}

TEST(Signer, ServerNameOf) {
  struct Case {
    const char* url;
    const char* name;  // "" for an error
  } cases[] = {
      {"https://Nevrik.Dev", "nevrik.dev"},
      {"https://nevrik.dev:443", "nevrik.dev"},
      {"http://127.0.0.1:8080/base", "127.0.0.1:8080"},
      {"http://[::1]:80", "[::1]"},
      {"not a url", ""},
  };
  // The name is in lower case and without the path. A port is dropped when it is the scheme's
  // default, as 443 for https and 80 for http here, and kept otherwise, as 8080. An IPv6 host
  // keeps its brackets.
  for (const Case& c : cases) {
    Result<std::string> got = serverNameOf(c.url);
    if (*c.name == '\0') {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_NE(got.error().message().find("has no host to name in a pass"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.name);
    }
  }
}

}  // namespace
}  // namespace nevrik::client

namespace nevrik::client {
namespace {

// A failed commit leaves the state as it was, and nothing after it runs.
TEST(WorkingKey, AFailedUpdateChangesNothing) {
  testing::KeyedMailbox k;
  ASSERT_TRUE(k.Publish(5, true).ok());
  ASSERT_TRUE(k.Publish(7, true).ok());
  // The serial is put back to 5 by hand, so that recordTaken of 7 has a change to make and a set
  // below it to drop.
  ASSERT_TRUE(k.Locked([&] { return k.m->update([](Store& s) { return s.put(kBoxBucket, "serial", "5"); }); }).ok());
  struct Case {
    const char* name;
    std::function<Error()> run;
  } cases[] = {
      {"keepPass", [&] { return keepPass(*k.m, "nevrik-pass x"); }},
      {"recordTaken", [&] { return recordTaken(*k.m, 7, "nevrik-pass y", k.clock->Now()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e;
    {
      // Fails the commit step alone, and only within this block, so the state is read below
      // without the fault.
      faults::ScopedHook hook([](faults::Step step, std::string_view) -> Error {
        return step == faults::Step::kCommit ? Error::New("no commit") : Error();
      });
      e = k.Locked(c.run);
    }
    // Deleted files cannot be rolled back with the state. Were set 5 dropped before the commit, a
    // failure would leave serial 5 recorded with its key gone.
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(k.Get(kBoxBucket, "pass"));
    EXPECT_EQ(k.Get(kBoxBucket, "serial"), "5");
    EXPECT_FALSE(takenAt(*k.m, 7));
    EXPECT_TRUE(exists(workStem(*k.m, 5)));  // dropWork did not run
  }
  // The same without the fault: taken, the pass kept, the sets below dropped.
  ASSERT_TRUE(k.Locked([&] { return recordTaken(*k.m, 7, "nevrik-pass y", k.clock->Now()); }).ok());
  EXPECT_EQ(k.Get(kBoxBucket, "serial"), "7");
  EXPECT_EQ(k.Get(kBoxBucket, "pass"), "127.0.0.1:9\nnevrik-pass y");
  // The time taken is kept in whole seconds, so the clock's fraction is cut off before comparing.
  EXPECT_EQ(takenAt(*k.m, 7), std::chrono::floor<std::chrono::seconds>(k.clock->Now()));
  EXPECT_FALSE(exists(workStem(*k.m, 5)));
  EXPECT_TRUE(exists(workStem(*k.m, 7)));
}

}  // namespace
}  // namespace nevrik::client

namespace nevrik::client {
namespace {

// A kept pass whose end lies anywhere a time stamp reaches is judged
// without overflow.
TEST(Pass, KeptRecordsOfAnyEnd) {
  const protocol::Address a;
  const Time now = testing::KeysEpoch();
  // Only the end varies between records; the name, address and signature text stay the same, so a
  // different verdict comes from the end alone.
  auto record = [&](std::string_view end) {
    return "nevrik.dev\nnevrik-pass address=\"" + a.String() + "\", not_after=\"" + std::string(end) +
           "\", signature=\"eA==\"";
  };
  struct Case {
    const char* end;
    bool reused;
  } cases[] = {
      {"2026-03-01T12:10:00Z", true},  {"2026-03-01T12:00:31Z", true}, {"2026-03-01T12:00:30Z", false},
      {"2026-03-01T12:10:01Z", false}, {"1227-03-01T12:05:00Z", false}, {"9999-12-31T23:59:59Z", false},
  };
  // Now is 12:00:00, so 12:10:00 leaves 600 s and 12:00:31 leaves 31 s. The years 1227 and 9999
  // lie about 800 and 8000 years away, while a 64-bit count of nanoseconds spans only some 292
  // years either way.
  for (const Case& c : cases) {
    std::optional<std::string_view> got = reusablePass(record(c.end), "nevrik.dev", a, now);
    EXPECT_EQ(got.has_value(), c.reused) << c.end;
  }
  // The same end was accepted above for nevrik.dev, so the other name alone refuses it.
  EXPECT_FALSE(reusablePass(record("2026-03-01T12:10:00Z"), "other.dev", a, now));
  // A record that stops after the name, with no line feed and no pass, is refused even though the
  // name matches.
  EXPECT_FALSE(reusablePass("nevrik.dev", "nevrik.dev", a, now));
}

}  // namespace
}  // namespace nevrik::client
