// Atomic files, private directories, the directory listing and its matcher.
#include "client/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "client/alias.h"
#include "client/cafile.h"
#include "client/faults_internal.h"
#include "client/identitykey_internal.h"
#include "client/kept.h"
#include "client/readfile_internal.h"
#include "client/send.h"
#include "client/senders.h"
#include "client/store.h"
#include "client/ticket.h"
#include "client_testing.h"

namespace nevrik::client {
namespace {

using testing::TempDir;

// Gives the names in dir that begin with .tmp-, by which the write tests show that no temporary
// file was left behind. The directory must exist: one that cannot be opened gives an empty list
// too, the same answer as a clean one.
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(".tmp-", 0) == 0) out.push_back(n);
  }
  closedir(d);
  return out;
}

// Cleaning works on the text alone, since none of these paths is made on disk. At the root a
// leading .. has nowhere to go and is dropped (/../a gives /a), while in a relative path it has to
// stay (a/../.. gives ..).
TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},        {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"/a/b/..", "/a"},    {"//", "/"},     {"./", "."},
      // Already clean, and nearly so.
      {"/", "/"},       {"/a/b", "/a/b"},       {"a", "a"},      {".", "."},
      {"..", ".."},     {"a/..", "."},          {"/a/.", "/a"},  {"/a/", "/a"},
      {"/a//b", "/a/b"}, {"a/.b/..c", "a/.b/..c"},
  };
  for (const Case& c : cases) {
    // Every case runs through both overloads, as the one taking a std::string could go wrong by
    // itself.
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(cleanPath(std::string(c.in)), c.want) << c.in;  // the overload that may move
  }
  // Empty parts are dropped and the joined path is cleaned, so the slash ending /base/ does not
  // double. With nothing but empty parts the result is the empty string, not the . that cleanPath
  // gives for one.
  EXPECT_EQ(joinPath({"/base/", "mail", "", "inbox"}), "/base/mail/inbox");
  EXPECT_EQ(joinPath({"", ""}), "");
  // A bare name lies in the current directory, so its directory is . and never the empty string. A
  // name straight under the root keeps the slash as its directory.
  EXPECT_EQ(dirOf("state"), ".");
  EXPECT_EQ(dirOf("/state"), "/");
  EXPECT_EQ(dirOf("/a//b/state"), "/a/b");
  // Slashes doubled before the name, and a directory that needs cleaning.
  EXPECT_EQ(dirOf("a//state"), "a");
  EXPECT_EQ(dirOf("//state"), "/");
  // Here the directory part is a/./b/.. and only cleaning it leaves a.
  EXPECT_EQ(dirOf("a/./b/../state"), "a");
  EXPECT_EQ(dirOf("../state"), "..");
}

TEST(Matcher, Table) {
  // A malformed pattern is a third answer, kept apart from no match: matchName gives an error for
  // it, so a caller cannot take a mistyped pattern for an empty result.
  enum Want { kNo, kYes, kBad };
  struct Case {
    std::string_view pattern, name;
    Want want;
  } cases[] = {
      {"abc", "abc", kYes},          {"*", "abc", kYes},
      {"*c", "abc", kYes},           {"a*", "a", kYes},
      {"a*", "abc", kYes},           {"a*b*c*d*e*f", "axbxcxdxexf", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes}, {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"ab[c]", "abc", kYes},        {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},       {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},      {"ab[^e-g]", "abc", kYes},
      {"a\\*b", "a*b", kYes},        {"a\\*b", "ab", kNo},
      {"a?b", "a\u263ab", kYes},     {"a[^a]b", "a\u263ab", kYes},
      {"a???b", "a\u263ab", kNo},    {"[a-\u03b6]*", "\u03b1", kYes},
      {"*[a-\u03b6]", "A", kNo},     {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},          {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},          {"*x", "xxx", kYes},
      {"*.msg", ".msg", kYes},       {"*.msg", "a.msgx", kNo},
      {"[]a]", "]", kBad},           {"[-]", "-", kBad},
      {"[x-]", "x", kBad},           {"[-x]", "x", kBad},
      {"\\", "a", kBad},             {"[a-b-c]", "a", kBad},
      {"[", "a", kBad},              {"[^", "a", kBad},
      {"[^bc", "a", kBad},           {"a[", "x", kBad},
      {"*[", "", kBad},              {"\xff", "\xfe", kNo},
      {"?", "\xfe", kYes},          {"\xce\xb1", "\u03b1", kYes},
      // A star and then literals alone, the listings' patterns.
      {"*.json", "\xc3.json", kYes},  {"*.json", "\u03b1\u03b2.json", kYes},
      {"*.json", "a/b.json", kNo},     {"*.json", ".jso", kNo},
      {"*a/b", "xa/b", kYes},          {"*\xce\xb1", "\xce\xce\xb1", kYes},
  };
  for (const Case& c : cases) {
    Result<bool> got = matchName(c.pattern, c.name);
    if (c.want == kBad) {
      ASSERT_FALSE(got.ok()) << c.pattern;
      // The fault is reported even where the name had already failed to match: a[ against x
      // differs at the first character and is still a bad pattern.
      EXPECT_TRUE(Is(got.error(), ErrBadPattern)) << c.pattern;
      // checkPattern has no name to go by, so it must find the same faults from the pattern alone.
      EXPECT_FALSE(checkPattern(c.pattern).ok());
    } else {
      ASSERT_TRUE(got.ok()) << c.pattern;
      EXPECT_EQ(*got, c.want == kYes) << c.pattern << " " << c.name;
    }
  }
}

TEST(Matcher, StarsDoNotBlowUp) {
  // Exponential backtracking would never end on this; ours is quadratic.
  const std::string name(4000, 'a');
  // The name has no b, so the match can fail only once the stars have used up their choices, which
  // is the costliest case for a matcher that backtracks.
  Result<bool> got = matchName("*a*a*a*a*a*a*a*a*a*a*a*a*b", name);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

TEST(Matching, ListsInNameOrder) {
  TempDir t;
  // The files are made out of order, so that a listing in order of creation would fail. A star
  // also takes a leading dot here, unlike in a shell, and .hidden.msg comes first because a dot
  // sorts before the letters.
  for (const char* n : {"b.msg", "a.msg", "c.txt", ".hidden.msg"}) t.Write(n, "x");
  Result<std::vector<std::string>> got = matching(t.path() + "/*.msg");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{t.File(".hidden.msg"), t.File("a.msg"), t.File("b.msg")}));

  // A directory that is not there counts as an empty listing. A path that runs through a regular
  // file, as further down, is a real error and keeps its ENOTDIR.
  Result<std::vector<std::string>> missing = matching(t.path() + "/none/*");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  // The pattern is checked before the (missing) directory is read.
  Result<std::vector<std::string>> bad = matching(t.path() + "/none/[a");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrBadPattern));
  Result<std::vector<std::string>> notdir = matching(t.File("c.txt") + "/*");
  ASSERT_FALSE(notdir.ok());
  EXPECT_TRUE(IsErrno(notdir.error(), ENOTDIR));
}

// The count of a folder and its stale temporary files come from one read
// of it, the same as countMatching and staleTemps each give.
TEST(Matching, CountsAndStaleTempsInOneRead) {
  TempDir t;
  const std::string old = ".tmp-0123456789abcdef", fresh = ".tmp-fedcba9876543210";
  for (const std::string& n : {std::string("a.json"), std::string("b.json"), std::string("c.txt"), old, fresh,
                               std::string(".tmp-short")})
    t.Write(n, "x");
  ASSERT_EQ(::mkdir(t.File(".tmp-00000000000000ff").c_str(), 0700), 0);  // a temporary name, no file
  // An hour back has to lie beyond the age at which a temporary file counts as stale. If that age
  // is ever raised past an hour, this test needs an older time.
  const time_t before = ::time(nullptr) - 3600;
  // Three entries are aged but only old may be reported: .tmp-short lacks the sixteen digits after
  // the prefix, and .tmp-00000000000000ff is a directory. The entry fresh has the right form but
  // was written just now.
  for (const std::string& n : {old, std::string(".tmp-short"), std::string(".tmp-00000000000000ff")}) {
    struct timespec times[2] = {{before, 0}, {before, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, t.File(n).c_str(), times, 0), 0);
  }
  // The list starts with a leftover entry to show that countMatching replaces what the caller
  // passes in rather than adding to it.
  std::vector<std::string> stale{"left over"};
  Result<uint64_t> n = countMatching(t.path() + "/*.json", &stale);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(stale, std::vector<std::string>{t.File(old)});
  EXPECT_EQ(*countMatching(t.path() + "/*.json"), 2u);
  EXPECT_EQ(*staleTemps(t.path()), stale);

  // With no folder to read the count is zero without an error, and the list is still emptied, so
  // entries of an earlier folder cannot be taken for this one's.
  Result<uint64_t> none = countMatching(t.path() + "/none/*.json", &stale);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(stale.empty());
}

TEST(ReadFile, WholeRegularFilesUpToTheLimit) {
  TempDir t;
  t.Write("five", "12345");
  Result<FileBytes> all = readFile(t.File("five"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->data, "12345");
  // The limit is inclusive: five bytes fit within 5, and within 4 the read fails instead of giving
  // the first four bytes.
  Result<FileBytes> at = readFile(t.File("five"), 5);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->data, "12345");
  EXPECT_TRUE(Is(readFile(t.File("five"), 4).error(), ErrFileTooLarge));
  EXPECT_TRUE(IsErrno(readFile(t.File("none")).error(), ENOENT));
  EXPECT_TRUE(IsErrno(readFile(t.path()).error(), EINVAL));  // a directory
}

// The same reads, a missing file told apart as none rather than an error.
TEST(ReadFile, IfThereGivesNoneForAMissingFile) {
  TempDir t;
  t.Write("five", "12345");
  // Opening a FIFO to read normally waits for a writer, and none comes here, so a plain open would
  // hang the test at this case.
  ASSERT_EQ(::mkfifo(t.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t limit;
    std::optional<std::string> data;  // what is read, when it reads; none: missing
    // Set for a case that must fail, and data is then not looked at. When it is null the read must
    // succeed, and an absent data means that the file must be reported as missing.
    std::function<bool(const Error&)> fails;
  } cases[] = {
      {t.File("five"), SIZE_MAX, "12345", nullptr},
      {t.File("five"), 5, "12345", nullptr},
      {t.File("none"), SIZE_MAX, std::nullopt, nullptr},
      {t.File("none/deeper"), SIZE_MAX, std::nullopt, nullptr},
      {t.File("five"), 4, "", [](const Error& e) { return Is(e, ErrFileTooLarge); }},
      {t.File("five/deeper"), SIZE_MAX, "", [](const Error& e) { return IsErrno(e, ENOTDIR); }},
      {t.File("fifo"), SIZE_MAX, "", [](const Error& e) { return IsErrno(e, EINVAL); }},  // at once, not blocked
      {t.path(), SIZE_MAX, "", [](const Error& e) { return IsErrno(e, EINVAL); }},        // a directory
  };
  // The two deeper paths mark the border between missing and failed: none/deeper has no parent at
  // all and counts as missing, while five/deeper has a regular file for a parent and gives
  // ENOTDIR.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.limit));
    Result<std::optional<FileBytes>> got = readFileIfThere(c.path, c.limit);
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(c.fails(got.error())) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // This must be an ASSERT, since the comparison below dereferences the inner optional whenever
    // data is expected.
    ASSERT_EQ(got->has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ((*got)->data, *c.data);
    }
  }
}

TEST(ReadFile, EntriesOfADirectoryIntoOneBuffer) {
  TempDir t;
  const std::string big(10000, 'b');
  t.Write("five", "12345");
  t.Write("empty", "");
  t.Write("big", big);
  t.Write("two", "ab");
  ASSERT_EQ(::mkfifo(t.File("fifo").c_str(), 0600), 0);
  // The names in the cases are looked up relative to this descriptor, so it has to stay open until
  // the last of them is read.
  const int dir = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // One buffer across the files, each read to its own end whatever the
  // last one left in it.
  std::string buf;
  // The order of the cases matters: two and empty come after the 10000 bytes of big, so a read
  // that took the buffer's old content for the file's own would show up there.
  struct Case {
    const char* name;
    size_t limit;
    std::string data;  // what is read, when it reads
    std::function<bool(const Error&)> fails;
  } cases[] = {
      {"five", SIZE_MAX, "12345", nullptr},
      {"big", SIZE_MAX, big, nullptr},
      {"two", SIZE_MAX, "ab", nullptr},
      {"empty", SIZE_MAX, "", nullptr},
      {"five", 5, "12345", nullptr},
      {"five", 4, "", [](const Error& e) { return Is(e, ErrFileTooLarge); }},
      {"none", SIZE_MAX, "", [](const Error& e) { return IsErrno(e, ENOENT); }},
      {"fifo", SIZE_MAX, "", [](const Error& e) { return IsErrno(e, EINVAL); }},  // at once, not blocked
      {".", SIZE_MAX, "", [](const Error& e) { return IsErrno(e, EINVAL); }},     // a directory
  };
  for (const Case& c : cases) {
    Result<FileRead> got = readFileAt(dir, c.name, t.File(c.name), c.limit, &buf);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(c.fails(got.error())) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // Only the first size bytes of the buffer belong to this read. The comparison cuts it there,
    // because the buffer may be longer than the file.
    EXPECT_EQ(std::string_view(buf).substr(0, got->size), c.data) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(t.File(c.name).c_str(), &st), 0);
    // The mode is compared whole, with the file type bits and not just the permissions.
    EXPECT_EQ(got->mode, st.st_mode) << c.name;
    EXPECT_EQ(got->owner, st.st_uid) << c.name;
  }
  ::close(dir);
}

// Runs read on a thread of its own and waits a bounded time for it.  A read
// still blocked then (in the open of the FIFO at fifo) is set free by
// opening the FIFO's other end once, so that a fault fails the case rather
// than hanging the run; the result says whether it had returned unaided.
bool ReturnsPromptly(const std::string& fifo, const std::function<void()>& read) {
  std::future<void> done = std::async(std::launch::async, read);
  // Five seconds is far more than a refusal takes, so only a read that is really blocked goes past
  // it.
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // The loop cannot be skipped for an early return: a future from std::async waits for its thread
  // when destroyed, so the caller would hang there instead.
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // With O_NONBLOCK this open fails with ENXIO as long as no reader has the FIFO open or waits
    // in open, hence the retries. Once it succeeds the reader's open returns too, and closing the
    // descriptor at once lets its read meet the end of file.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
}

// A FIFO (with no writer, ever) in the place of each file that another
// program may have put there: every reader is refused at once with the
// file's EINVAL, or, for the ticket file, skips it and removes it.
TEST(OutsideFiles, AFifoInAnyPlaceIsRefusedAtOnce) {
  TempDir dir;
  std::unique_ptr<Mailbox> m = testing::MustMailbox(dir.path());
  const std::string id(64, 'a');
  const protocol::Address to = testing::NewIdentity().Address();
  const std::string entry = entryOf(*m, to, "00000000-0000-4000-8000-000000000000");
  auto refused = [](const Error& e) { return IsErrno(e, EINVAL); };
  // Each read holds its own expectations and runs on the thread of ReturnsPromptly. The captures
  // by reference are sound because that function does not return before the read has ended.
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> read;
  } cases[] = {
      {"allowed", m->Path({kAllowed}), [&] { EXPECT_TRUE(refused(addresses(*m, kAllowed).error())); }},
      {"aliases", m->Path({kAliases}), [&] { EXPECT_TRUE(refused(aliases(*m).error())); }},
      {"an outbox entry", entry + ".P", [&] { EXPECT_TRUE(refused(readEntry(*m, entry).error())); }},
      {"an inbox/ file", m->Path({"inbox", id + ".json"}),
       [&] { EXPECT_TRUE(refused(inboxMessage(*m, id).error())); }},
      {"a held/ file", m->Path({"held", id + ".json"}),
       [&] { EXPECT_TRUE(refused(keptMessages(*m, "held").error())); }},
      {"the CA file", dir.File("ca.pem"), [&] { EXPECT_TRUE(refused(ReadCAFile(dir.File("ca.pem")).error())); }},
      {"the identity key file", m->Path({"identity"}),
       [&] { EXPECT_TRUE(refused(readSmallFile(m->Path({"identity"})).error())); }},
      {"the state file", m->Path({"state"}),
       [&] { EXPECT_TRUE(refused(openWhole(m->Path({"state"}), O_RDONLY, 0).error())); }},
      {"the ticket file", m->Path({"tls-ticket"}),
       [&] {
         auto tickets = newTicketCache(nullptr, m->Path({"tls-ticket"}), "https://mail.example", "",
                                       std::make_shared<FakeClock>(Time{}));
         EXPECT_EQ(tickets->Get("mail.example"), nullptr);
         // The cache reports no error to its caller, so the refusal is seen by its effects: no
         // ticket for the host, and the name gone from the directory.
         Result<bool> left = present(m->Path({"tls-ticket"}));
         EXPECT_TRUE(left.ok() && !*left) << "the FIFO is not removed";
       }},
  };
  // Each FIFO is made for its own case and removed after it, so that a reader is stopped only by
  // the file under test and not by one left from an earlier case.
  for (const Case& c : cases) {
    // Not every folder is there in a new mailbox, and mkfifo does not make parents.
    ASSERT_TRUE(makeDir(dirOf(c.path)).ok()) << c.name;
    ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0) << c.name;
    EXPECT_TRUE(ReturnsPromptly(c.path, c.read)) << c.name << ": blocked";
    (void)removeIfExists(c.path);
  }
}

TEST(Existence, ExistsPresentRemove) {
  TempDir t;
  t.Write("empty", "");
  t.Write("full", "x");
  ASSERT_EQ(symlink("nowhere", t.File("dangling").c_str()), 0);
  // exists asks for a file with something in it: an empty file is no, and so is a link that leads
  // nowhere.
  EXPECT_FALSE(exists(t.File("empty")));
  EXPECT_TRUE(exists(t.File("full")));
  EXPECT_FALSE(exists(t.File("dangling")));

  // present asks about the name itself and does not follow a link, so the dangling link counts as
  // there. That is the question to ask before making or removing a name.
  EXPECT_TRUE(*present(t.File("dangling")));
  EXPECT_FALSE(*present(t.File("missing")));
  // A path below a regular file is an error, not a plain no, so a caller can tell a broken place
  // from a missing file.
  Result<bool> under = present(t.File("full") + "/x");
  ASSERT_FALSE(under.ok());
  EXPECT_TRUE(IsErrno(under.error(), ENOTDIR));

  // Removing what is not there succeeds, so a cleanup may run twice.
  EXPECT_TRUE(removeIfExists(t.File("missing")).ok());
  EXPECT_TRUE(removeIfExists(t.File("full")).ok());
  EXPECT_FALSE(*present(t.File("full")));
}

TEST(MakeDir, PrivateParentsAndExistingPlaces) {
  TempDir t;
  const mode_t old = umask(0700);  // takes every bit mkdir asks for: the explicit chmod must restore them
  Error made = makeDir(t.File("a/b/c"));
  // The umask belongs to the whole process, so it is put back before the ASSERT, which could
  // return early and leave it set for the tests that follow.
  umask(old);
  ASSERT_TRUE(made.ok()) << made.message();
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(testing::ModeOf(t.File(d)), 0700u) << d;

  ASSERT_EQ(mkdir(t.File("open").c_str(), 0755), 0);
  // mkdir takes the umask's bits away from 0755, so the mode is set again for the comparison below
  // to start from a known value.
  ASSERT_EQ(chmod(t.File("open").c_str(), 0755), 0);
  EXPECT_TRUE(makeDir(t.File("open")).ok());
  EXPECT_EQ(testing::ModeOf(t.File("open")), 0755u);  // existing directories are never changed

  t.Write("file", "x");
  Error e = makeDir(t.File("file"));
  EXPECT_TRUE(IsErrno(e, ENOTDIR)) << e.message();
  e = makeDir(t.File("file/sub"));
  EXPECT_TRUE(IsErrno(e, ENOTDIR)) << e.message();

  // A link to nothing, as a place on a volume not mounted: named so, and
  // nothing made behind it.
  ASSERT_EQ(symlink(t.File("gone/mail").c_str(), t.File("link").c_str()), 0);
  // The link is tried both as the last part and as a parent. The message must name the link itself
  // in both cases, since that is what the user has to change.
  for (const char* place : {"link", "link/inbox"}) {
    e = makeDir(t.File(place));
    EXPECT_TRUE(IsErrno(e, ENOENT)) << e.message();
    EXPECT_EQ(e.message(), t.File("link") + " is a symbolic link to " + t.File("gone/mail") +
                               ", which does not exist: make that directory, or point the link elsewhere");
  }
  EXPECT_FALSE(*present(t.File("gone")));

  // Failing the step must stop makeDir before the directory is made, so not even the first parent
  // x may be there afterwards.
  faults::ScopedHook hook([](faults::Step s, std::string_view p) -> Error {
    return s == faults::Step::kMakeDir ? SysError("mkdir", EIO, p) : Error();
  });
  e = makeDir(t.File("x/y"));
  EXPECT_TRUE(IsErrno(e, EIO));
  EXPECT_FALSE(*present(t.File("x")));
}

TEST(WriteWith, ReplacesWhole) {
  TempDir t;
  t.Write("f", "old");
  ASSERT_TRUE(writeFile(t.File("f"), "new content").ok());
  EXPECT_EQ(t.Read("f"), "new content");
  // The mode is that of the newly made file, which takes the place of the old one by rename.
  EXPECT_EQ(testing::ModeOf(t.File("f")), 0600u);
  ASSERT_TRUE(writeKey(t.File("k"), "key").ok());
  EXPECT_EQ(t.Read("k"), "key");
  EXPECT_TRUE(TempNames(t.path()).empty());
}

TEST(WriteWith, AFailedStepLeavesTheOldFileAndNoTemporaryName) {
  using faults::Step;
  // The list follows the order of a write: bytes, flush of the file, rename, flush of the
  // directory. Each round starts from a new directory, so no fault leaves traces for the next.
  for (Step failing : {Step::kWrite, Step::kFsync, Step::kRename, Step::kDirFsync}) {
    SCOPED_TRACE(std::string(faults::StepName(failing)));
    TempDir t;
    t.Write("f", "old");
    // The hook is asked at each step, and an error it returns stands for the failure of that step.
    // It is removed at the end of the round, before the directory.
    faults::ScopedHook hook([failing](Step s, std::string_view p) -> Error {
      return s == failing ? SysError("injected", EIO, p) : Error();
    });
    Error e = writeFile(t.File("f"), "new");
    EXPECT_TRUE(IsErrno(e, EIO)) << e.message();
    // Only a failed directory flush comes after the rename.
    EXPECT_EQ(t.Read("f"), failing == Step::kDirFsync ? "new" : "old");
    // This also holds when the directory flush fails, for the temporary name has by then become f.
    // That write returns an error although the new content is in place, so a failure from
    // writeFile does not prove that the old file is still there.
    EXPECT_TRUE(TempNames(t.path()).empty());
  }
  TempDir t;
  // The opener is passed in, so that running out of descriptors can be played without using them
  // up. Its error must come back unchanged.
  Error e = writeWith(t.File("f"), "x", [](const std::string&) -> Result<TempFile> {
    return SysError("open", EMFILE);
  });
  EXPECT_TRUE(IsErrno(e, EMFILE));
  // A directory cannot be renamed over by a file.
  ASSERT_EQ(mkdir(t.File("d").c_str(), 0700), 0);
  e = writeFile(t.File("d"), "x");
  EXPECT_TRUE(IsErrno(e, EISDIR)) << e.message();
  EXPECT_TRUE(TempNames(t.path()).empty());
}

// A write begun ahead is the same write: no seam step before the one that
// finishes it (with the rest, or as it stands without the directory's
// flush), then its bytes and mode, or for any failed step the old file and
// no temporary name; one never finished and one for another directory
// leave nothing either.  Its pieces are told read once, before it returns.
TEST(WriteWith, BegunAheadIsTheSameWrite) {
  using faults::Step;
  // The split falls inside a word, to show that pieces are joined with nothing in between. The
  // head is 4 + 3 = 7 bytes and the rest adds 4, giving the 11 bytes of whole.
  const std::string_view head[] = {"new ", "con"}, rest[] = {"tent"}, whole[] = {"new ", "con", "tent"};
  // Both ways to finish take the Ahead by move, so it is used up whether the write succeeds or
  // fails.
  auto finish = [&](bool asItStands, const std::string& path, Ahead a) {
    return asItStands ? writeNoDirSync(path, std::move(a)) : writeFile(path, std::move(a), rest);
  };
  for (bool asItStands : {false, true}) {
    // The empty optional is the round without a fault. The directory flush is not in this list,
    // since writeNoDirSync has no such step to fail.
    for (std::optional<Step> failing : {std::optional<Step>(), std::optional(Step::kWrite),
                                        std::optional(Step::kFsync), std::optional(Step::kRename)}) {
      SCOPED_TRACE((asItStands ? "as it stands, " : "with the rest, ") +
                   (failing ? std::string(faults::StepName(*failing)) : "none"));
      TempDir t;
      t.Write("f", "old");
      size_t steps = 0;
      faults::ScopedHook hook([&](Step s, std::string_view p) -> Error {
        ++steps;
        // An empty failing equals no step, so the round without a fault lets them all through.
        return s == failing ? SysError("injected", EIO, p) : Error();
      });
      int told = 0;
      Result<Ahead> ahead = Ahead::Write(t.path(), asItStands ? std::span<const std::string_view>(whole) : head, [&] { told++; });
      ASSERT_TRUE(ahead.ok()) << ahead.error().message();
      EXPECT_EQ(told, 1);
      EXPECT_EQ(steps, 0u);
      EXPECT_EQ(ahead->size(), asItStands ? 11u : 7u);
      EXPECT_EQ(t.Read("f"), "old");
      Error e = finish(asItStands, t.File("f"), std::move(*ahead));
      if (failing) {
        EXPECT_TRUE(IsErrno(e, EIO)) << e.message();
        EXPECT_EQ(t.Read("f"), "old");
      } else {
        ASSERT_TRUE(e.ok()) << e.message();
        EXPECT_EQ(t.Read("f"), "new content");
        EXPECT_EQ(testing::ModeOf(t.File("f")), 0600u);
      }
      EXPECT_TRUE(TempNames(t.path()).empty());
    }
    TempDir t;
    {
      Result<Ahead> ahead = Ahead::Write(t.path(), head);
      ASSERT_TRUE(ahead.ok());
      // While the Ahead lives its temporary file is in the directory. Leaving the block destroys
      // it unfinished, and its destructor has to remove that file.
      EXPECT_EQ(TempNames(t.path()).size(), 1u);
    }
    EXPECT_TRUE(TempNames(t.path()).empty());
    ASSERT_EQ(mkdir(t.File("d").c_str(), 0700), 0);
    // The temporary file lies in d while the target f lies in the parent. Finishing there must
    // fail, make no f and still clear the name out of d.
    Result<Ahead> ahead = Ahead::Write(t.File("d"), head);
    ASSERT_TRUE(ahead.ok());
    EXPECT_FALSE(finish(asItStands, t.File("f"), std::move(*ahead)).ok());
    EXPECT_FALSE(exists(t.File("f")));
    EXPECT_TRUE(TempNames(t.File("d")).empty());
  }
}

TEST(WriteWith, RealDiskFull) {
  TempDir t;
  const std::string mnt = t.File("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  // Mounting needs privileges that a test run often lacks, so a refusal skips the test instead of
  // failing it.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  // Declared after t and therefore destroyed before it, so the mount is undone before the
  // temporary directory goes, also when an ASSERT returns early.
  struct Unmount {
    std::string p;
    ~Unmount() { umount(p.c_str()); }
  } unmount{mnt};
  ASSERT_TRUE(writeFile(mnt + "/f", "old").ok());
  // One MiB cannot fit in the 64 KiB of the mount, so the write fails for real after some of its
  // bytes may have gone out. The old file must survive that.
  Error e = writeFile(mnt + "/f", std::string(1 << 20, 'x'));
  EXPECT_TRUE(IsErrno(e, ENOSPC)) << e.message();
  std::string content;
  ASSERT_EQ(t.Run("cat small/f", &content), 0);
  EXPECT_EQ(content, "old");
  EXPECT_TRUE(TempNames(mnt).empty());
}

// Contents that say whether they are whole: a length, a checksum, a body.
std::string Checksummed(uint64_t n) {
  // The generator is seeded with n, so the same n gives the same contents in the test and in its
  // child processes. The body has from 1000 to 20999 letters, so successive versions nearly always
  // differ in length.
  std::mt19937_64 rng(n);
  std::string body(1000 + rng() % 20000, '\0');
  for (char& c : body) c = static_cast<char>('a' + rng() % 26);
  // The start value and the multiplier are repeated in Whole and must be changed in both places
  // together, or every file would look torn.
  uint64_t h = 1469598103934665603ull;
  for (char c : body) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return std::to_string(body.size()) + " " + std::to_string(h) + "\n" + body;
}

// Recomputes length and hash from the body and compares them with the first line as text. A cut
// file fails on its length, a mix of two versions on its hash, and an empty one for want of a
// newline.
bool Whole(const std::string& s) {
  size_t nl = s.find('\n');
  if (nl == std::string::npos) return false;
  std::string body = s.substr(nl + 1);
  uint64_t h = 1469598103934665603ull;
  for (char c : body) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return s.substr(0, nl) == std::to_string(body.size()) + " " + std::to_string(h);
}

// Writes Checksummed(1) to args[0], killed at the durable step args[1].
NEVRIK_CHILD_ROLE("files.write_killed_at", args) {
  const auto at = static_cast<faults::Step>(std::stoi(args.at(1)));
  // SIGKILL cannot be caught, so no destructor or cleanup runs after it, just as when a process is
  // killed from outside. A temporary file may therefore stay behind, which is why the test does
  // not look for one.
  faults::SetHook([at](faults::Step s, std::string_view) -> Error {
    if (s == at) raise(SIGKILL);
    return {};
  });
  // Reached only if the step never came. The exit status is then 0 or 1 and not that of a kill, so
  // the test notices.
  return writeFile(args.at(0), Checksummed(1)).ok() ? 0 : 1;
}

// Writes ever newer contents to args[0] until it is killed.
NEVRIK_CHILD_ROLE("files.write_forever", args) {
  // Told before the first write, so the kill that follows may fall anywhere in a write, the first
  // included.
  nevrik::testing::SignalReady();
  // Counting starts at 2 because the test itself uses 0 and 1, so every version written to the
  // file is a different one.
  for (uint64_t n = 2;; n++)
    if (!writeFile(args.at(0), Checksummed(n)).ok()) return 1;
}

TEST(WriteWith, KilledAtAnyPointLeavesOldOrNewWhole) {
  TempDir t;
  const std::string f = t.File("f");
  ASSERT_TRUE(writeFile(f, Checksummed(0)).ok());
  // Killed inside each step in turn, then at random moments.
  using faults::Step;
  for (Step at : {Step::kWrite, Step::kFsync, Step::kRename, Step::kDirFsync}) {
    const int status = nevrik::testing::RunRole("files.write_killed_at", {f, std::to_string(static_cast<int>(at))},
                                                "the writer killed at its step");
    // The status 128 + SIGKILL is 137. Checking it matters, as a child that ran to its end would
    // also leave a whole file and prove nothing.
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_TRUE(Whole(t.Read("f"))) << faults::StepName(at);
  }
  // The fixed seed repeats the same delays on each run, though where in a write they strike still
  // depends on the machine.
  std::mt19937 rng(7);
  const int rounds = testing::LongTests() ? 300 : 25;
  for (int round = 0; round < rounds; round++) {
    nevrik::testing::SpawnOptions o;
    o.ready = true;
    nevrik::testing::ChildProcess writer = nevrik::testing::StartRole("files.write_forever", {f}, o);
    ASSERT_TRUE(writer.AwaitReady("the writer to start"));
    // Between 200 and 5199 microseconds, so that the kills are spread over several writes of
    // varying length.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 5000));
    writer.Signal(SIGKILL);
    EXPECT_EQ(writer.Wait("the killed writer"), 128 + SIGKILL);
    std::string got = t.Read("f");
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(Whole(got)) << "round " << round;
  }
}

}  // namespace
}  // namespace nevrik::client
