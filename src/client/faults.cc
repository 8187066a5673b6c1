/*
 * Keeps one process-wide hook: SetHook swaps it under a mutex and sets a flag, which Interrupt
 * reads first, so steps without a hook never take the lock.
 */
#include "client/faults_internal.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace nevrik::client::faults {
namespace {

std::atomic<bool> installed{false};
std::mutex mu;
std::shared_ptr<const Hook> current;  // guarded by mu

}  // namespace

std::string_view StepName(Step step) {
  switch (step) {
    case Step::kWrite: return "write";
    case Step::kFsync: return "fsync";
    case Step::kRename: return "rename";
    case Step::kDirFsync: return "directory fsync";
    case Step::kMakeDir: return "mkdir";
    case Step::kMakeState: return "made state";
    case Step::kLink: return "link";
    case Step::kCommit: return "commit";
    case Step::kRemove: return "remove";
  }
  return "?";
}

void SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(mu);
  // An empty function is stored as null, so the flag below turns false and Interrupt returns
  // early.
  current = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  installed.store(current != nullptr, std::memory_order_release);
}

Error Interrupt(Step step, std::string_view path) {
  if (!installed.load(std::memory_order_acquire)) return {};
  // This copy keeps the hook alive while it runs, even if SetHook replaces it; it is null when
  // removal came after the flag was read.
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard<std::mutex> lock(mu);
    hook = current;
  }
  // Run outside the mutex: a hook may end the process or install another.
  return hook ? (*hook)(step, path) : Error();
}

}  // namespace nevrik::client::faults
