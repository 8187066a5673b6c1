#include "client/revocationfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/syserror.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/layout_internal.h"
#include "client/mailbox.h"
#include "client/revocation.h"

namespace nevrik::client {
namespace {

std::string baseOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<int> createPrivate(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open " + path, errno, path);
  return fd;
}

// Writes data to fd, flushes it to disk and closes it: the first failure.
Error fill(int fd, const std::string& path, std::string_view data) {
  Error err = [&]() -> Error {
    NEVRIK_TRY(faults::Interrupt(faults::Step::kWrite, path));
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("write " + path, errno, path);
      done += static_cast<size_t>(n);
    }
    NEVRIK_TRY(faults::Interrupt(faults::Step::kFsync, path));
    if (::fsync(fd) != 0) return SysError("fsync " + path, errno, path);
    return {};
  }();
  if (::close(fd) != 0 && err.ok()) err = SysError("close " + path, errno, path);
  return err;
}

void unlinkQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

enum class Placed { kDone, kThere, kNeither };

// Runs one naming call after its interruption point: 0, or the call's
// errno.  An error the seam injects stands for the call's own failure
// (its errno); any other injected error is returned.
Result<int> named(faults::Step step, const std::string& path, int (*fn)(const char*, const char*),
                  const std::string& from) {
  if (Error e = faults::Interrupt(step, path); !e.ok()) {
    const SystemError* s = As<SystemError>(e);
    if (s == nullptr) return e;
    return s->errnum;
  }
  for (;;) {
    if (fn(from.c_str(), path.c_str()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int linkFile(const char* from, const char* to) { return ::link(from, to); }
int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Gives tmp the name path without replacing anything there: link(2), or
// renameat2 with RENAME_NOREPLACE where the filesystem has no hard links;
// kNeither when it takes neither.
Result<Placed> place(const std::string& tmp, const std::string& path) {
  Result<int> err = named(faults::Step::kLink, path, linkFile, tmp);
  if (!err.ok()) return err.error();
  if (*err == 0) return Placed::kDone;
  if (*err == EEXIST) return Placed::kThere;
  if (*err != EPERM && *err != EOPNOTSUPP && *err != ENOSYS) return SysError("link " + tmp + " " + path, *err, path);
  err = named(faults::Step::kRename, path, renameNoReplace, tmp);
  if (!err.ok()) return err.error();
  if (*err == 0) return Placed::kDone;
  if (*err == EEXIST) return Placed::kThere;
  if (*err == EINVAL || *err == EOPNOTSUPP || *err == ENOSYS) return Placed::kNeither;
  return SysError("rename " + tmp + " " + path, *err, path);
}

// The direct form, for a filesystem that can name a file without
// replacing only by creating it: an exclusive create of path itself,
// removed again on a failure.
Error createWhole(const std::string& path, std::string_view line) {
  Result<int> fd = createPrivate(path);
  if (!fd.ok()) return IsErrno(fd.error(), EEXIST) ? revocationFileThere(path) : fd.error();
  if (Error e = fill(*fd, path, line); !e.ok()) {
    unlinkQuietly(path);
    return e;
  }
  return {};
}

}  // namespace

std::string RevocationFileThere::Message() const {
  return "revocation-file, " + Path + ", is there already: init writes the record to a new file, and replaces none";
}

Error revocationFileThere(const std::string& path) { return MakeError<RevocationFileThere>(path); }

std::vector<layoutPart> revocationFileDirs(const Mailbox& m) {
  std::vector<layoutPart> out;
  out.push_back({"identity-file's directory", dirOf(m.layout.IdentityFile), false, {}});
  for (layoutPart& part : layoutParts(m.dir, m.layout))
    if (!part.file) out.push_back(std::move(part));
  return out;
}

Error checkRevocationFile(const Mailbox& m) {
  const std::string& f = m.revocationFile;
  if (f.empty()) return {};
  const std::string dir = dirOf(f);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    st.st_mode = 0;
    if (err != ENOENT && err != ENOTDIR) return Wrap("revocation-file, " + f, SysError("stat " + dir, err, dir));
  }
  if (!S_ISDIR(st.st_mode))
    return Error::New("revocation-file, " + f + ", is to be in the directory " + dir +
                      ", and there is no directory there");
  Result<bool> there = present(f);
  if (!there.ok()) return Wrap("revocation-file, " + f, there.error());
  if (*there) return revocationFileThere(f);
  Result<std::string> real = realPath(f);
  if (!real.ok()) return Wrap("revocation-file, " + f, real.error());

  Places places;
  for (const layoutPart& part : revocationFileDirs(m)) {
    Result<std::string> p = realPath(part.path);
    if (!p.ok()) return Wrap(part.name + ", " + part.path, p.error());
    if (places.same(*real, *p) || places.inside(*real, *p))
      return Error::New("revocation-file, " + f + ", is inside " + part.name + ", " + part.path +
                        ": a record kept beside the identity is lost and stolen with it, so write it outside every "
                        "directory of the mailbox");
  }
  return {};
}

Error writeRevocationFile(Mailbox& m) {
  const std::string& f = m.revocationFile;
  if (f.empty()) return {};
  Result<protocol::Revocations> record = revocation(m);
  if (!record.ok()) return record.error();
  const std::string line = record->MarshalJSON() + "\n";

  const std::string dir = dirOf(f);
  const std::string tmp = joinPath({dir, "." + baseOf(f) + ".tmp"});
  Result<int> fd = createPrivate(tmp);
  if (!fd.ok() && IsErrno(fd.error(), EEXIST)) {
    // Left by a write that was stopped; its name says it is ours.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return SysError("unlink " + tmp, errno, tmp);
    fd = createPrivate(tmp);
  }
  if (!fd.ok()) return fd.error();
  if (Error e = fill(*fd, tmp, line); !e.ok()) {
    unlinkQuietly(tmp);
    return e;
  }
  Result<Placed> placed = place(tmp, f);
  unlinkQuietly(tmp);
  if (!placed.ok()) return placed.error();
  if (*placed == Placed::kThere) return revocationFileThere(f);
  if (*placed == Placed::kNeither) NEVRIK_TRY(createWhole(f, line));
  if (Error e = syncDir(dir); !e.ok()) {
    // Not known to be on disk: no file is better than one that may vanish.
    unlinkQuietly(f);
    return e;
  }
  return {};
}

}  // namespace nevrik::client
