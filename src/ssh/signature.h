// SSH signature records: "string format, string blob" (RFC 4253 section
// 6.6), with whatever follows the blob kept (security-key signatures carry a
// flags byte and a counter there).
#ifndef NEVRIK_SSH_SIGNATURE_H_
#define NEVRIK_SSH_SIGNATURE_H_

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::ssh {

inline constexpr Sentinel ErrBadSignature{"ssh: signature did not verify"};
inline constexpr Sentinel ErrMalformedSignature{"ssh: malformed signature"};

struct Signature {
  std::string format;  // e.g. "ssh-ed25519", "ecdsa-sha2-nistp256"
  Buffer blob;         // ssh-ed25519: 64 bytes; ecdsa: mpint r, mpint s
  Buffer rest;         // bytes after the blob; empty in a well-formed record

  friend bool operator==(const Signature&, const Signature&) = default;
};

// A whole record: the two strings and everything after them (into rest).
Result<Signature> ParseSignature(ByteSpan record);
// The record as written: format, blob, then rest as it is.
Buffer MarshalSignature(const Signature& sig);

// The ECDSA blob: mpint r, mpint s in their minimal forms.  r and s are
// big-endian magnitudes of any length (leading zeros are dropped).
Buffer EcdsaSignatureBlob(ByteSpan r, ByteSpan s);
struct EcdsaRS {
  ByteSpan r, s;  // magnitudes without leading zeros, into the blob read
};
// The blob's two minimal non-negative mpints with nothing after them.
Result<EcdsaRS> ParseEcdsaSignatureBlob(ByteSpan blob);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_SIGNATURE_H_
