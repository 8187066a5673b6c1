// An error that shows fixed words of its own while it unwraps to another
// error, so that the user reads the words and callers still test the kind.
#ifndef NEVRIK_PROTOCOL_WORDED_H_
#define NEVRIK_PROTOCOL_WORDED_H_

#include <string_view>

#include "base/error.h"

namespace nevrik::protocol {

// An error whose text is exactly words and whose one cause is cause.
Error Worded(std::string_view words, const Error& cause);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_WORDED_H_
