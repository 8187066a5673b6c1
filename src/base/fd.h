// A file descriptor owned by one object and closed when it goes: the one
// such type of the program, so that no path forgets a close.
#ifndef NEVRIK_BASE_FD_H_
#define NEVRIK_BASE_FD_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace nevrik {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, so that a failed close (a write-back error on some file
  // systems) can be reported; the descriptor is gone either way.
  Error Close();

 private:
  int fd_ = -1;
};

// Opens path as a regular file and nothing else, with flags (O_CLOEXEC and
// O_NOCTTY added) and mode for a creation.  The open itself is
// non-blocking, so that a FIFO or a device put in the file's place cannot
// stall it (the open of a FIFO waits for its other end, for good when there
// is none); O_NONBLOCK is cleared again unless flags asked for it.  Every
// file that another program may have put in place is opened through here.
// Failures are SysError values naming path, worded with what (the caller's
// words for the open); a path that is not a regular file fails with EINVAL
// before any byte is read or written.  st, when given, receives the status
// of the very file opened.
Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode, std::string_view what,
                       struct stat* st = nullptr);
// OpenRegular of the entry name of the open directory dir (AT_FDCWD: of
// the working directory); path names the file in failures only.
Result<Fd> OpenRegularAt(int dir, const char* name, const std::string& path, int flags, mode_t mode,
                         std::string_view what, struct stat* st = nullptr);

}  // namespace nevrik

#endif  // NEVRIK_BASE_FD_H_
