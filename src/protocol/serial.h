// Serials: prekey and working-certificate serials are one sequence of
// integers from 1 to 2^53 - 1, written in decimal with no sign and no
// leading zero.
#ifndef NEVRIK_PROTOCOL_SERIAL_H_
#define NEVRIK_PROTOCOL_SERIAL_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace nevrik::protocol {

inline constexpr uint64_t kMaxSerial = (uint64_t{1} << 53) - 1;

// One to sixteen digits, the first not 0, the value at most kMaxSerial.
std::optional<uint64_t> ParseSerial(std::string_view text);

// A new serial: the larger of now in Unix seconds (0 before 1970) and
// previous + 1, never above kMaxSerial.  Once the sequence is used up the
// result is kMaxSerial, no longer above previous, which callers must refuse.
uint64_t SerialAt(uint64_t previous, Time now);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_SERIAL_H_
