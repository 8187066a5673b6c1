// What the client tests share: a mailbox in a temporary directory, a test
// identity, and the interruption hook stopping a durable step, in this
// process or in a child (a role of the test binary, support/child.h).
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
#include <vector>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "client/faults_internal.h"
#include "client/mailbox.h"
#include "protocol/identity.h"
#include "ssh/signer.h"
#include "support/child.h"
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

// In a child: the interruption hook ends this process with exit status 9
// at its n-th durable step (from 0).
inline void ExitAtStep(size_t n) {
  faults::SetHook([n, seen = size_t{0}](faults::Step, std::string_view) mutable -> Error {
    if (seen++ == n) _exit(9);
    return {};
  });
}

// A role of the test binary and its arguments (support/child.h).
struct InChild {
  std::string role;
  std::vector<std::string> args;
};

// Stops fn at its n-th durable step (from 0): fails the step with EIO in
// this process, or, when kill, runs the child's role with n as its last
// argument, which rebuilds its state, calls ExitAtStep(n) and then does
// what fn does; that
// child ends with exit status 9 at the step (0 when it ran out of steps
// first, which the test then expects).
inline void StopAtStep(size_t n, bool kill, const std::function<bool()>& fn, const InChild& child) {
  if (kill) {
    std::vector<std::string> args = child.args;
    args.push_back(std::to_string(n));
    const int status = nevrik::testing::RunRole(child.role, args, child.role + " stopped at step " + std::to_string(n));
    EXPECT_TRUE(status == 9 || status == 0) << status;
    return;
  }
  size_t seen = 0;
  faults::ScopedHook hook([&](faults::Step, std::string_view path) -> Error {
    if (seen++ != n) return {};
    return SysError("interrupted", EIO, path);
  });
  (void)fn();
}

// 2026-01-01T00:00:00Z, where the tests' fixed clock stands.
inline constexpr int64_t kNow = 1767225600;

class FixedClock final : public Clock {
 public:
  Time Now() const override { return FromUnixSeconds(kNow); }
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace nevrik::client::testing

#endif  // NEVRIK_TESTS_CLIENT_CLIENT_TESTING_H_
