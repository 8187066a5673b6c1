// Decimal numbers in their one canonical form: ASCII digits only, no sign,
// no blank, no leading zero (but "0" itself).  Every reader of a decimal
// field goes through here, so that one overflow rule holds everywhere.
#ifndef NEVRIK_BASE_DECIMAL_H_
#define NEVRIK_BASE_DECIMAL_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace nevrik {

// The value of text when it is canonical and at most max; nullopt otherwise
// (empty, a non-digit, a leading zero, or above max: never wrapped).
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max = UINT64_MAX);

// Reads the longest run of digits at the front of *in (at least one) as a
// number of at most max, and advances *in past it.  A leading zero is taken
// only as the number 0 standing alone (a following digit fails).  On failure
// *in is left as it was.
std::optional<uint64_t> ConsumeDecimal(std::string_view* in, uint64_t max = UINT64_MAX);

// ParseDecimal for fields that may be written with leading zeros (the
// fixed-width parts of a date, a port or a header value that senders pad):
// the zeros before the last digit are skipped, the rest must be canonical.
std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max = UINT64_MAX);

}  // namespace nevrik

#endif  // NEVRIK_BASE_DECIMAL_H_
