/*
 * Closes owned descriptors and opens regular files without stalling. Close() empties the object
 * before the system call, so a descriptor is not closed twice; the destructor and move assignment
 * use it and drop its error. OpenRegularAt tests the type on the open descriptor rather than the
 * path, so the file checked is the file returned.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace nevrik {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { (void)Close(); }

Error Fd::Close() {
  if (fd_ < 0) return {};
  int fd = release();
  // A close interrupted by a signal has still released the descriptor.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", errno);
  return {};
}

Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode, std::string_view what, struct stat* st) {
  return OpenRegularAt(AT_FDCWD, path.c_str(), path, flags, mode, what, st);
}

Result<Fd> OpenRegularAt(int dir, const char* name, const std::string& path, int flags, mode_t mode,
                         std::string_view what, struct stat* st) {
  int raw;
  do {
    raw = ::openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return SysError(what, errno, path);
  // Owned from here on, so the failure returns below close it.
  Fd fd(raw);
  struct stat got {};
  if (::fstat(fd.get(), &got) != 0) return SysError(what, errno, path);
  if (!S_ISREG(got.st_mode)) return SysError(path + " is not a regular file", EINVAL, path);
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return SysError(what, errno, path);
  }
  // Written only on success; a failed open leaves the caller's st untouched.
  if (st != nullptr) *st = got;
  return fd;
}

}  // namespace nevrik
