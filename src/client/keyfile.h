// Owners and modes of the files and directories that must be private.
// "Another user" is an owner that is neither the process's real user id
// nor root.  Each check first examines the path (links followed) and
// returns that failure as it is.
#ifndef NEVRIK_CLIENT_KEYFILE_H_
#define NEVRIK_CLIENT_KEYFILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nevrik::client {

// The identity key file: no permission for group or others.
Error checkKeyFile(const std::string& path);
// The base directory's private files, kept message files, prekey key files,
// working-key files, the ticket file: the user's (or root's), then no
// permission for group or others.
Error checkPrivateFile(const std::string& path);
// A directory of the mailbox: the user's, then not writable by group or
// others.  could says, in the refusal, what another's write there could do.
Error checkDir(const std::string& path, std::string_view could);
// The inbox directory and held/: checkDir, since another's message there
// reads as delivered.
Error checkKeptDir(const std::string& path);
// An outbox entry, given the owner and mode of the very file read: a
// regular file of the user (or root), not writable by group or others, or
// it is not sealed.
Error checkEntry(const std::string& path, uid_t owner, mode_t mode);
// The config file and the CA file: not writable by group or others, then
// the user's.
Error CheckConfigFile(const std::string& path);

// The same judgements of the very file read, given the owner and mode its
// descriptor's fstat gave (FileBytes, readSmallFile).  A check of the path
// alone judges whatever file was there then; one renamed into its place
// before the open would be read unjudged.
Error checkKeyFile(const std::string& path, uid_t owner, mode_t mode);
Error checkPrivateFile(const std::string& path, uid_t owner, mode_t mode);
Error CheckConfigFile(const std::string& path, uid_t owner, mode_t mode);

// A refusal of the private-file checks, passed on unwrapped by the lock
// wrappers.  Its text is the refusal's; it unwraps to the refusal.
class FileRefused final : public ErrorValue {
 public:
  explicit FileRefused(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.message(); }
  std::vector<Error> Causes() const override { return {err_}; }

 private:
  const Error err_;
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_KEYFILE_H_
