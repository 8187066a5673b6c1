/*
 * Builds errors that carry the errno as a number beside the text, so IsErrno can test the code
 * without reading the words.
 */
#include "base/syserror.h"

#include <cstring>

namespace nevrik {

std::string SystemError::Message() const { return what + ": " + std::strerror(errnum); }

Error SysError(std::string_view what, int errnum, std::string_view path) {
  return MakeError<SystemError>(std::string(what), std::string(path), errnum);
}

bool IsErrno(const Error& err, int errnum) {
  const SystemError* s = As<SystemError>(err);
  return s != nullptr && s->errnum == errnum;
}

}  // namespace nevrik
