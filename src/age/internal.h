// Helpers shared by the recipient types.
#ifndef NEVRIK_AGE_INTERNAL_H_
#define NEVRIK_AGE_INTERNAL_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "age/bech32.h"
#include "age/recipient.h"
#include "base/base64.h"
#include "crypto/secure.h"

namespace nevrik::age::internal {

// Tries unwrap on each stanza in order: the first key it gives wins, its
// ErrIncorrectIdentity moves on, any other error ends the search.
template <class Fn>
Result<FileKey> UnwrapFirst(std::span<const Stanza> stanzas, Fn unwrap) {
  for (const Stanza& s : stanzas) {
    Result<FileKey> key = unwrap(s);
    if (key.ok() || !Is(key.error(), ErrIncorrectIdentity)) return key;
  }
  return Error(ErrIncorrectIdentity);
}

// The canonical unpadded base64 of exactly n bytes, else nullopt.
inline std::optional<Buffer> DecodeExact(std::string_view text, size_t n) {
  if (text.size() != Base64EncodedSize(n, Base64::kStdRaw)) return std::nullopt;
  std::optional<Buffer> b = Base64Decode(text, Base64::kStdRaw);
  if (b && b->size() != n) return std::nullopt;
  return b;
}

// A secret key's Bech32 text, upper case, in a buffer that wipes itself.
inline crypto::SecretBuffer SecretKeyText(std::string_view hrp, ByteSpan key) {
  std::string text = Bech32Encode(hrp, key, /*upper=*/true);
  crypto::SecretBuffer out(AsBytes(text));
  crypto::Wipe(text.data(), text.size());
  return out;
}

}  // namespace nevrik::age::internal

#endif  // NEVRIK_AGE_INTERNAL_H_
