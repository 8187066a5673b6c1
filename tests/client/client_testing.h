// What the client tests share: a mailbox in a temporary directory, a test
// identity, and a forked child that runs a function and reports its exit.
#ifndef NEVRIK_TESTS_CLIENT_CLIENT_TESTING_H_
#define NEVRIK_TESTS_CLIENT_CLIENT_TESTING_H_

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "client/faults_internal.h"
#include "client/mailbox.h"
#include "protocol/identity.h"
#include "ssh/signer.h"
#include "support/testing.h"

namespace nevrik::client::testing {

using nevrik::testing::SetAge;
using nevrik::testing::TempDir;

// Whether the long variants run (NEVRIK_TEST_LONG=1).
inline bool LongTests() {
  const char* v = std::getenv("NEVRIK_TEST_LONG");
  return v != nullptr && std::string(v) == "1";
}

inline std::unique_ptr<Mailbox> MustMailbox(const std::string& dir, const Options& options = {}) {
  Result<std::unique_ptr<Mailbox>> m = newMailbox(dir, options);
  if (!m.ok()) {
    ADD_FAILURE() << m.error().message();
    std::abort();
  }
  return std::move(*m);
}

inline protocol::Identity NewIdentity() {
  auto signer = ssh::GenerateEd25519Signer();
  if (!signer.ok()) std::abort();
  auto id = protocol::IdentityOf((*signer)->public_key());
  if (!id.ok()) std::abort();
  return *id;
}

// Forks a child that runs fn and exits with its result; returns the pid.
inline pid_t Spawn(const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

// The child's exit status, or 128 + the signal that ended it.
inline int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

inline int RunChild(const std::function<int()>& fn) { return Wait(Spawn(fn)); }

// Runs fn with the interruption hook stopping its n-th durable step (from
// 0): failed there with EIO in this process or, when kill, in a forked
// child that the step ends with exit status 9 (0 when fn ran out of steps
// first, which the test then expects).
inline void StopAtStep(size_t n, bool kill, const std::function<bool()>& fn) {
  size_t seen = 0;
  faults::Hook stop = [&](faults::Step, std::string_view path) -> Error {
    if (seen++ != n) return {};
    if (kill) _exit(9);
    return SysError("interrupted", EIO, path);
  };
  if (kill) {
    const int status = RunChild([&] {
      faults::SetHook(stop);
      return fn() ? 0 : 1;
    });
    EXPECT_TRUE(status == 9 || status == 0) << status;
  } else {
    faults::ScopedHook hook(stop);
    (void)fn();
  }
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace nevrik::client::testing

#endif  // NEVRIK_TESTS_CLIENT_CLIENT_TESTING_H_
