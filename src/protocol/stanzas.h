// The recipient stanzas of an age file, read without decrypting: what a
// ciphertext was sealed to.
#ifndef NEVRIK_PROTOCOL_STANZAS_H_
#define NEVRIK_PROTOCOL_STANZAS_H_

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::protocol {

inline constexpr Sentinel ErrAgeHeader{"the age header did not parse"};

// The types of the header's "mlkem768x25519" stanzas, in header order.
Result<std::vector<std::string>> ReadStanzas(ByteSpan ciphertext);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_STANZAS_H_
