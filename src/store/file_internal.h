// The store's file: its descriptor, the whole-file advisory lock, the
// read-only mapping that transactions read through, and the writes.
#ifndef NEVRIK_STORE_FILE_INTERNAL_H_
#define NEVRIK_STORE_FILE_INTERNAL_H_

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/fd.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::store {

using nevrik::Fd;

// flock(2) with LOCK_NB, tried every 50 ms; ErrTimeout once the time-out
// less 50 ms has passed since the first try; zero waits without end.
Error LockFile(const Context& ctx, int fd, bool exclusive, std::chrono::milliseconds timeout);

// A read-only shared mapping of the file's first `length` bytes (which may
// run past its end: readers check offsets against the file size).
class Mapping {
 public:
  static Result<std::shared_ptr<const Mapping>> Map(int fd, size_t length);
  ~Mapping();
  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  Mapping(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  const uint8_t* data_;
  size_t length_;
};

// Writes every byte of the buffers at offset, continuing after short writes.
Error WriteAt(int fd, std::span<const iovec> buffers, uint64_t offset);
Error ReadAt(int fd, uint8_t* out, size_t n, uint64_t offset);
Error SyncData(int fd);

namespace internal {
// A test's stand-in for a failing disk: called before each write and flush
// of a commit; an error it returns is that step's failure.
enum class IoStep { kWrite, kSync };
using IoFault = Error (*)(IoStep step);
void SetIoFaultForTesting(IoFault fault);
}  // namespace internal

}  // namespace nevrik::store

#endif  // NEVRIK_STORE_FILE_INTERNAL_H_
