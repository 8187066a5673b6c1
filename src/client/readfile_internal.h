// Whole-file reads of the mailbox's small text files, with the status of
// the very file read (not of whatever the name points at a moment later).
#ifndef NEVRIK_CLIENT_READFILE_INTERNAL_H_
#define NEVRIK_CLIENT_READFILE_INTERNAL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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
// readFile of a file that is often absent (a sender list never written):
// none when path names nothing, with no error built to say so.
Result<std::optional<FileBytes>> readFileIfThere(const std::string& path, size_t limit = SIZE_MAX);

// The status of a file read by readFileAt.
struct FileRead {
  size_t size = 0;  // the bytes read: the first size of the buffer
  Time modified{};
  uid_t owner = 0;
  mode_t mode = 0;
};

// readFile of the entry `name` of the open directory dir (path names it
// in failures; it is not opened), into *buf: the bytes read are its first
// size, and what lies past them is room for the next file.  A buffer
// reused over many files grows to the largest and is not filled again, so
// each file costs its open, fstat, read and close and no allocation.
Result<FileRead> readFileAt(int dir, const char* name, const std::string& path, size_t limit, std::string* buf);

// Where readFileAt puts the bytes when the caller keeps them: at(want,
// kept) gives at least want bytes of room that begin with the kept bytes
// read so far (the room may move, and takes them along).  A caller that
// keeps many files' bytes reads each straight into the memory that holds
// them, with no copy and no fill.
class ReadRoom {
 public:
  virtual char* at(size_t want, size_t kept) = 0;

 protected:
  ~ReadRoom() = default;
};
Result<FileRead> readFileAt(int dir, const char* name, const std::string& path, size_t limit, ReadRoom* room);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_READFILE_INTERNAL_H_
