// Signatures of statements: SSHSIG blobs in their armor, accepted only in
// their one form, so that every accepted signature has exactly one encoding.
//
// The one form of a blob is what this system itself writes: version 1, an
// empty reserved field, "sha512", nothing after the signature record,
// nothing after the record's blob, and ECDSA r and s minimally encoded.
#ifndef NEVRIK_PROTOCOL_SIGNATURE_H_
#define NEVRIK_PROTOCOL_SIGNATURE_H_

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/hash.h"
#include "protocol/armor.h"
#include "ssh/signature.h"
#include "ssh/signer.h"

namespace nevrik::protocol {

class Identity;

inline constexpr Sentinel ErrSignatureTooLongForType{
    "a signature is longer than the most a signature may be for its identity's key type"};
inline constexpr Sentinel ErrNotSSHSignature{"the signature is not an SSH signature"};
inline constexpr Sentinel ErrSignatureKey{"the signature's key does not parse"};
inline constexpr Sentinel ErrNotOneForm{"the signature is not in its one form"};

// The armored SSHSIG signature of statement under ns.
Result<std::string> Sign(ssh::Signer& signer, ByteSpan statement, std::string_view ns);
// The same of the statement given by its SHA-512 (sshsig::SignSha512).
Result<std::string> Sign(ssh::Signer& signer, const crypto::Digest512& sha512, std::string_view ns);

// A signature by the identity key itself (no certificate): the identity
// type's length bound, Dearmor, then the blob verification.
Error Verify(const Identity& identity, ByteSpan statement, std::string_view armored, std::string_view ns);

// Whether armored is within the bound of the identity's key type.
bool WithinBound(const Identity& identity, std::string_view armored);

// The blob of an armored signature that is byte for byte the armor of its
// one form; the first failing rule's error.
Result<Buffer> Dearmor(std::string_view armored);

// The blob in its one form (see above).
Result<Buffer> OneForm(ByteSpan blob);

// A record with nothing after its blob and, for ECDSA, r and s minimal.
ssh::Signature OneSignature(const ssh::Signature& sig);

// For ecdsa-sha2-nistp256 (r, s): s replaced by n - s when that is smaller,
// written minimally with nothing after the blob.  Any other record is
// returned unchanged.  Verifies exactly when the original does.
ssh::Signature LowS(const ssh::Signature& sig);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_SIGNATURE_H_
