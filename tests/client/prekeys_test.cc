// Prekey key files, the prekey records of the state, the identities that
// decrypt, and the retiring and pruning of older prekeys.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "age/age.h"
#include "age/identityfile.h"
#include "age/interop/node_peer.h"
#include "age/x25519.h"
#include "base/syserror.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/prekeys.h"
#include "client/rekey.h"
#include "client/store.h"
#include "client_testing.h"
#include "protocol/stanzas.h"
#include "protocol/timestamp.h"
#include "server/exchange.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testserver::testing::Seal;
using testserver::testing::TestBox;

// Every case counts from this whole second, 2030-03-17T17:46:40Z, so the stamps written out below
// can be compared exactly. PrekeyBox's clock starts here too.
const Time kT = FromUnixSeconds(1'900'000'000);

// Sets TZ for one scope and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library's zone data follows TZ only once tzset has run, and localtime_r need not call
    // it by itself.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ is restored by unsetting it. Setting it to an empty string would be a different
    // state.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Splits at each newline and drops it. A closing newline adds no empty last line, so "a\nb\n"
// gives two lines and "a\n\nb" gives three, the middle one empty. Text after the last newline is
// still a line, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

TEST(KeyFile, WrittenPrivateInThreeLinesWithTheLocalStamp) {
  TempDir t;
  // All three stamps name the one instant kT. Kolkata adds 5:30 to 17:46:40, which gives 23:16:40,
  // and New York is already on summer time in mid-March, four hours behind, which gives 13:46:40.
  struct Case {
    const char* tz;
    std::string stamp;
  } cases[] = {
      {"UTC", "2030-03-17T17:46:40Z"},
      {"Asia/Kolkata", "2030-03-17T23:16:40+05:30"},
      {"America/New_York", "2030-03-17T13:46:40-04:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    // Each turn writes the same path, so the second and third also show that newAgeKey replaces a
    // key file already there.
    const std::string file = t.File("k.agekey");
    ASSERT_TRUE(newAgeKey(file, kT).ok());
    EXPECT_EQ(testing::ModeOf(file), 0600u);
    std::vector<std::string> lines = Lines(t.Read("k.agekey"));
    ASSERT_EQ(lines.size(), 3u);
    // Lines swallows the final newline, so its presence has to be checked on the raw text.
    EXPECT_EQ(t.Read("k.agekey").back(), '\n');
    EXPECT_EQ(lines[0], "# created: " + c.stamp);
    Result<std::string> r = ageRecipient(file);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(lines[1], "# public key: " + *r);
    // The public line is checked against the secret one: the recipient derived from line three
    // must equal both what ageRecipient reports and what line two says.
    Result<age::HybridIdentity> id = age::HybridIdentity::Parse(lines[2]);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->ToRecipient().String(), *r);
    EXPECT_EQ(keyType(file), kHybridKeyType);
  }
}

TEST(KeyFile, ReadingRefusesWhatIsNoPrivateHybridKey) {
  TempDir t;
  Result<age::X25519Identity> x = age::X25519Identity::Generate();
  ASSERT_TRUE(x.ok());
  // A well-formed key of the other type, behind a comment and a blank line. readAgeKeys accepts
  // it, while ageRecipient and keyType, which want a hybrid key, do not. The "open" case reuses it
  // so that its mode is the one thing wrong with it.
  const std::string other = "# an X25519 key\n\n" + ToString(x->String().span()) + "\n";
  struct Case {
    std::string name, content;
    mode_t mode;
    std::string words;  // the start of ageRecipient's error; "" none
    bool parses;        // readAgeKeys succeeds
  } cases[] = {
      {"x25519", other, 0600, t.File("x25519") + " holds an unknown key type", true},
      {"empty", "", 0600, t.File("empty") + ": not a valid age identity: the file holds no identity", false},
      {"comments", "# created: now\n#\n \r\n", 0600, t.File("comments") + ": not a valid age identity", false},
      {"junk", "# ok\nAGE-PLUGIN-FOO-1XYZ\n", 0600, t.File("junk") + ": not a valid age identity: line 2", false},
      {"bad-bech32", "AGE-SECRET-KEY-PQ-1QQQQ\n", 0600, t.File("bad-bech32") + ": line 1: not a valid age identity",
       false},
      {"open", other, 0640, "the mailbox's file " + t.File("open") + " is accessible by others (mode 0640)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.Write(c.name, c.content);
    // The mode is set explicitly after writing, so that neither the umask nor the way Write
    // creates files decides the case.
    ASSERT_EQ(chmod(t.File(c.name).c_str(), c.mode), 0);
    EXPECT_EQ(readAgeKeys(t.File(c.name)).ok(), c.parses);
    Result<std::string> r = ageRecipient(t.File(c.name));
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test. What
    // follows the prefix is left open.
    EXPECT_EQ(r.error().message().rfind(c.words, 0), 0u) << r.error().message();
    EXPECT_EQ(keyType(t.File(c.name)), "");
  }
  // A secret never reaches the words.
  t.Write("secret", "AGE-SECRET-KEY-PQ-1" + std::string(40, 'Q') + "\n");
  ASSERT_EQ(chmod(t.File("secret").c_str(), 0600), 0);
  // The body of the bad key is forty Qs, so even a short excerpt of it in the message would
  // contain four in a row.
  EXPECT_EQ(readAgeKeys(t.File("secret")).error().message().find("QQQQ"), std::string::npos);
  // A missing file keeps its errno through readAgeKeys, so a caller can tell it from a file that
  // is there but unreadable as a key.
  EXPECT_TRUE(IsErrno(readAgeKeys(t.File("missing")).error(), ENOENT));
}

TEST(KeyFile, SerialOfItsName) {
  // A serial has one spelling: plain decimal from 1 to 9007199254740991, which is 2^53 - 1,
  // followed by exactly one ".agekey". Zero, a leading zero, a sign and the next higher number
  // give no serial. Directories before the name are ignored.
  const std::map<std::string, std::optional<uint64_t>> cases = {
      {"1.agekey", 1},
      {"/a/b/prekeys/1900000000.agekey", 1900000000},
      {"9007199254740991.agekey", 9007199254740991},
      {"0.agekey", std::nullopt},
      {"007.agekey", std::nullopt},
      {"9007199254740992.agekey", std::nullopt},
      {"5.agekey.agekey", std::nullopt},
      {".agekey", std::nullopt},
      {"5", std::nullopt},
      {"5.age", std::nullopt},
      {"+5.agekey", std::nullopt},
      {"5.agekey/", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(serialOfKeyFile(path), want) << path;
}

TEST(Records, DecimalValues) {
  // An absent value reads as 0, but an empty one is an error. The largest 64-bit number passes and
  // one more is refused rather than wrapped, and signs, spaces, newlines and leading zeros are
  // refused as well.
  const std::map<std::optional<std::string>, std::optional<uint64_t>> cases = {
      {std::nullopt, 0},
      {"0", 0},
      {"1900000000", 1900000000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"012", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1\n", std::nullopt},
      {"", std::nullopt},
      {"-0", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(absent)"));
    Result<uint64_t> n = decimal(value, "serial");
    // This asks whether a number is expected, not whether it is nonzero: the first two cases
    // expect 0 and must take this branch.
    if (want) {
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, *want);
    } else {
      EXPECT_EQ(n.error().message(), "the mailbox's state file holds a serial that is no number");
    }
  }
}

TEST(Records, PrekeyRecordIsCompactInDeclaredOrder) {
  PrekeyRecord r;
  r.Statement = json::Bytes(AsBytes("a<b>&"));
  r.Signature = json::Bytes(AsBytes("s"));
  r.Made = "2030-03-17T17:46:40Z";
  // While taken and going are unset they are left out entirely. The angle brackets and ampersand
  // of the statement travel as base64, so no JSON escaping touches them.
  EXPECT_EQ(json::Marshal(r), R"({"statement":"YTxiPiY=","signature":"cw==","made":"2030-03-17T17:46:40Z"})");
  r.Taken = "2030-03-17T18:00:00Z";
  r.Going = true;
  const std::string text = json::Marshal(r);
  EXPECT_EQ(text, R"({"statement":"YTxiPiY=","signature":"cw==","made":"2030-03-17T17:46:40Z",)"
                  R"("taken":"2030-03-17T18:00:00Z","going":true})");
  // The serial 7 is no part of the JSON. It is passed in for the words of an error, as the loop
  // below checks.
  Result<PrekeyRecord> back = readPrekeyRecord(text, 7);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Statement, r.Statement);
  EXPECT_TRUE(back->Going);

  // In order: no text, the wrong JSON type, base64 without its padding, a number for a string, a
  // string for a boolean, and a repeated key. The last must be an error and not a case of the
  // later value winning.
  for (const char* bad : {"", "[]", R"({"statement":"YQ"})", R"({"made":1})", R"({"going":"yes"})",
                          R"({"made":"a","made":"b"})"}) {
    SCOPED_TRACE(bad);
    Result<PrekeyRecord> e = readPrekeyRecord(bad, 7);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message().rfind("the mailbox's state file keeps no statement of prekey 7 it can read: ", 0), 0u)
        << e.error().message();
  }
}

// A mailbox with a state file and an identity, and statements of its own
// identity to record.
// removePrekey(100) in the mailbox args[0] of the identity document
// args[1] on a clock at args[2] (ns), as PrekeyBox opens it, ended with exit
// status 9 at the args[4]-th step of kind args[3].
NEVRIK_CHILD_ROLE("prekeys.remove", args) {
  Options o;
  // The count is in the clock's own units, as RemovalInterruptedIsFinishedByPrune takes it from
  // time_since_epoch, so the child runs at the parent's instant.
  o.Now = std::make_shared<FakeClock>(Time(Duration(std::stoll(args.at(2)))));
  std::unique_ptr<Mailbox> m = testing::MustMailbox(args.at(0), o);
  Result<protocol::Identity> id = protocol::ParseIdentity(args.at(1));
  if (!id.ok()) return 3;
  m->setIdentityForTest(*id);
  const auto step = static_cast<faults::Step>(std::stoi(args.at(3)));
  const int nth = std::stoi(args.at(4));
  // The count lives inside the closure, which is why the lambda is mutable. Only calls of the
  // wanted step advance it, and the others pass untouched.
  faults::SetHook([step, nth, seen = 0](faults::Step s, std::string_view) mutable -> Error {
    // _exit runs no destructors and flushes nothing, so the directory is left as a killed process
    // would leave it.
    if (s == step && ++seen == nth) _exit(9);
    return {};
  });
  // Status 0 means the removal ran to its end and 1 that it failed. Neither is 9, so a parent
  // expecting 9 notices when the step was never reached.
  return m->lockedDo(Context::Background(), [&] { return removePrekey(*m, 100); }).ok() ? 0 : 1;
}

// Runs the prekey functions on a real mailbox directory with real key files and state. Put, Get,
// Make, Recorded and Opens each take the write lock for themselves, so the tests call them outside
// Locked. FileThere takes no lock and is used on both sides.
class PrekeyBox : public ::testing::Test {
 protected:
  void SetUp() override { Open(t.path()); }

  // m: a mailbox of the box's identity in dir, with its prekeys and work
  // directories.
  void Open(const std::string& dir) {
    Options o;
    o.Now = clock;
    // The clock and the box's identity are shared by every mailbox opened here. Assigning m closes
    // the mailbox before it only after the new one is open.
    m = testing::MustMailbox(dir, o);
    m->setIdentityForTest(box.identity);
    ASSERT_TRUE(makeDir(m->path({"prekeys"})).ok());
    ASSERT_TRUE(makeDir(m->path({"work"})).ok());
  }
  // m afresh in a new directory, for the next case of a table.
  void Afresh() {
    // Earlier directories stay until the fixture ends. The statements map is not cleared either,
    // so an entry holds good only for serials the current case has made again.
    fresh.push_back(std::make_unique<TempDir>());
    Open(fresh.back()->path());
  }

  // f under the write lock.
  Error Locked(const std::function<Error()>& f) { return m->lockedDo(Context::Background(), f); }

  // Writes the raw value in an update of its own, past putPrekey and the other typed writers. That
  // is how the tests plant values those would not produce.
  Error Put(std::string_view bucket, std::string_view key, std::string_view value) {
    return Locked([&] { return m->update([&](Store& s) { return s.put(bucket, key, value); }); });
  }
  // Returns nothing for an absent key and an empty string for a key kept with an empty value. The
  // adopted entries are of the second kind, so tests ask has_value and not for content.
  std::optional<std::string> Get(std::string_view bucket, std::string_view key) {
    std::optional<std::string> out;
    EXPECT_TRUE(Locked([&] {
                  return m->view([&](Store& s) -> Error {
                    out = s.get(bucket, key);
                    return {};
                  });
                }).ok());
    return out;
  }

  // A key file for serial and, unless only_file, its record: a statement
  // of the file's recipient ending at not_after, "made" an hour before it
  // began, "taken" when given.
  void Make(uint64_t serial, Time not_after, std::optional<Time> taken = std::nullopt, bool only_file = false) {
    // The key file comes first because the statement must name its recipient. Only then does a
    // message sealed to the statement open with this file. A failed assertion here ends Make
    // alone, and the test that called it goes on.
    const std::string file = prekeyFile(*m, serial);
    ASSERT_TRUE(newAgeKey(file, kT).ok());
    // Without a record, not_after and taken go unused, and the statements map gets no entry for
    // the serial.
    if (only_file) return;
    Result<std::string> r = ageRecipient(file);
    ASSERT_TRUE(r.ok());
    TestBox::Signed s = box.Prekey(serial, not_after, 0, nullptr, *r);
    PrekeyRecord rec;
    rec.Statement = json::Bytes(AsBytes(s.statement));
    rec.Signature = json::Bytes(AsBytes(s.signature));
    // The making time is kT for each serial, so cases can differ only in the end of the statement
    // and in the taken time.
    rec.Made = protocol::FormatTime(kT);
    if (taken) rec.Taken = protocol::FormatTime(*taken);
    ASSERT_TRUE(Locked([&] { return m->update([&](Store& st) { return putPrekey(st, serial, rec); }); }).ok());
    // Kept for Opens, which seals to the statement, and for madeKey, which derives a state key
    // from it.
    statements[serial] = s.statement;
  }
  // Lays down the three working files of a serial: for 100 they are 100, 100.pub and 100-cert.pub.
  // Their content is a single letter, as the tests look only at whether they are there.
  void Work(uint64_t serial) {
    const std::string n = std::to_string(serial);
    for (const std::string& name : {n, n + ".pub", n + "-cert.pub"}) {
      ASSERT_TRUE(writeFile(m->path({"work", name}), "x").ok());
    }
  }
  std::vector<uint64_t> Recorded() {
    // The callback returns no error of its own, so a failure of prekeys shows up in p and is
    // reported apart from a failure to lock. The caller then gets an empty list.
    Result<std::vector<uint64_t>> p = std::vector<uint64_t>();
    EXPECT_TRUE(Locked([&] {
                  p = prekeys(*m);
                  return Error();
                }).ok());
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : std::vector<uint64_t>();
  }
  // Decrypts a message sealed to serial's statement with the mailbox's
  // identities.
  Error Opens(uint64_t serial) {
    const std::string c = Seal(statements[serial], "hello");
    // Starting as an error means that a callback that never ran cannot pass for a decryption.
    Result<RawBuffer> plain = Error::New("not read");
    Error e = Locked([&]() -> Error {
      Result<PrekeyIdentities> ids = prekeyIdentities(*m);
      if (!ids.ok()) return ids.error();
      plain = decrypt(AsBytes(c), *ids);
      return {};
    });
    // A failure to lock or to read the identities is returned before the decryption's own, because
    // plain still holds its first value in that case.
    if (!e.ok()) return e;
    if (!plain.ok()) return plain.error();
    return ToString(*plain) == "hello" ? Error() : Error::New("wrong plaintext");
  }
  // A check that fails counts as present, so a test that expects a file to be gone fails instead
  // of passing by accident.
  bool FileThere(const std::string& path) { return present(path).value_or(true); }

  // Declared before m, as fresh is, so the mailbox is destroyed while its directory still exists.
  TempDir t;
  std::vector<std::unique_ptr<TempDir>> fresh;  // Afresh's directories, outliving m
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kT);
  std::unique_ptr<Mailbox> m;
  TestBox box{7};
  std::map<uint64_t, std::string> statements;
};

TEST_F(PrekeyBox, StateValues) {
  // recordPublished only raises box/serial.
  for (const auto& step : std::vector<std::pair<uint64_t, std::string>>{{5, "5"}, {3, "5"}, {9, "9"}}) {
    const uint64_t raise = step.first;
    const std::string& want = step.second;
    // Publishing 3 after 5 leaves "5" in place, and 9 then raises it.
    ASSERT_TRUE(Locked([&] { return m->update([&](Store& s) { return recordPublished(s, raise); }); }).ok());
    EXPECT_EQ(Get("box", "serial"), want);
  }
  ASSERT_TRUE(Put("box", "serial", "09").ok());
  Error e = Locked([&] { return publishedSerial(*m).error(); });
  EXPECT_EQ(e.message(), "the mailbox's state file holds a serial that is no number");
  // A kept serial that does not read stops the raise. It is not treated as 0 and overwritten, so
  // the bad value is still there for the next check.
  EXPECT_FALSE(Locked([&] { return m->update([&](Store& s) { return recordPublished(s, 20); }); }).ok());
  EXPECT_EQ(Get("box", "serial"), "09");  // a failed update writes nothing

  // takenAt: the record's own, else none.
  Make(10, kT + 48h, kT + 2h);
  Make(11, kT + 48h);
  // Serial 12 has a record that reads but whose taken is no time, and 13 has one that is not even
  // JSON. Both give no taken time instead of an error.
  ASSERT_TRUE(Put("prekeys", serialKey(12), R"({"statement":"","signature":"","made":"x","taken":"nonsense"})").ok());
  ASSERT_TRUE(Put("prekeys", serialKey(13), "{").ok());
  Locked([&] {
    EXPECT_EQ(takenAt(*m, 10), kT + 2h);
    // 11 has a record without a taken time and 14 has no record at all. All four look alike to a
    // caller of takenAt.
    for (uint64_t none : {11u, 12u, 13u, 14u}) EXPECT_EQ(takenAt(*m, none), std::nullopt) << none;
    return Error();
  }).ok();

  // A key that is no serial stops the walk with the store's words.
  ASSERT_TRUE(Put("prekeys", "short", "{}").ok());
  e = Locked([&] { return prekeys(*m).error(); });
  EXPECT_EQ(e.message(), "the mailbox's state file holds a prekey under a key that is no serial");
}

// A record and a statement read once are remembered for the run only with
// the bytes they were read from: kept bytes that change are read again.
TEST_F(PrekeyBox, KeptRecordsAreReadAgainWhenTheirBytesChange) {
  Make(20, kT + 48h);
  const std::string good = *Get("prekeys", serialKey(20));
  std::string notKey = statements[20];
  // Cuts out the recipient's line alone, from after the newline before "age1" up to the next
  // newline. The rest of the statement stays as signed, so the recipient is what the reading trips
  // over.
  const size_t at = notKey.find("\nage1");
  ASSERT_NE(at, std::string::npos);
  notKey.replace(at + 1, notKey.find('\n', at + 1) - at - 1, "age1notarecipient");
  PrekeyRecord bad;
  bad.Statement = json::Bytes(AsBytes(notKey));
  bad.Signature = json::Bytes(AsBytes(std::string_view("sig")));
  bad.Made = "2026-01-02T03:04:05Z";
  // Were results remembered by serial alone, the third step would still hand out the good
  // statement. The fourth shows that a failed reading does not stick once the good bytes return.
  struct Step {
    const char* what;
    std::string value;
    bool reads;
    std::string made;
  } steps[] = {
      {"kept", good, true, protocol::FormatTime(kT)},
      {"again", good, true, protocol::FormatTime(kT)},
      {"its key no recipient", json::Marshal(bad), false, bad.Made},
      {"back", good, true, protocol::FormatTime(kT)},
  };
  for (const Step& step : steps) {
    // Every step writes the value again, the second with identical bytes, so what counts is the
    // content and not whether a write took place.
    ASSERT_TRUE(Put("prekeys", serialKey(20), step.value).ok()) << step.what;
    Locked([&] {
      Result<std::optional<PrekeyRecord>> r = prekeyOf(*m, 20);
      // The record itself reads in all four steps. With the bad key only prekeyStatement fails,
      // which looks inside the statement.
      EXPECT_TRUE(r.ok() && *r && (*r)->Made == step.made) << step.what;
      Result<protocol::Prekey> p = prekeyStatement(*m, 20);
      EXPECT_EQ(p.ok(), step.reads) << step.what;
      if (!step.reads) {
        EXPECT_TRUE(Is(p.error(), protocol::ErrNotAgeRecipient)) << step.what;
      }
      return Error();
    }).ok();
  }
}

TEST_F(PrekeyBox, IdentitiesOfTheKeyFilesTheStateNames) {
  Locked([&] {
    // A state that names no key is an error of its own, not an empty list of identities.
    EXPECT_TRUE(Is(prekeyIdentities(*m).error(), ErrNoPrekeys));
    return Error();
  }).ok();
  Make(100, kT + 48h);                                  // recorded
  Make(200, kT + 48h);                                  // recorded, made in the key file named next
  Make(300, kT + 48h, std::nullopt, /*only_file=*/true);  // the intent's: no statement yet
  Make(400, kT + 48h, std::nullopt, true);              // adopted
  Make(500, kT + 48h, std::nullopt, true);              // named by nothing
  // The two names are kept differently: the intent holds its serial as a plain decimal value,
  // while an adopted serial is the key of an entry with an empty value.
  ASSERT_TRUE(Put("intent", "renewal", "300").ok());
  ASSERT_TRUE(Put("adopted", serialKey(400), "").ok());
  // These hold working keys under names that serialOfKeyFile refuses, so nothing but the name
  // keeps them out.
  for (const char* odd : {"0.agekey", "007.agekey", "9007199254740992.agekey"}) {
    ASSERT_TRUE(newAgeKey(m->path({"prekeys", odd}), kT).ok());
  }
  // Encrypts straight to a key file's recipient without going through a statement, so it also
  // works for files that have no record.
  auto sealTo = [&](const std::string& file) {
    Result<std::string> r = ageRecipient(file);
    EXPECT_TRUE(r.ok());
    Result<age::HybridRecipient> rec = age::HybridRecipient::Parse(*r);
    Result<Buffer> c = age::Encrypt(*rec, AsBytes("sealed"));
    return c.ok() ? *c : Buffer();
  };
  Result<PrekeyIdentities> ids = Error::New("not read");
  ASSERT_TRUE(Locked([&] {
                // The callback returns the result's own error, which is no error when the
                // identities were read, so the one assertion covers both the lock and the reading.
                ids = prekeyIdentities(*m);
                return ids.error();
              }).ok());
  // Four are named: two by records, one by the intent and one by adoption. The file of 500 and the
  // three odd names add nothing.
  EXPECT_EQ(ids->size(), 4u);
  for (uint64_t serial : {100u, 200u, 300u, 400u}) {
    Result<RawBuffer> plain = decrypt(sealTo(prekeyFile(*m, serial)), *ids);
    ASSERT_TRUE(plain.ok()) << serial << ": " << plain.error().message();
    EXPECT_EQ(ToString(*plain), "sealed");
  }
  for (std::string unnamed : {"500.agekey", "0.agekey", "007.agekey", "9007199254740992.agekey"}) {
    // Each of these files is there and holds a good key. The failure must be that no identity
    // matched, not that a file could not be read.
    EXPECT_TRUE(Is(decrypt(sealTo(m->path({"prekeys", unnamed})), *ids).error(), age::ErrNoIdentityMatched))
        << unnamed;
  }

  // A named file that does not read stops the whole reading.
  ASSERT_EQ(chmod(prekeyFile(*m, 400).c_str(), 0644), 0);
  Locked([&] {
    Error e = prekeyIdentities(*m).error();
    EXPECT_NE(e.message().find("is accessible by others"), std::string::npos) << e.message();
    return Error();
  }).ok();
}

TEST_F(PrekeyBox, DecryptWantsExactlyOneNativeStanza) {
  Make(1, kT + 48h);
  Result<std::string> text = ageRecipient(prekeyFile(*m, 1));
  ASSERT_TRUE(text.ok());
  Result<age::HybridRecipient> mine = age::HybridRecipient::Parse(*text);
  ASSERT_TRUE(mine.ok());

  // Wraps to this mailbox's key and to another hybrid key.
  struct Both final : age::Recipient {
    // Only pointers are kept, so the recipients must outlive this object. That is why theirs and
    // plain below are named variables and not temporaries.
    Both(const age::Recipient* first, const age::Recipient* second) : a(first), b(second) {}
    const age::Recipient* a;
    const age::Recipient* b;
    Result<std::vector<age::Stanza>> Wrap(const age::FileKey& key) const override {
      // Both wrap the same file key, so either holder could open the file. The second recipient's
      // stanzas follow the first's, and an error from either fails the whole wrapping.
      Result<std::vector<age::Stanza>> x = a->Wrap(key), y = b->Wrap(key);
      if (!x.ok()) return x;
      if (!y.ok()) return y;
      x->insert(x->end(), y->begin(), y->end());
      return x;
    }
  };
  Result<age::HybridIdentity> stranger = age::HybridIdentity::Generate();
  Result<age::X25519Identity> x25519 = age::X25519Identity::Generate();
  ASSERT_TRUE(stranger.ok() && x25519.ok());
  age::HybridRecipient theirs = stranger->ToRecipient();
  age::X25519Recipient plain = x25519->ToRecipient();
  // This gives two stanzas of the hybrid type, while mixed gives one hybrid and one X25519. Only
  // the hybrid ones count as native.
  Both two(&*mine, &theirs);
  Both mixed(&*mine, &plain);

  PrekeyIdentities ids;
  ASSERT_TRUE(Locked([&] {
                Result<PrekeyIdentities> r = prekeyIdentities(*m);
                if (r.ok()) ids = std::move(*r);
                return r.error();
              }).ok());
  auto enc = [](const age::Recipient& r, std::string_view p) {
    Result<Buffer> c = age::Encrypt(r, AsBytes(p));
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : Buffer();
  };
  // Refused although one of the two stanzas is for this mailbox and would open: the count is what
  // decides.
  EXPECT_TRUE(Is(decrypt(enc(two, "x"), ids).error(), ErrManyNativeStanzas));
  EXPECT_TRUE(Is(decrypt(enc(plain, "x"), ids).error(), ErrNoNativeStanza));
  EXPECT_TRUE(Is(decrypt(AsBytes("age-encryption.org/v1\n-> broken"), ids).error(), protocol::ErrAgeHeader));
  Result<RawBuffer> opened = decrypt(enc(mixed, "both"), ids);  // one native stanza beside another type
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(ToString(*opened), "both");

  // The sink form hands over every chunk of a large body.
  std::string big(200 * 1024, 'z');
  big[12345] = 'y';
  std::string got;
  ASSERT_TRUE(decrypt(enc(*mine, big), ids, [&](ByteSpan chunk) -> Error {
                got.append(AsText(chunk));
                return {};
              }).ok());
  EXPECT_EQ(got, big);
}

TEST_F(PrekeyBox, BeginDiscardsTheFilesOfAnUnkeptMaking) {
  struct Case {
    const char* name;
    bool keep_record;     // the earlier intent kept its statement
    uint64_t next;        // the serial begun now
    bool files_stay;
  } cases[] = {
      {"unkept, other serial", false, 6, false},
      {"kept, other serial", true, 6, true},
      {"unkept, same serial", false, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one mailbox, so each first drops the record of 5 that the case before may
    // have left and names 5 as the earlier intent. Deleting a record that is not there is no
    // error, as the first turn relies on.
    ASSERT_TRUE(Locked([&] {
                  return m->update([&](Store& s) -> Error {
                    NEVRIK_TRY(s.del("prekeys", serialKey(5)));
                    return s.put("intent", "renewal", "5");
                  });
                }).ok());
    Make(5, kT + 48h, std::nullopt, !c.keep_record);
    Work(5);
    // The files of 5 go only when 5 was left without a record and another serial is begun.
    // Beginning 5 again keeps them, and so does a record, since the state still needs that key.
    ASSERT_TRUE(Locked([&] { return begin(*m, c.next); }).ok());
    EXPECT_EQ(Get("intent", "renewal"), std::to_string(c.next));
    for (const std::string& f : {prekeyFile(*m, 5), m->path({"work", "5"}), m->path({"work", "5.pub"}),
                                 m->path({"work", "5-cert.pub"})}) {
      EXPECT_EQ(FileThere(f), c.files_stay) << f;
    }
  }
  // An intent that does not read stops begin, because it could not tell whose files to discard.
  ASSERT_TRUE(Put("intent", "renewal", "x").ok());
  EXPECT_EQ(Locked([&] { return begin(*m, 7); }).message(),
            "the mailbox's state file holds a renewal that is no number");
}

// Retirement: the published serial b and the older ones, by their taken
// times relative to now.
TEST_F(PrekeyBox, RetiringOlderPrekeys) {
  struct Case {
    const char* name;
    std::optional<Duration> taken300, taken200;  // before now
    bool adopted50;                               // an adopted serial with no record below
    std::vector<uint64_t> left;
  } cases[] = {
      {"published taken 61 min before", 61min, 2h, false, {300}},
      {"published 59 min, newest older 2 h", 59min, 2h, false, {200, 300}},
      {"published 59 min, newest older 30 min", 59min, 30min, false, {100, 200, 300}},
      {"published never taken, newest older 2 h", std::nullopt, 2h, false, {200, 300}},
      {"published exactly 1 h", 1h, 1h, false, {100, 200, 300}},
      {"adopted goes with the others", 59min, 2h, true, {200, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Afresh();
    // The statements end at kT + 2000h, long after this now, so nothing here goes because it has
    // expired.
    const Time now = kT + 1000h;
    // 100 was taken five hours ago in each case, so its fate depends on 200 and 300 and not on its
    // own taken time.
    Make(100, kT + 2000h, now - 5h);
    Make(200, kT + 2000h, c.taken200 ? std::optional<Time>(now - *c.taken200) : std::nullopt);
    Make(300, kT + 2000h, c.taken300 ? std::optional<Time>(now - *c.taken300) : std::nullopt);
    ASSERT_TRUE(Put("box", "serial", "300").ok());
    if (c.adopted50) {
      // A key file and an adopted entry without a record. Being below 200 it is dropped as 100 is,
      // and both the entry and the file must go.
      Make(50, kT + 2000h, std::nullopt, true);
      ASSERT_TRUE(Put("adopted", serialKey(50), "").ok());
    }
    ASSERT_TRUE(Locked([&] { return dropRetired(*m, now); }).ok());
    EXPECT_EQ(Recorded(), c.left);
    if (c.adopted50) {
      EXPECT_EQ(Get("adopted", serialKey(50)).has_value(), false);
      EXPECT_FALSE(FileThere(prekeyFile(*m, 50)));
    }
    for (uint64_t s : {100u, 200u, 300u}) {
      bool kept = std::find(c.left.begin(), c.left.end(), s) != c.left.end();
      EXPECT_EQ(FileThere(prekeyFile(*m, s)), kept) << s;
    }
  }
  // One older serial stays while the published one is young; a serial both
  // recorded and adopted is listed twice and kept as one.
  {
    Afresh();
    const Time now = kT + 1000h;
    // 200 was taken five hours ago but is the newest older serial, and 300 was taken only ten
    // minutes ago, so 200 must stay.
    Make(200, kT + 2000h, now - 5h);
    Make(300, kT + 2000h, now - 10min);
    ASSERT_TRUE(Put("box", "serial", "300").ok());
    ASSERT_TRUE(Locked([&] { return dropRetired(*m, now); }).ok());
    EXPECT_EQ(Recorded(), (std::vector<uint64_t>{200, 300}));
    Make(100, kT + 2000h, now - 5h);
    // 200 now stands in both lists. Were its two entries treated as two serials, the second would
    // count as older than the newest older one and be dropped. 100 does go, since 200 was taken
    // over an hour ago.
    ASSERT_TRUE(Put("adopted", serialKey(200), "").ok());
    ASSERT_TRUE(Locked([&] { return dropRetired(*m, now); }).ok());
    EXPECT_EQ(Recorded(), (std::vector<uint64_t>{200, 300}));
    EXPECT_TRUE(Get("adopted", serialKey(200)).has_value());
  }
}

TEST_F(PrekeyBox, PruningSevenDaysAfterTheEnd) {
  const Time end = kT + 100h;
  struct Case {
    const char* name;
    Duration since_end;
    bool pruned;
  } cases[] = {
      {"ended exactly 7 days before", 168h, true},
      {"ended 7 days less a second before", 168h - 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Afresh();
    // 100, 200 and 300 share one end, so when the last two survive it is because one is published
    // and the other is the highest, not because of their dates.
    Make(100, end);
    Make(200, end);                 // the published one: never pruned
    Make(300, end);                 // the highest: never pruned
    Make(10, kT, std::nullopt, true);   // adopted, with the record of 100 above it
    Make(400, kT, std::nullopt, true);  // adopted, with no record above it
    // An adopted serial has no statement and so no end of its own. 10 goes together with 100, the
    // next record above it, whereas 400 has no record above to judge it by and stays.
    ASSERT_TRUE(Put("adopted", serialKey(10), "").ok());
    ASSERT_TRUE(Put("adopted", serialKey(400), "").ok());
    ASSERT_TRUE(Put("box", "serial", "200").ok());
    ASSERT_TRUE(Locked([&] { return prune(*m, Time{}); }).ok());  // the zero time removes nothing
    EXPECT_EQ(Recorded(), (std::vector<uint64_t>{100, 200, 300}));
    ASSERT_TRUE(Locked([&] { return prune(*m, end + c.since_end); }).ok());
    EXPECT_EQ(Recorded(), (c.pruned ? std::vector<uint64_t>{200, 300} : std::vector<uint64_t>{100, 200, 300}));
    EXPECT_EQ(Get("adopted", serialKey(10)).has_value(), !c.pruned);
    EXPECT_EQ(FileThere(prekeyFile(*m, 10)), !c.pruned);
    EXPECT_TRUE(Get("adopted", serialKey(400)).has_value());
    EXPECT_TRUE(FileThere(prekeyFile(*m, 400)));
  }
}

// removePrekey stopped after each durable step, by a failure and by a
// killed child: the next prune finishes it, and meanwhile nothing else
// minds the going record.
TEST_F(PrekeyBox, RemovalInterruptedIsFinishedByPrune) {
  // Each stop is an operation at which the removal is cut short. The order of the table is the
  // order of the work: mark the record, remove the files, delete the records.
  struct Stop {
    faults::Step step;
    int nth;  // the nth call of that step within removePrekey
  } stops[] = {
      {faults::Step::kCommit, 1},  // marking it going
      {faults::Step::kRemove, 1},  // the key file
      {faults::Step::kRemove, 2},  // the working key
      {faults::Step::kRemove, 4},  // the certificate
      {faults::Step::kCommit, 2},  // deleting the records
  };
  // The same stops are run twice, once with an error returned inside this process and once with
  // the process itself gone, when no cleanup of its own can run.
  for (bool kill : {false, true}) {
    for (const Stop& stop : stops) {
      SCOPED_TRACE(std::string(faults::StepName(stop.step)) + " #" + std::to_string(stop.nth) +
                   (kill ? " killed" : " failed"));
      Afresh();
      Make(100, kT + 48h);
      Work(100);
      Make(200, kT + 48h);
      ASSERT_TRUE(Put("box", "serial", "200").ok());
      ASSERT_TRUE(Put("made", madeKey(statements[100]), serialKey(100)).ok());

      int seen = 0;
      faults::Hook hook = [&](faults::Step s, std::string_view path) -> Error {
        // The count advances only for the wanted step, since the first test short-circuits. Once
        // the nth call has passed, later ones go through.
        if (s != stop.step || ++seen != stop.nth) return {};
        return SysError("interrupted", EIO, path);
      };
      if (kill) {
        // The child opens the same directory and takes the same lock, which is free because this
        // process is outside Locked. It sets a hook of its own from the step and count passed as
        // text.
        const int status = nevrik::testing::RunRole(
            "prekeys.remove",
            {m->dir, box.identity.Document(), std::to_string(clock->Now().time_since_epoch().count()),
             std::to_string(static_cast<int>(stop.step)), std::to_string(stop.nth)},
            "the removal stopped at its step");
        ASSERT_EQ(status, 9);
      } else {
        faults::ScopedHook scoped(hook);
        ASSERT_FALSE(Locked([&] { return removePrekey(*m, 100); }).ok());
      }

      // Meanwhile: no key file is unnamed, the going record is not lost,
      // and the rest decrypts.
      Locked([&] {
        // The file of 100 may be gone by now, but its record is marked going, so it must not be
        // reported as lost.
        Result<std::vector<uint64_t>> lost = lostPrekeys(*m);
        EXPECT_TRUE(lost.ok() && lost->empty());
        Result<NamedKeys> named = Error::New("not read");
        EXPECT_TRUE(m->view([&](Store& s) {
                       named = namedKeys(s);
                       return named.error();
                     }).ok());
        // Whether the file is still there depends on the stop. If it is, the state must still name
        // it, or it would be a key file nobody accounts for.
        if (FileThere(prekeyFile(*m, 100))) {
          EXPECT_TRUE((*named)(100));
        }
        return Error();
      }).ok();
      EXPECT_TRUE(Opens(200).ok());

      // Stopped before it was marked going, nothing of it has begun, and it
      // stays whole; else prune completes it.
      const bool begun = !(stop.step == faults::Step::kCommit && stop.nth == 1);
      // At kT + 1h both statements still have 47 hours to run. If 100 disappears now, it is
      // because of its going mark and not because of its age.
      ASSERT_TRUE(Locked([&] { return prune(*m, kT + 1h); }).ok());
      EXPECT_EQ(Recorded(), (begun ? std::vector<uint64_t>{200} : std::vector<uint64_t>{100, 200}));
      for (const std::string& f : {prekeyFile(*m, 100), m->path({"work", "100"}), m->path({"work", "100.pub"}),
                                   m->path({"work", "100-cert.pub"})}) {
        EXPECT_EQ(FileThere(f), !begun) << f;
      }
      EXPECT_TRUE(Get("made", madeKey(statements[100])).has_value());  // never removed
      EXPECT_TRUE(Opens(200).ok());
    }
  }
}

TEST_F(PrekeyBox, LostPrekeysAreForgotten) {
  Make(100, kT + 48h);
  Make(200, kT + 48h);
  Make(300, kT + 48h);
  Make(400, kT + 48h);
  ASSERT_EQ(unlink(prekeyFile(*m, 100).c_str()), 0);  // missing
  // An empty key file counts as lost just like a missing one, since no key can be read from it.
  ASSERT_TRUE(writeKey(prekeyFile(*m, 200), "").ok());  // empty
  ASSERT_TRUE(Locked([&] {
                return m->update([&](Store& s) -> Error {
                  // The record is read and written back inside one update, with only its going
                  // mark changed.
                  Result<std::optional<PrekeyRecord>> r = prekeyIn(s, 400);
                  (*r)->Going = true;
                  return putPrekey(s, 400, **r);
                });
              }).ok());
  ASSERT_EQ(unlink(prekeyFile(*m, 400).c_str()), 0);  // going: not lost
  Locked([&] {
    Result<std::vector<uint64_t>> lost = lostPrekeys(*m);
    // 300 still has its key, and 400 has none but is going, so its missing file is expected.
    EXPECT_EQ(*lost, (std::vector<uint64_t>{100, 200}));
    return Error();
  }).ok();
  ASSERT_TRUE(Locked([&] { return forgetLost(*m); }).ok());
  EXPECT_EQ(Recorded(), (std::vector<uint64_t>{300, 400}));
  // Forgetting removes the useless empty file along with the record. The record of 400 is left for
  // prune to finish.
  EXPECT_FALSE(FileThere(prekeyFile(*m, 200)));
}

// The independent age implementation encrypts to the key file's public key
// line and decrypts with its identity line.
TEST(KeyFile, RealPeer) {
  std::string why;
  std::filesystem::path dir = age::interop::NodePeer::Install(&why);
  // Without a usable peer the test is skipped with the reason, so a missing installation is not
  // counted as a failure.
  if (dir.empty()) GTEST_SKIP() << why;
  age::interop::NodePeer node(dir);
  TempDir t;
  const std::string file = t.File("1.agekey");
  ASSERT_TRUE(newAgeKey(file, kT).ok());
  std::vector<std::string> lines = Lines(t.Read("1.agekey"));
  ASSERT_EQ(lines.size(), 3u);
  // Cuts the label off by its own length and leaves the bare recipient, the form in which the peer
  // takes it.
  const std::string recipient = lines[1].substr(std::string("# public key: ").size());

  t.Write("plain", "to the mailbox");
  auto run = node("encrypt " + nevrik::testing::ShellQuote(recipient) + " " + t.File("plain") + " " + t.File("sealed"));
  ASSERT_EQ(run.status, 0) << run.output;
  Result<std::vector<age::FileIdentity>> ids = readAgeKeys(file);
  ASSERT_TRUE(ids.ok());
  // The identities come straight from the file, so this path needs neither a mailbox nor a state.
  PrekeyIdentities mine(std::move(*ids));
  const std::string sealed = t.Read("sealed");
  Result<RawBuffer> plain = decrypt(AsBytes(sealed), mine);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(ToString(*plain), "to the mailbox");

  // The other direction: this side encrypts, and the peer opens it with the identity line exactly
  // as the file has it.
  Result<age::HybridRecipient> r = age::HybridRecipient::Parse(recipient);
  Result<Buffer> ours = age::Encrypt(*r, AsBytes("from the mailbox"));
  ASSERT_TRUE(ours.ok());
  t.Write("ours", ToString(*ours));
  run = node("decrypt " + nevrik::testing::ShellQuote(lines[2]) + " " + t.File("ours") + " " + t.File("opened"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(t.Read("opened"), "from the mailbox");
}

}  // namespace
}  // namespace nevrik::client
