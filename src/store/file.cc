/*
 * Does the store's raw file work: locking, mapping for reading, positioned reads and writes, and
 * flushing. WriteAt and ReadAt carry on after partial transfers and interrupted calls, so success
 * means that all bytes were moved. WriteAt and SyncData first ask a process-wide hook, which can
 * make them fail before the file is touched.
 */
#include "store/file_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/syserror.h"
#include "store/errors.h"

namespace nevrik::store {

namespace {
std::atomic<internal::IoFault> io_fault{nullptr};

Error Fault(internal::IoStep step) {
  internal::IoFault f = io_fault.load(std::memory_order_relaxed);
  return f ? f(step) : Error();
}
}  // namespace

void internal::SetIoFaultForTesting(IoFault fault) { io_fault.store(fault); }

// A timeout of zero or less sets no limit: the wait then ends with the lock, a locking error or an
// error from ctx.Sleep.
Error LockFile(const Context& ctx, int fd, bool exclusive, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRetry = std::chrono::milliseconds(50);
  const auto start = Clock::now();
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return SysError("locking the file", errno);
    // Gives up once less than one retry interval is left: 200 ms fails at the first check past 150
    // ms, and a timeout under 50 ms fails on the first busy try.
    if (timeout.count() > 0 && Clock::now() - start > timeout - kRetry) return Error(ErrTimeout);
    if (Error e = ctx.Sleep(kRetry); !e.ok()) return e;
  }
}

// The last holder of the shared_ptr unmaps the range, so no view into it may outlive the Mapping.
Result<std::shared_ptr<const Mapping>> Mapping::Map(int fd, size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return SysError("mapping the file", errno);
  return std::shared_ptr<const Mapping>(new Mapping(static_cast<const uint8_t*>(p), length));
}

Mapping::~Mapping() { ::munmap(const_cast<uint8_t*>(data_), length_); }

Error WriteAt(int fd, std::span<const iovec> buffers, uint64_t offset) {
  NEVRIK_TRY(Fault(internal::IoStep::kWrite));
  std::vector<iovec> rest(buffers.begin(), buffers.end());
  size_t first = 0;
  while (first < rest.size()) {
    int n = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    ssize_t w = ::pwritev(fd, rest.data() + first, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("writing the file", errno);
    }
    if (w == 0) return SysError("writing the file", EIO);
    offset += static_cast<uint64_t>(w);
    auto done = static_cast<size_t>(w);
    // Steps over buffers written in full, then trims the one cut short: with two of 4096 bytes and
    // 5000 written, the second is left with 3192 bytes from its offset 904.
    while (first < rest.size() && done >= rest[first].iov_len) {
      done -= rest[first].iov_len;
      first++;
    }
    if (first < rest.size()) {
      rest[first].iov_base = static_cast<uint8_t*>(rest[first].iov_base) + done;
      rest[first].iov_len -= done;
    }
  }
  return {};
}

Error ReadAt(int fd, uint8_t* out, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t r = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("reading the file", errno);
    }
    // Zero means the file ends before n bytes were read.
    if (r == 0) return SysError("reading the file", EIO);
    out += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

Error SyncData(int fd) {
  NEVRIK_TRY(Fault(internal::IoStep::kSync));
  if (::fdatasync(fd) != 0) return SysError("flushing the file", errno);
  return {};
}

}  // namespace nevrik::store
