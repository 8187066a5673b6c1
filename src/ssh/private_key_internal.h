// Internal to the ssh module (and its tests and fuzz targets): the reader
// of an openssh-key-v1 blob, below its armor.
#ifndef NEVRIK_SSH_PRIVATE_KEY_INTERNAL_H_
#define NEVRIK_SSH_PRIVATE_KEY_INTERNAL_H_

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/secure.h"
#include "ssh/private_key.h"

namespace nevrik::ssh::internal {

// The decoded body of an "OPENSSH PRIVATE KEY" block.  passphrase null: none
// given.  max_rounds, when not 0, refuses (as malformed) bcrypt rounds above
// it, so that a fuzzer does not spend its time in the KDF; the program sets
// no bound, as ssh-keygen sets none.
Result<PrivateKey> ParseOpenSSHKey(ByteSpan blob, const crypto::SecretBuffer* passphrase, uint32_t max_rounds = 0);

// ParsePrivateKey[WithPassphrase] with the same bound on bcrypt rounds.
Result<PrivateKey> ParsePrivateKeyFile(ByteSpan data, const crypto::SecretBuffer* passphrase, uint32_t max_rounds);

}  // namespace nevrik::ssh::internal

#endif  // NEVRIK_SSH_PRIVATE_KEY_INTERNAL_H_
