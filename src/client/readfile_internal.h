// Whole-file reads of the mailbox's small text files, with the status of
// the very file read (not of whatever the name points at a moment later).
#ifndef NEVRIK_CLIENT_READFILE_INTERNAL_H_
#define NEVRIK_CLIENT_READFILE_INTERNAL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace nevrik::client {

inline constexpr Sentinel ErrFileTooLarge{"file too large"};

struct FileBytes {
  std::string data;
  Time modified{};  // the file's modification time, to the nanosecond
  uid_t owner = 0;  // the file's owner and mode bits, for the callers that judge them
  mode_t mode = 0;
};

// Opens path (OpenRegular: O_RDONLY, links followed, never blocking on a
// FIFO), takes its status and reads it to its end.  Failures are SysError
// values naming path, so a missing file is IsErrno(err, ENOENT).  A path
// that is not a regular file fails with EINVAL before any byte is read.  A file above limit bytes fails
// with ErrFileTooLarge, and no more than limit + 1 bytes are ever read.
Result<FileBytes> readFile(const std::string& path, size_t limit = SIZE_MAX);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_READFILE_INTERNAL_H_
