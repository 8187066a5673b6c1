#include "client/readfile_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/syserror.h"

namespace nevrik::client {

namespace {

// Room that is a string: grown as the read needs, never shrunk, so that a
// string reused over many files is filled (zeroed) once, to the largest.
class StringRoom final : public ReadRoom {
 public:
  explicit StringRoom(std::string* s) : s_(s) {}
  char* at(size_t want, size_t) override {
    if (s_->size() < want) s_->resize(want);
    return s_->data();
  }

 private:
  std::string* s_;
};

// Reads the open regular file to its end into the room, at [0, size); st
// is its status.  The size is a hint: the file may grow or shrink while it
// is read, and the read goes on to its real end either way, but never past
// limit + 1 bytes, the one byte that shows the file grew too large.  A
// read that stops short at exactly the size the status gave is the end, so
// a file that did not change takes one read.
Result<size_t> readOpen(int fd, const struct stat& st, size_t limit, const std::string& path, ReadRoom* room) {
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return ErrFileTooLarge;
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  const size_t expected = static_cast<size_t>(st.st_size);
  size_t size = std::min(cap, expected > 0 ? expected + 1 : size_t{4096});
  char* at = room->at(size, 0);
  size_t have = 0;
  for (;;) {
    if (have == size) {
      if (have >= cap) return ErrFileTooLarge;
      size = std::min(cap, size * 2);
      at = room->at(size, have);
    }
    const size_t space = size - have;
    ssize_t n = ::read(fd, at + have, space);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", errno, path);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have == expected && static_cast<size_t>(n) < space) break;
  }
  if (have > limit) return ErrFileTooLarge;
  return have;
}

Result<size_t> readOpen(int fd, const struct stat& st, size_t limit, const std::string& path, std::string* buf) {
  StringRoom room(buf);
  return readOpen(fd, st, limit, path, &room);
}

Time modifiedOf(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

Result<FileBytes> readFile(const std::string& path, size_t limit) {
  struct stat st{};
  Result<Fd> opened = OpenRegular(path, O_RDONLY, 0, "open", &st);
  if (!opened.ok()) return opened.error();
  Fd fd = std::move(*opened);
  FileBytes out;
  Result<size_t> have = readOpen(fd.get(), st, limit, path, &out.data);
  if (!have.ok()) return have.error();
  out.data.resize(*have);
  out.modified = modifiedOf(st);
  out.owner = st.st_uid;
  out.mode = st.st_mode;
  return out;
}

Result<std::optional<FileBytes>> readFileIfThere(const std::string& path, size_t limit) {
  // As OpenRegular opens; only the missing file is told apart before an
  // error is made of it.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && errno == ENOENT) return std::optional<FileBytes>();
  if (raw < 0) return SysError("open", errno, path);
  Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return SysError("open", errno, path);
  if (!S_ISREG(st.st_mode)) return SysError(path + " is not a regular file", EINVAL, path);
  std::optional<FileBytes> out(std::in_place);
  Result<size_t> have = readOpen(fd.get(), st, limit, path, &out->data);
  if (!have.ok()) return have.error();
  out->data.resize(*have);
  out->modified = modifiedOf(st);
  out->owner = st.st_uid;
  out->mode = st.st_mode;
  return out;
}

Result<FileRead> readFileAt(int dir, const char* name, const std::string& path, size_t limit, std::string* buf) {
  StringRoom room(buf);
  return readFileAt(dir, name, path, limit, &room);
}

Result<FileRead> readFileAt(int dir, const char* name, const std::string& path, size_t limit, ReadRoom* room) {
  // Never blocking on a FIFO, links followed.  The descriptor keeps
  // O_NONBLOCK, which does nothing to the reads of a regular file, the only
  // kind opened.
  struct stat st{};
  Result<Fd> opened = OpenRegularAt(dir, name, path, O_RDONLY | O_NONBLOCK, 0, "open", &st);
  if (!opened.ok()) return opened.error();
  Fd fd = std::move(*opened);
  Result<size_t> have = readOpen(fd.get(), st, limit, path, room);
  if (!have.ok()) return have.error();
  return FileRead{*have, modifiedOf(st), st.st_uid, st.st_mode};
}

}  // namespace nevrik::client
