#include "client/readfile_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/syserror.h"

namespace nevrik::client {

Result<FileBytes> readFile(const std::string& path, size_t limit) {
  struct stat st{};
  Result<Fd> opened = OpenRegular(path, O_RDONLY, 0, "open", &st);
  if (!opened.ok()) return opened.error();
  Fd fd = std::move(*opened);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return ErrFileTooLarge;
  FileBytes out;
  out.modified = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  out.owner = st.st_uid;
  out.mode = st.st_mode;
  // The size is a hint: the file may grow or shrink while it is read, and
  // the read goes on to its real end either way, but never past limit + 1
  // bytes, the one byte that shows the file grew too large.
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  out.data.resize(std::min(cap, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{4096}));
  size_t have = 0;
  for (;;) {
    if (have == out.data.size()) {
      if (have >= cap) return ErrFileTooLarge;
      out.data.resize(std::min(cap, out.data.size() * 2));
    }
    ssize_t n = ::read(fd.get(), out.data.data() + have, out.data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", errno, path);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > limit) return ErrFileTooLarge;
  out.data.resize(have);
  return out;
}

}  // namespace nevrik::client
