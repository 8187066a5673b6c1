// A file descriptor owned by one object and closed when it goes: the one
// such type of the program, so that no path forgets a close.
#ifndef NEVRIK_BASE_FD_H_
#define NEVRIK_BASE_FD_H_

#include "base/error.h"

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

}  // namespace nevrik

#endif  // NEVRIK_BASE_FD_H_
