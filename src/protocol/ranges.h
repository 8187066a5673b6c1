// The two HTTP range values of a resumed download.
#ifndef NEVRIK_PROTOCOL_RANGES_H_
#define NEVRIK_PROTOCOL_RANGES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nevrik::protocol {

// The Range header that resumes at offset: "bytes=<offset>-".
std::string RangeAsk(uint64_t offset);

// The Content-Range that answers it: "bytes <offset>-<total-1>/<total>".
std::string ContentRange(uint64_t offset, uint64_t total);

// True only for exactly one value whose unit (before the first space) is
// "bytes" in any letter case and whose rest is exactly ContentRange's.
bool IsContentRange(std::span<const std::string> values, uint64_t offset, uint64_t total);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_RANGES_H_
