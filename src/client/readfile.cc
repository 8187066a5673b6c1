#include "client/readfile_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace nevrik::client {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<FileBytes> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return SysError("open", errno, path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", errno, path);
  if (!S_ISREG(st.st_mode)) return SysError("read", EINVAL, path);
  FileBytes out;
  out.modified = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The size is a hint: the file may grow or shrink while it is read, and
  // the read goes on to its real end either way.
  out.data.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t have = 0;
  for (;;) {
    if (have == out.data.size()) out.data.resize(out.data.size() * 2);
    ssize_t n = ::read(fd.get(), out.data.data() + have, out.data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", errno, path);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.data.resize(have);
  return out;
}

}  // namespace nevrik::client
