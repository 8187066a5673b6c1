/*
 * Takes an exclusive lock on a directory without waiting and ties it to the descriptor a Gate
 * owns.
 */
#include "client/gate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace nevrik::client {

Gate& Gate::operator=(Gate&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    // Emptied so that o's destructor does not close the descriptor this gate now owns.
    o.fd_ = -1;
  }
  return *this;
}

void Gate::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Gate> tryGate(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir, errno, dir);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Gate(fd);
  // Kept before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return Gate();
  return SysError("flock " + dir, e, dir);
}

}  // namespace nevrik::client
