// Internal to the identity key's files and their tests.
#ifndef NEVRIK_CLIENT_IDENTITYKEY_INTERNAL_H_
#define NEVRIK_CLIENT_IDENTITYKEY_INTERNAL_H_

#include <sys/stat.h>

#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::client {

// Tests shorten the agent's deadlines; zero or less restores the default.
void setAgentWaitForTest(Duration d);
void setAgentDialTimeoutForTest(Duration d);

// The whole of a small file (a key file, identity.pub, address), in wiped
// storage; a file over 1 MiB is refused.  With status, the status of the
// file read, for the owner and mode checks that judge it.
Result<crypto::SecretBuffer> readSmallFile(const std::string& path, struct stat* status = nullptr);

// The parse failure err of the key file at path, holding data, in words
// that say what to do about it.
Error keyFileError(const std::string& path, ByteSpan data, const Error& err);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_IDENTITYKEY_INTERNAL_H_
