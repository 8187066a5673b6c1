// Compacting a JSON value: the whitespace between tokens removed, strings
// and numbers left exactly as written.
#ifndef NEVRIK_JSON_COMPACT_H_
#define NEVRIK_JSON_COMPACT_H_

#include <string>
#include <string_view>

namespace nevrik::json {

// Appends the compact form of text, which must have passed checkText (any
// depth, object or not).  With escape_separators, U+2028 and U+2029 inside
// strings are written as \u2028 and \u2029 (a plain-style writer's output
// then splices it unchanged into a line).
void AppendCompact(std::string_view text, bool escape_separators, std::string* out);

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_COMPACT_H_
