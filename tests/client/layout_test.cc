// Layout resolution and checks, owners and modes, network filesystems and
// keys inside git work trees.
#include "client/layout.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "client/files.h"
#include "client/keyfile.h"
#include "client/netfs.h"
#include "client_testing.h"

namespace nevrik::client {
namespace {

using testing::TempDir;

// Checks where the parts of a mailbox lie, which places and kinds CheckLayout refuses, how owners
// and modes are judged, and the warnings for private keys inside git work trees. Most tests build
// real directories, files and links in a temporary directory and compare messages word for word.
// For answers a test machine cannot readily give, a hook replaces realpath or statfs and has to be
// put back with nullptr before the next test. Real gives the resolved form of a path that exists,
// since messages name resolved places, and returns any other path as it came.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

TEST(Layout, ResolvesAndMapsPaths) {
  // The members are, in order, mail, identity file, rotating keys and inbox. An empty one gets its
  // default under the base, except the inbox, whose default lies under mail.
  Layout l = resolved("/b", Layout{"", "/keys//id", "", ""});
  EXPECT_EQ(l.Mail, "/b/mail");
  EXPECT_EQ(l.IdentityFile, "/keys//id");  // a set place is kept exactly
  EXPECT_EQ(l.RotatingKeys, "/b/keys");
  EXPECT_EQ(l.Inbox, "/b/mail/inbox");
  struct Case {
    // The first element picks the part and the rest are appended: held, sent, refused and inbox go
    // under mail, prekeys, work and tls-ticket under the rotating keys, and the other names under
    // the base. identity is cleaned to /keys/id, while identity.pub adds .pub to the path as set
    // and drops further elements.
    std::initializer_list<std::string_view> elements;
    std::string_view want;
  } cases[] = {
      {{}, "/b"},
      {{"held", "x"}, "/b/mail/held/x"},
      {{"sent"}, "/b/mail/sent"},
      {{"refused", "a", "b"}, "/b/mail/refused/a/b"},
      {{"prekeys", "1.key"}, "/b/keys/prekeys/1.key"},
      {{"work"}, "/b/keys/work"},
      {{"tls-ticket"}, "/b/keys/tls-ticket"},
      {{"inbox", "m.msg"}, "/b/mail/inbox/m.msg"},
      {{"inbox"}, "/b/mail/inbox"},
      {{"identity"}, "/keys/id"},
      {{"identity.pub", "ignored"}, "/keys//id.pub"},  // not cleaned
      {{"state"}, "/b/state"},
      {{"outbox", "failed", "x"}, "/b/outbox/failed/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(layoutPath("/b", l, c.elements), c.want);
  std::vector<layoutPart> parts = layoutParts("/b", l);
  // The order of the parts is pinned along with their number, so adding or moving one means
  // changing the count and the two indexes below.
  ASSERT_EQ(parts.size(), 20u);
  EXPECT_EQ(parts[10].name, "identity-file's .pub");
  EXPECT_EQ(parts[19].path, "/b/aliases");
}

TEST(Layout, CheckTable) {
  TempDir t;
  const std::string b = Real(t.File("base"));
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((b + "/mail").c_str(), 0700), 0);
  ASSERT_EQ(symlink(b.c_str(), t.File("link").c_str()), 0);
  // A link to itself, so resolving anything through it fails with ELOOP.
  ASSERT_EQ(symlink("loop", (b + "/loop").c_str()), 0);
  t.Write("base/file", "x");
  // A part's own name a link, in a directory already resolved.
  const std::string linked = Real(t.File("linked"));
  ASSERT_EQ(mkdir(linked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((linked + "/mail").c_str(), 0700), 0);
  // The relative target is resolved from the directory of the link, so outbox leads to the mail
  // directory beside it and two parts become one place.
  ASSERT_EQ(symlink("mail", (linked + "/outbox").c_str()), 0);
  // Places are compared after links are resolved, so mail-dir given as the link to base gets the
  // same words as base itself. Parts may lie inside base-dir, as the defaults do, but not be it,
  // and no row that puts one part inside another passes unless the outer one is base-dir.
  struct Case {
    const char* what;
    std::string base;
    Layout layout;
    std::string want;  // "" passes
  } cases[] = {
      {"default", b, {}, ""},
      {"not made yet", b + "/new", {}, ""},
      {"mail is base", b, {b, "", "", ""},
       "base-dir and mail-dir are one place, " + b + ": each part of a mailbox has its own"},
      {"mail through a link to base", b, {t.File("link"), "", "", ""},
       "base-dir and mail-dir are one place, " + b + ": each part of a mailbox has its own"},
      {"keys inside mail", b, {"", "", b + "/mail/keys", ""},
       "rotating-keys-dir, " + b + "/mail/keys, is inside mail-dir, " + b + "/mail, and it may not be"},
      {"identity inside keys", b, {"", b + "/keys/id", "", ""},
       "identity-file, " + b + "/keys/id, is inside rotating-keys-dir, " + b + "/keys, and it may not be"},
      {"identity elsewhere in base", b, {"", b + "/other/id", "", ""}, ""},
      {"inbox outside everything", b, {"", "", "", Real(t.path()) + "/inbox"}, ""},
      {"parent a file", b, {b + "/file/mail", "", "", ""},
       "mail-dir, " + b + "/file/mail: realpath " + b + "/file/mail: " + std::strerror(ENOTDIR)},
      {"outbox/ a link to mail-dir", linked, {},
       "mail-dir and outbox/ are one place, " + linked + "/mail: each part of a mailbox has its own"},
      {"link loop", b, {b + "/loop/x", "", "", ""},
       "mail-dir, " + b + "/loop/x: realpath " + b + "/loop/x: " + std::strerror(ELOOP)},
  };
  for (const Case& c : cases) {
    Error e = CheckLayout(c.base, c.layout);
    EXPECT_EQ(e.message(), c.want) << c.what;
    // LayoutFault is kept for failures of the environment, such as the EIO below. Overlaps and bad
    // paths must come back as plain errors.
    EXPECT_EQ(As<LayoutFault>(e), nullptr) << c.what;
  }
  ASSERT_EQ(mkdir((b + "/state").c_str(), 0700), 0);
  EXPECT_EQ(CheckLayout(b, {}).message(), "state, " + b + "/state, is to be a file, and it is not");
  // Removed before the next check, so that outbox/ is then the only part of the wrong kind.
  rmdir((b + "/state").c_str());
  t.Write("base/outbox", "");
  EXPECT_EQ(CheckLayout(b, {}).message(), "outbox/, " + b + "/outbox, is to be a directory, and it is not");
  unlink((b + "/outbox").c_str());

  // 300 characters is over the 255 bytes that Linux file systems commonly allow in one name, and
  // the errno has to survive inside the error.
  const std::string longName = b + "/" + std::string(300, 'x');
  Error e = CheckLayout(b, {longName, "", "", ""});
  EXPECT_TRUE(IsErrno(e, ENAMETOOLONG)) << e.message();
  // rfind from position 0 matches only at the start, which leaves the rest of the message free.
  EXPECT_EQ(e.message().rfind("mail-dir, " + longName + ": ", 0), 0u);
}

TEST(Layout, AnIOErrorIsTheEnvironmentsFault) {
  setRealpathForTest([](const char*, char*) -> char* {
    errno = EIO;
    return nullptr;
  });
  Error e = CheckLayout("/tmp/x", {});
  // Put back before the first ASSERT, which would leave the test on failure with the broken
  // realpath still set for the tests after it.
  setRealpathForTest(nullptr);
  const LayoutFault* f = As<LayoutFault>(e);
  ASSERT_NE(f, nullptr) << e.message();
  EXPECT_EQ(f->Part, "base-dir");
  EXPECT_EQ(f->Path, "/tmp/x");
  EXPECT_TRUE(IsErrno(f->Err, EIO));
  EXPECT_EQ(e.message(), "base-dir, /tmp/x: realpath /tmp/x: " + std::string(std::strerror(EIO)));
}

// CheckLayout of the base args[0] at uid 65534: 0 when it fails with
// EACCES as the environment's fault, in its words.
NEVRIK_CHILD_ROLE("layout.check_as_nobody", args) {
  const std::string& base = args.at(0);
  // Done in a child process because root cannot take its uid back after setuid. The exit code
  // tells the steps apart: 2 for setuid, 3 for the wrong kind of error, 4 for the wrong words.
  if (setuid(65534) != 0) return 2;
  Error e = CheckLayout(base, {});
  // A LayoutFault gives 3 here, so only an EACCES that is put down to the path itself goes on to
  // the check of the words.
  if (As<LayoutFault>(e) != nullptr || !IsErrno(e, EACCES)) return 3;
  return e.message().rfind("base-dir, " + base + ": ", 0) == 0 ? 0 : 4;
}

TEST(Layout, PermissionDeniedIsThePathsFault) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to run a child as another user";
  TempDir t;
  // The directory is root's with mode 0700, so uid 65534 cannot search it, and looking up base
  // inside it is denied whether base exists or not.
  ASSERT_EQ(mkdir(t.File("closed").c_str(), 0700), 0);
  const std::string base = Real(t.File("closed")) + "/base";
  EXPECT_EQ(nevrik::testing::RunRole("layout.check_as_nobody", {base}, "the layout check at uid 65534"), 0);
}

// The fake statfs: the types of a few paths, ENOENT for paths not there.
std::map<std::string, uint64_t>& FakeTypes() {
  // One table shared by the test, which fills it, and FakeStatfs, whose parameters have no room
  // for it. Assigning to it replaces the whole table, so entries of earlier steps do not linger.
  static std::map<std::string, uint64_t> m;
  return m;
}
int FakeStatfs(const char* path, uint64_t* type) {
  auto it = FakeTypes().find(path);
  if (it != FakeTypes().end()) {
    *type = it->second;
    return 0;
  }
  struct stat st{};
  // stat leaves the errno for the caller, so a path that is not there fails with ENOENT as it
  // would with the real statfs.
  if (stat(path, &st) != 0) return -1;
  *type = 0xEF53;  // ext4
  return 0;
}

TEST(NetworkFilesystems, EveryRowIsRefused) {
  // The table against the kernel's own numbers where the header has them.
  const std::map<std::string_view, uint32_t> kernel = {
      {"nfs", NFS_SUPER_MAGIC},   {"smb", SMB_SUPER_MAGIC},   {"cifs", CIFS_SUPER_MAGIC}, {"afs", AFS_SUPER_MAGIC},
      {"kafs", AFS_FS_MAGIC},     {"9p", V9FS_MAGIC},         {"coda", CODA_SUPER_MAGIC}, {"ncp", NCP_SUPER_MAGIC},
      {"ceph", CEPH_SUPER_MAGIC}, {"smb2", SMB2_SUPER_MAGIC},
  };
  // Ten of the fifteen rows have a number to compare in the map above; the other five are checked
  // only for being refused.
  ASSERT_EQ(networkFilesystems().size(), 15u);
  TempDir t;
  const std::string b = t.path();
  // From here to the reset only EXPECT is used. A failing ASSERT would leave the test with the
  // fake still in place.
  setStatfsForTest(FakeStatfs);
  for (const NetworkFilesystem& fs : networkFilesystems()) {
    if (auto k = kernel.find(fs.name); k != kernel.end()) {
      EXPECT_EQ(fs.type, k->second) << fs.name;
    }
    // The base now has this row's type and nothing else is listed, so the refusal must name this
    // row.
    FakeTypes() = {{b, fs.type}};
    EXPECT_EQ(checkBaseLocal(b).message(),
              "base-dir, " + b + ", is on a network filesystem (" + std::string(fs.name) +
                  "): the mailbox's lock is a flock there, which is not one to rely on, and mail-dir may be on one "
                  "where base-dir is not");
  }
  // f_type is a signed word: cifs comes back sign-extended.
  FakeTypes() = {{b, 0xFFFFFFFFFF534D42ull}};
  // The low 32 bits, 0xFF534D42, are the number in the table. Their top bit is set, so widening a
  // signed word fills the upper half with ones, which must not count in the comparison.
  EXPECT_NE(checkBaseLocal(b).message().find("(cifs)"), std::string::npos);
  // A base directory not made yet is judged by the first place that exists.
  FakeTypes() = {{b, NFS_SUPER_MAGIC}};
  // Neither not/yet nor not exists, so the search climbs to the temporary directory, which the
  // table calls nfs.
  EXPECT_NE(checkBaseLocal(b + "/not/yet").message().find("(nfs)"), std::string::npos);
  EXPECT_NE(CheckLayout(b + "/not/yet", {}).message().find("(nfs)"), std::string::npos);
  FakeTypes() = {};
  // With the table empty the same directory counts as ext4 and passes, so the refusals above came
  // from the type and not from the missing path.
  EXPECT_TRUE(checkBaseLocal(b + "/not/yet").ok());
  setStatfsForTest(nullptr);
  EXPECT_EQ(networkFilesystemName(0xEF53), "");
}

TEST(Owners, ChecksAndTheirWords) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  TempDir t;
  // The mode is set with chmod because the umask would cut one given at creation. A failed chown
  // aborts, since the checks below would then judge the wrong owner.
  auto file = [&](const char* name, mode_t mode, uid_t owner) {
    t.Write(name, "x");
    chmod(t.File(name).c_str(), mode);
    if (chown(t.File(name).c_str(), owner, 0) != 0) std::abort();
    return t.File(name);
  };
  // Mode 0600 is private enough, so the owner is the only thing to refuse in this file.
  const std::string other = file("other", 0600, 12345);
  // The test runs as root, so uid 0 is its own user, and only the group's read bit in 0640 is at
  // fault.
  const std::string rootOpen = file("root", 0640, 0);
  const std::string priv = file("private", 0600, getuid());
  const std::string keyOpen = file("key", 0604, getuid());
  EXPECT_TRUE(checkPrivateFile(priv).ok());
  EXPECT_EQ(checkPrivateFile(other).message(),
            "the mailbox's file " + other +
                " is owned by another user (uid 12345), who can read and change it: chown it to yourself if you made "
                "it, and otherwise delete it");
  EXPECT_EQ(checkPrivateFile(rootOpen).message(), "the mailbox's file " + rootOpen +
                                                      " is accessible by others (mode 0640), and it is private as a "
                                                      "key is. Run: chmod 600 \"" + rootOpen + "\"");
  EXPECT_EQ(checkKeyFile(keyOpen).message(),
            "the private key " + keyOpen +
                " is accessible by others (mode 0604): ssh would refuse it too. chmod 600 it, or set the mode of the "
                "mount it comes from: a Kubernetes volume's defaultMode: 0400, a Compose secret's mode: 0400.");
  EXPECT_TRUE(checkKeyFile(other).ok());  // the key file's check is of its mode alone

  // Both the mode and the owner are wrong here, and the message names the mode: for the config
  // file the mode is judged first.
  const std::string cfgOpen = file("cfg", 0664, 12345);
  EXPECT_EQ(CheckConfigFile(cfgOpen).message(), cfgOpen + " is writable by others (mode 0664): chmod go-w it");
  EXPECT_EQ(CheckConfigFile(other).message(), other + " is owned by another user (uid 12345): chown it to yourself");

  ASSERT_EQ(mkdir(t.File("dir").c_str(), 0700), 0);
  chmod(t.File("dir").c_str(), 0777);
  EXPECT_EQ(checkKeptDir(t.File("dir")).message(),
            "the mailbox's directory " + t.File("dir") +
                " is writable by others (mode 0777), who could put a message in it that reads as delivered. Run: "
                "chmod go-w \"" + t.File("dir") + "\"");
  // The directory is still 0777, yet the message is now about the owner, so here the owner is
  // judged before the mode, unlike for the config file.
  ASSERT_EQ(chown(t.File("dir").c_str(), 12345, 0), 0);
  EXPECT_EQ(checkKeptDir(t.File("dir")).message(),
            "the mailbox's directory " + t.File("dir") +
                " is owned by another user (uid 12345), who could put a message in it that reads as delivered: chown "
                "it to yourself if you made it");
  // A missing file is an error that keeps its ENOENT, so callers can tell it from a refused one.
  Error missing = checkPrivateFile(t.File("missing"));
  EXPECT_TRUE(IsErrno(missing, ENOENT));
}

TEST(Owners, JudgeFilesWithEachRelaxation) {
  TempDir t;
  auto m = testing::MustMailbox(t.path());
  EXPECT_TRUE(m->judgeFiles().ok());  // nothing there yet: every missing file passes
  t.Write("state", "x");
  // Two faults are set up at once, a readable state file and a writable inbox, so that each
  // relaxation can be seen to lift only its own.
  chmod(t.File("state").c_str(), 0644);
  ASSERT_TRUE(makeDir(m->path({"inbox"})).ok());
  chmod(m->path({"inbox"}).c_str(), 0777);

  Error e = m->judgeFiles();
  ASSERT_NE(As<FileRefused>(e), nullptr);
  EXPECT_NE(e.message().find(t.File("state")), std::string::npos);
  // With the state file excused the judging goes on and stops at the inbox directory.
  m->unsafeState = true;
  e = m->judgeFiles();
  ASSERT_NE(As<FileRefused>(e), nullptr);
  EXPECT_NE(e.message().find("the mailbox's directory " + m->path({"inbox"})), std::string::npos);
  m->unsafeInbox = true;
  EXPECT_TRUE(m->judgeFiles().ok());

  t.Write("kept", "x");
  chmod(t.File("kept").c_str(), 0644);
  // The file's mode is 0644, and it passes only because unsafeInbox is still set. The same file is
  // refused once that is cleared below.
  EXPECT_TRUE(m->judgeKept(t.File("kept")).ok());
  m->unsafeInbox = false;
  EXPECT_NE(As<FileRefused>(m->judgeKept(t.File("kept"))), nullptr);
  // unsafeInbox is off by now, so the missing file passes by being missing and not through the
  // relaxation.
  EXPECT_TRUE(m->judgeKept(t.File("missing")).ok());
}

TEST(KeysInGit, DirectoryFileOrLink) {
  // In git's own layout .git is a directory in a plain repository and a file in a linked work tree
  // or a submodule.
  for (const char* kind : {"dir", "file", "link"}) {
    SCOPED_TRACE(kind);
    TempDir t;
    const std::string repo = Real(t.path()) + "/repo";
    ASSERT_EQ(mkdir(repo.c_str(), 0700), 0);
    const std::string k = kind;
    int rc = 0;
    if (k == "dir") rc = mkdir((repo + "/.git").c_str(), 0700);
    if (k == "file") t.Write("repo/.git", "gitdir: elsewhere\n");
    // The target does not exist, so a check that followed the link would find nothing; the link
    // itself has to count.
    if (k == "link") rc = symlink("nowhere", (repo + "/.git").c_str());
    ASSERT_EQ(rc, 0);
    Options o;
    // The identity file lies beside the base directory and not in it, so both key places must be
    // found inside the work tree, one directly in it and one two levels down.
    o.Layout.IdentityFile = repo + "/id";
    auto m = testing::MustMailbox(repo + "/base", o);
    std::vector<std::string> w = m->KeysInGit();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "identity-file, " + repo + "/id, is inside the git work tree " + repo +
                        ": a private key must never be committed, and this client writes no .gitignore, so make sure "
                        "git ignores it");
    EXPECT_EQ(w[1].rfind("rotating-keys-dir, " + repo + "/base/keys, is inside the git work tree " + repo + ":", 0),
              0u);
  }
  // No .git here or, as the test takes for granted, in any directory above the temporary one.
  TempDir t;
  auto m = testing::MustMailbox(t.File("base"));
  EXPECT_TRUE(m->KeysInGit().empty());
}

}  // namespace
}  // namespace nevrik::client
