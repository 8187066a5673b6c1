// The revocation file: where it may go, and that it is either absent or
// whole whatever stops its write.
#include "client/revocationfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/revocation.h"
#include "json/reader.h"
#include "keys_testing.h"
#include "protocol/revocation.h"

namespace nevrik::client {
namespace {

using testing::KeyedMailbox;
using nevrik::testing::ShellQuote;
using nevrik::testing::TempDir;

// Reads the raw bytes, so a comparison also catches a changed line ending. A file that can't be
// opened comes back as an empty string, the same as an empty file, which is why callers compare
// the result with known content or first assert that it isn't empty.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Uses lstat, so a symbolic link counts as present even when its target doesn't exist.
bool Present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs the write with the mailbox locked and hands back its error unchanged, so callers can look
// at the error's type or errno.
Error Write(KeyedMailbox& k) { return k.Locked([&] { return writeRevocationFile(*k.m); }); }

TEST(RevocationFile, OneLineOfTheCompactRecordThatSshKeygenVerifies) {
  KeyedMailbox k;
  TempDir out;
  k.m->revocationFile = out.File("revocation.json");
  ASSERT_TRUE(checkRevocationFile(*k.m).ok());
  ASSERT_TRUE(Write(k).ok());

  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the mode has
  // to be exactly 0600.
  EXPECT_EQ(testing::ModeOf(k.m->revocationFile) & 07777, 0600u);
  const std::string line = ReadAll(k.m->revocationFile);
  ASSERT_FALSE(line.empty());
  // The first newline must also be the last byte, which proves in one check that the file is a
  // single terminated line. With content of 3 bytes such as "{}" and a newline, find gives 2, and
  // so does size minus 1.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  protocol::Revocations record;
  ASSERT_TRUE(json::Unmarshal(std::string_view(line).substr(0, line.size() - 1), &record).ok()) << line;
  // Encoding the parsed record again must give the same bytes, so the line holds no extra spacing
  // and no field that parsing would drop.
  EXPECT_EQ(line, record.MarshalJSON() + "\n");
  EXPECT_EQ(protocol::AddressOf(record.Identity.span()), *k.m->Address());
  EXPECT_TRUE(record.RevokedCertificates.empty());
  // Only the file itself is left in its directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);

  // The signature, read by a real peer against the identity key.
  const std::string address = k.m->Address()->String();
  // These helper files go into the same directory as the record, so they may be written only after
  // the count of one entry above. The leading word is the signer's name, and it has to match the
  // -I argument below.
  out.Write("allowed", "mailbox " + ReadAll(k.m->Path({"identity.pub"})));
  out.Write("statement", protocol::RevocationStatement(*k.m->Address()));
  out.Write("sig", std::string(reinterpret_cast<const char*>(record.RevocationSignature.data().data()),
                               record.RevocationSignature.size()));
  std::string said;
  // The namespace given with -n is part of what an SSH signature covers, so the check fails unless
  // the record was signed for this mailbox's own address.
  EXPECT_EQ(out.Run("ssh-keygen -Y verify -f allowed -I mailbox -n " + ShellQuote("nevrik-revoke-v1:" + address) +
                        " -s sig < statement",
                    &said),
            0)
      << said;

  // A second write replaces nothing.
  const Error again = Write(k);
  // The error's type is what matters here: a write that failed for some other reason would give a
  // null pointer.
  ASSERT_NE(As<RevocationFileThere>(again), nullptr) << again.message();
  EXPECT_EQ(ReadAll(k.m->revocationFile), line);
}

TEST(RevocationFile, RefusedInOrderAndNothingWritten) {
  KeyedMailbox k;
  TempDir outside;
  const std::string base = k.m->dir;
  // Places of their own, outside the base directory, so that each can be
  // named.
  for (std::string_view d : {"id", "mail", "keys", "inbox", "elsewhere"})
    ASSERT_TRUE(makeDir(outside.File(d)).ok());
  // The nested directories show that a file at any depth below a mailbox directory is refused, not
  // just one directly in it.
  ASSERT_TRUE(makeDir(outside.File("mail/held")).ok());
  ASSERT_TRUE(makeDir(outside.File("keys/work")).ok());
  Layout layout;
  // This setting names a file, so the directory the check guards is its parent, "id".
  layout.IdentityFile = outside.File("id/identity");
  layout.Mail = outside.File("mail");
  layout.RotatingKeys = outside.File("keys");
  layout.Inbox = outside.File("inbox");
  outside.Write("elsewhere/taken", "mine");
  // The target is never created. A check that followed the link would find nothing there and take
  // the path as free.
  ASSERT_EQ(::symlink(outside.File("nowhere").c_str(), outside.File("elsewhere/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("mail").c_str(), outside.File("elsewhere/to-mail").c_str()), 0);

  // Builds the whole expected message. The path argument is the configured directory and not the
  // file's direct parent: mail/held/r.json is reported as inside mail.
  auto inside = [&](const std::string& f, const std::string& name, const std::string& path) {
    return "revocation-file, " + f + ", is inside " + name + ", " + path +
           ": a record kept beside the identity is lost and stolen with it, so write it outside every directory "
           "of the mailbox";
  };
  struct Case {
    std::string file;
    std::string words;  // "" for a refusal of something already there
  };
  const std::string missing = outside.File("missing/r.json");
  const std::vector<Case> cases = {
      {missing, "revocation-file, " + missing + ", is to be in the directory " + outside.File("missing") +
                    ", and there is no directory there"},
      {outside.File("elsewhere/taken/r.json"), "revocation-file, " + outside.File("elsewhere/taken/r.json") +
                                                   ", is to be in the directory " + outside.File("elsewhere/taken") +
                                                   ", and there is no directory there"},
      {outside.File("elsewhere/taken"), ""},
      {outside.File("elsewhere/dangling"), ""},
      {outside.File("id/r.json"), inside(outside.File("id/r.json"), "identity-file's directory", outside.File("id"))},
      {base + "/r.json", inside(base + "/r.json", "base-dir", base)},
      {outside.File("mail/held/r.json"), inside(outside.File("mail/held/r.json"), "mail-dir", outside.File("mail"))},
      {outside.File("keys/work/r.json"),
       inside(outside.File("keys/work/r.json"), "rotating-keys-dir", outside.File("keys"))},
      {outside.File("inbox/r.json"), inside(outside.File("inbox/r.json"), "inbox-dir", outside.File("inbox"))},
      // The real path decides: a link into the mail directory is inside it.
      {outside.File("elsewhere/to-mail/r.json"),
       inside(outside.File("elsewhere/to-mail/r.json"), "mail-dir", outside.File("mail"))},
  };
  // The layout has to be in place before the loop, because the cases expect refusals that name
  // these outside directories.
  k.m->layout = resolved(base, layout);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    k.m->revocationFile = c.file;
    const Error e = checkRevocationFile(*k.m);
    ASSERT_FALSE(e.ok());
    if (c.words.empty()) {
      EXPECT_NE(As<RevocationFileThere>(e), nullptr) << e.message();
      EXPECT_EQ(e.message(), "revocation-file, " + c.file +
                                 ", is there already: init writes the record to a new file, and replaces none");
    } else {
      EXPECT_EQ(e.message(), c.words);
    }
  }
  EXPECT_EQ(outside.Read("elsewhere/taken"), "mine");
  EXPECT_FALSE(Present(outside.File("nowhere")));
  // A free name in the same directory is accepted, so the refusals for "taken" and "dangling" came
  // from what was at those paths and not from the directory.
  k.m->revocationFile = outside.File("elsewhere/r.json");
  EXPECT_TRUE(checkRevocationFile(*k.m).ok());

  // With the default layout the identity key lies in the base directory,
  // which is named first.
  k.m->layout = resolved(base, Layout{});
  // The same path was refused as inside base-dir in the cases above; only the layout differs now.
  k.m->revocationFile = base + "/r.json";
  EXPECT_EQ(checkRevocationFile(*k.m).message(), inside(base + "/r.json", "identity-file's directory", base));
}

// The revocation file args[4] of the mailbox of ReopenArgs written, killed
// at the durable step args[6] on a path under args[5].
NEVRIK_CHILD_ROLE("revocationfile.write_killed_at", args) {
  // The mailbox is reopened from the leading arguments; the three that follow, from args[4], are
  // this role's own.
  testing::Reopened r(args);
  r.m->revocationFile = args.at(4);
  const std::string under = args.at(5);
  const auto step = static_cast<faults::Step>(std::stoi(args.at(6)));
  faults::SetHook([&](faults::Step s, std::string_view path) -> Error {
    // SIGKILL can't be caught, so no destructor or cleanup runs and whatever is on disk stays
    // there. The prefix test ignores the same step on paths outside the output directory.
    if (s == step && path.starts_with(under)) ::raise(SIGKILL);
    return {};
  });
  // Both exit codes differ from death by signal, so the parent notices if the chosen step was
  // never reached.
  return r.Locked([&] { return writeRevocationFile(*r.m); }).ok() ? 0 : 1;
}

// Every durable step of the write, failed and then killed there: no file,
// or a whole one, and never a leftover that stops the next write.
TEST(RevocationFile, StoppedAtEachStepLeavesNoFileOrAWholeOne) {
  KeyedMailbox k;
  TempDir out;
  k.m->revocationFile = out.File("r.json");
  ASSERT_TRUE(Write(k).ok());
  const std::string whole = ReadAll(k.m->revocationFile);
  // The file has to go again, because a write refuses a path that is taken.
  ASSERT_TRUE(removeIfExists(k.m->revocationFile).ok());

  const std::vector<faults::Step> steps = {faults::Step::kWrite, faults::Step::kFsync, faults::Step::kLink,
                                           faults::Step::kDirFsync};
  for (faults::Step step : steps) {
    SCOPED_TRACE(std::string(faults::StepName(step)));
    {
      // The inner block ends the fault before the checks and the later writes, which need to run
      // undisturbed.
      faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
        return s == step && path.starts_with(out.path()) ? SysError("injected", EIO, path) : Error();
      });
      const Error e = Write(k);
      EXPECT_TRUE(IsErrno(e, EIO)) << e.message();
    }
    // This holds for every step in the list, the directory sync included: a write that reports
    // failure leaves neither the file nor a temporary one.
    EXPECT_FALSE(Present(k.m->revocationFile));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 0);

    std::vector<std::string> args = testing::ReopenArgs(k, "http://127.0.0.1:9");
    // These become args[4] to args[6] of the child role, with the step passed as its integer
    // value.
    args.insert(args.end(), {k.m->revocationFile, out.path(), std::to_string(static_cast<int>(step))});
    EXPECT_EQ(nevrik::testing::RunRole("revocationfile.write_killed_at", args, "the revocation file's writer"),
              128 + SIGKILL);
    // A killed child can't clean up, so the file may or may not be there, but if it is, it must be
    // complete.
    if (Present(k.m->revocationFile)) {
      EXPECT_EQ(ReadAll(k.m->revocationFile), whole);
      ASSERT_TRUE(removeIfExists(k.m->revocationFile).ok());
    }
    // Whatever the child left, the next write goes through.
    const Error next = Write(k);
    ASSERT_TRUE(next.ok()) << next.message();
    EXPECT_EQ(ReadAll(k.m->revocationFile), whole);
    // One entry means that any temporary file left by the killed child is gone too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
    // The next step starts by expecting an empty directory.
    ASSERT_TRUE(removeIfExists(k.m->revocationFile).ok());
  }
}

// Where the filesystem has no hard links: the rename that replaces
// nothing, and where that fails too, the exclusive create of the file
// itself; neither replaces a file there.
TEST(RevocationFile, WithoutHardLinks) {
  KeyedMailbox k;
  TempDir out;
  k.m->revocationFile = out.File("r.json");
  ASSERT_TRUE(Write(k).ok());
  const std::string whole = ReadAll(k.m->revocationFile);
  struct Case {
    const char* name;
    bool noRename;     // renameat2 refused too
    bool failWrite;    // the direct create's write fails
    bool there;        // a file is at the path already
  };
  const std::vector<Case> cases = {
      {"renamed", false, false, false},        {"renamed, one there", false, false, true},
      {"created", true, false, false},         {"created, one there", true, false, true},
      {"created, its write failed", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since otherwise this one would be refused as already
    // there.
    ASSERT_TRUE(removeIfExists(k.m->revocationFile).ok());
    if (c.there) out.Write("r.json", "mine");
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      if (s == faults::Step::kLink) return SysError("link", EPERM, path);
      if (s == faults::Step::kRename && c.noRename) return SysError("rename", EINVAL, path);
      // Matches the final path exactly, so the write of the temporary file still succeeds and only
      // the direct create fails.
      if (s == faults::Step::kWrite && c.failWrite && path == k.m->revocationFile) return SysError("write", EIO, path);
      return {};
    });
    const Error e = Write(k);
    if (c.there) {
      EXPECT_NE(As<RevocationFileThere>(e), nullptr) << e.message();
      EXPECT_EQ(out.Read("r.json"), "mine");
    } else if (c.failWrite) {
      EXPECT_TRUE(IsErrno(e, EIO)) << e.message();
      // Here the file was created under its final name, so the failed write has to remove it again
      // or a partial record would remain.
      EXPECT_FALSE(Present(k.m->revocationFile));
    } else {
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(ReadAll(k.m->revocationFile), whole);
      EXPECT_EQ(testing::ModeOf(k.m->revocationFile) & 07777, 0600u);
    }
    // Checked for every outcome: success, refusal and failed write alike.
    EXPECT_FALSE(Present(out.File(".r.json.tmp")));
  }
}

// Once the own revocation is kept the identity signs nothing more: the
// file holds the kept revocation.
TEST(RevocationFile, AnEndedMailboxWritesItsKeptRevocation) {
  KeyedMailbox k;
  TempDir out;
  std::optional<protocol::Revocations> made;
  // Making the revocation and keeping its signature happen under one lock. The record is copied
  // out so that the file can be compared with it afterwards.
  ASSERT_TRUE(k.m->lockedFinishedDo(Context::Background(), [&]() -> Error {
                 Result<protocol::Revocations> r = revocation(*k.m);
                 if (!r.ok()) return r.error();
                 made = *r;
                 const json::Bytes& sig = r->RevocationSignature;
                 return keepRevocation(
                     *k.m, *k.m->id, std::string_view(reinterpret_cast<const char*>(sig.data().data()), sig.size()));
               }).ok());
  k.m->revocationFile = out.File("r.json");
  // The callback has to return a value, so it gives a 0 that nobody reads; NEVRIK_TRY passes a
  // failed write on as the error.
  Partial<int> wrote = lockedFinished(Context::Background(), *k.m, [&]() -> Result<int> {
    NEVRIK_TRY(writeRevocationFile(*k.m));
    return 0;
  });
  ASSERT_TRUE(wrote.ok()) << wrote.error.message();
  ASSERT_TRUE(made);
  // Equal bytes, signature included, show that the file carries the record made before the mailbox
  // ended.
  EXPECT_EQ(ReadAll(k.m->revocationFile), made->MarshalJSON() + "\n");
}

}  // namespace
}  // namespace nevrik::client
