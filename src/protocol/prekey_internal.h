// The steps of a prekey's parse; not for other modules.
#ifndef NEVRIK_PROTOCOL_PREKEY_INTERNAL_H_
#define NEVRIK_PROTOCOL_PREKEY_INTERNAL_H_

#include <string_view>

#include "base/error.h"

namespace nevrik::protocol {

// The recipient rules on a key text: a hybrid recipient that a file key
// can be wrapped to; ErrPrekeyTypeUnsupported for another age type.
Error checkRecipient(std::string_view key);

// The human-readable part of a valid Bech32 text (BIP 173, any length,
// lower-case part), or false.
bool bech32HRP(std::string_view text, std::string_view* hrp);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_PREKEY_INTERNAL_H_
