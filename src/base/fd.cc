#include "base/fd.h"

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

}  // namespace nevrik
