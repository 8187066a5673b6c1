// toml++ as this program uses it: header-only, reporting parse failures as
// values (no exceptions cross into our code), and without its formatters,
// since nothing here writes TOML through it.  Every file that includes
// toml++ includes it through this header, so each sees the same settings.
#ifndef NEVRIK_CMD_NEVRIK_TOML_INTERNAL_H_
#define NEVRIK_CMD_NEVRIK_TOML_INTERNAL_H_

#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#undef TOML_EXCEPTIONS
#undef TOML_ENABLE_FORMATTERS
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#endif  // NEVRIK_CMD_NEVRIK_TOML_INTERNAL_H_
