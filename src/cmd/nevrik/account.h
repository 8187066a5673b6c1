// What the account and revocation commands read from outside: the adopt
// key from standard input and a revocation record from a file.  Both hold
// what they read to its form before anything else runs, and neither puts
// what it read into an error.
#ifndef NEVRIK_CMD_NEVRIK_ACCOUNT_H_
#define NEVRIK_CMD_NEVRIK_ACCOUNT_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"
#include "protocol/revocation.h"

namespace nevrik::cmd {

// The largest revocation record file readRecord takes.
inline constexpr size_t kMaxRecordFile = 65536;

// A wrong adopt key, and a file that is not a revocation record.
inline constexpr Sentinel ErrNotAdoptKey{"not an adopt key"};
inline constexpr Sentinel ErrNotRecordFile{"not a revocation record file"};

// The adopt key read from fd: at most 1027 bytes are read; one trailing
// LF, then one trailing CR, is taken off, and the rest must have the adopt
// key's form (protocol::IsAdoptKey).  A read error comes back as it is;
// the end of ctx while a pipe or terminal is read, as ctx's cause.
Result<crypto::SecretBuffer> adoptKey(const Context& ctx, int fd);
// The same for bytes already read.
Result<crypto::SecretBuffer> adoptKeyOf(crypto::SecretBuffer read);

// The revocation record of the file at path: at most kMaxRecordFile bytes,
// a record the strict reader takes, with an identity and at least one of
// the two revocations.  No signature is checked here.  Read as adoptKey
// reads.
Result<protocol::Revocations> readRecord(const Context& ctx, const std::string& path);
// The same for bytes already read (at most kMaxRecordFile + 1 of them).
Result<protocol::Revocations> recordOf(std::string_view bytes);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_ACCOUNT_H_
