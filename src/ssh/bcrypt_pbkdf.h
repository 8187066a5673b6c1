// bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH private
// key files: PBKDF2's structure with SHA-512 and the bcrypt hash as its
// mixing function, each output block spread over the key byte by byte.
#ifndef NEVRIK_SSH_BCRYPT_PBKDF_H_
#define NEVRIK_SSH_BCRYPT_PBKDF_H_

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace nevrik::ssh {

inline constexpr Sentinel ErrBcryptPbkdfArgs{
    "ssh: bcrypt_pbkdf needs a passphrase, a salt, at least one round and 1 to 1024 bytes of output"};

// Fills out (1 to 1024 bytes) from the passphrase and salt (both non-empty)
// with the given number of rounds (at least 1).  Every intermediate value
// is wiped before it returns.
Error BcryptPbkdf(ByteSpan passphrase, ByteSpan salt, uint32_t rounds, std::span<uint8_t> out);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_BCRYPT_PBKDF_H_
