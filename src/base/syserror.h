// Failures of system calls, kept with their errno.
//
// The text is "<what>: <strerror(errno)>"; callers that must tell a missing
// file from a refused permission or a full disk read the record:
//
//   if (const SystemError* s = As<SystemError>(err); s && s->errnum == ENOENT) ...
//
// `path` is the file the call was about (empty when none); it is kept apart
// from the words so that a caller can name the file its own way.
#ifndef NEVRIK_BASE_SYSERROR_H_
#define NEVRIK_BASE_SYSERROR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nevrik {

class SystemError final : public ErrorValue {
 public:
  SystemError(std::string what_, std::string path_, int errnum_)
      : what(std::move(what_)), path(std::move(path_)), errnum(errnum_) {}
  std::string Message() const override;

  const std::string what;  // the operation in the program's words, path included where wanted
  const std::string path;
  const int errnum;
};

// "what: strerror(errnum)", with the errno kept in a SystemError record.
Error SysError(std::string_view what, int errnum, std::string_view path = {});

// True when err's chain holds a SystemError with this errno.
bool IsErrno(const Error& err, int errnum);

}  // namespace nevrik

#endif  // NEVRIK_BASE_SYSERROR_H_
