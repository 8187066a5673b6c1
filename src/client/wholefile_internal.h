// Whole-file reads shared by the client's small files.
#ifndef NEVRIK_CLIENT_WHOLEFILE_INTERNAL_H_
#define NEVRIK_CLIENT_WHOLEFILE_INTERNAL_H_

#include <cstddef>
#include <string>

#include "base/result.h"

namespace nevrik::client {

inline constexpr Sentinel ErrFileTooLarge{"file too large"};

// The file's bytes; a file above limit fails with ErrFileTooLarge without
// being read whole.  System call failures are SysError values.
Result<std::string> readWhole(const std::string& path, size_t limit);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_WHOLEFILE_INTERNAL_H_
