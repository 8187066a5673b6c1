/*
 * Reads a small file into a string while holding it to a byte limit, checked first against the
 * size fstat gives and again as the bytes come.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/syserror.h"
#include "client/wholefile_internal.h"

namespace nevrik::client {

Result<std::string> readWhole(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return SysError("open", errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat", errno, path);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return ErrFileTooLarge;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // The size may change under us: read to the end, never past limit.
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) {
        // At exactly limit bytes, one byte more is asked for: the end of the file there means it
        // just fits, a byte means it is too large.
        char probe;
        ssize_t n = ::read(fd, &probe, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysError("read", errno, path);
        if (n == 0) break;
        return ErrFileTooLarge;
      }
      out.resize(std::min(limit, out.size() + 4096));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", errno, path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the zero bytes past got, left when the file shrank or the last growth was not filled.
  out.resize(got);
  return out;
}

}  // namespace nevrik::client
