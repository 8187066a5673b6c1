// Bech32 (BIP 173, checksum constant 1) as age uses it for keys: no upper
// bound on the length, since a hybrid recipient is 1959 characters.
//
// A valid text is all lower case or all upper case; the checksum is always
// over the lower-case form.  Decoding hands back the human-readable part in
// lower case.
#ifndef NEVRIK_AGE_BECH32_H_
#define NEVRIK_AGE_BECH32_H_

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::age {

inline constexpr Sentinel ErrBech32{"not a valid Bech32 string"};

struct Bech32Data {
  std::string hrp;  // lower case
  crypto::SecretBuffer data;  // may be a private key
};

// The text for hrp (printable ASCII, no upper-case letters, non-empty) and
// data; upper-cased entirely when upper is set.  Empty for an invalid hrp.
std::string Bech32Encode(std::string_view hrp, ByteSpan data, bool upper = false);

// ErrBech32 (with words) for anything but a valid text with whole bytes of
// data and zero padding bits.
Result<Bech32Data> Bech32Decode(std::string_view text);

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_BECH32_H_
