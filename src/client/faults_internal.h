// The interruption seam: every durable step of the mailbox library calls
// Interrupt() just before it does its work, naming the step and the path.
// Without a hook installed this is one relaxed atomic load.  Tests install
// a hook to fail a chosen step (its error is the step's error, as a failed
// system call would be) or to end the process there (a child killed between
// two steps), so that every way an interruption can leave the disk is
// reached deterministically.
//
//   faults::SetHook([](faults::Step s, std::string_view path) -> Error {
//     if (s == faults::Step::kRename) return SysError("rename", EIO, path);
//     return {};
//   });
//
// A new durable step (a later file format, another update) adds a Step and
// calls Interrupt() at the same point: before the call whose failure it
// stands for.
#ifndef NEVRIK_CLIENT_FAULTS_INTERNAL_H_
#define NEVRIK_CLIENT_FAULTS_INTERNAL_H_

#include <functional>
#include <string_view>

#include "base/error.h"

namespace nevrik::client::faults {

enum class Step {
  kWrite,       // writeWith: writing the temporary file
  kFsync,       // writeWith: flushing the temporary file
  kRename,      // writeWith: renaming it over the target; the revocation file's rename that replaces nothing
  kDirFsync,    // syncDir: flushing a directory (after a rename, link or mkdir)
  kMakeDir,     // makeDir: creating one directory
  kLink,        // linking a new file into place: the store (makeState), a key, the revocation file
  kMakeState,   // makeState: after the link, before the temporary name goes
  kCommit,      // update: after its function succeeded, before the commit
  kRemove,      // removeIfExists: unlinking one file (a held message, a posted entry, a partial, a key)
  kMove,        // moving an outbox entry into outbox/failed/
  // partial.cc: a download's partial file (its flush is kFsync)
  kTruncate,    // cutting the partial file to the bytes it keeps
  kAppend,      // writing received bytes to it
};

std::string_view StepName(Step step);

using Hook = std::function<Error(Step step, std::string_view path)>;

// Installs hook for every thread (an empty hook removes it).  Not to be
// called while a durable step may be running on another thread.
void SetHook(Hook hook);

// The hook's answer for this step, or no error.
Error Interrupt(Step step, std::string_view path);

// Installs a hook for the scope of one test.
class ScopedHook {
 public:
  explicit ScopedHook(Hook hook) { SetHook(std::move(hook)); }
  ~ScopedHook() { SetHook(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};

}  // namespace nevrik::client::faults

#endif  // NEVRIK_CLIENT_FAULTS_INTERNAL_H_
