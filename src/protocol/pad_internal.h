// The padding rule behind Plaintext; not for other modules.
#ifndef NEVRIK_PROTOCOL_PAD_INTERNAL_H_
#define NEVRIK_PROTOCOL_PAD_INTERNAL_H_

#include <cstdint>

#include "protocol/pad.h"

namespace nevrik::protocol {

// The padding for content of n bytes (line and signature); PaddingOf.
Padding padTo(uint64_t n);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_PAD_INTERNAL_H_
