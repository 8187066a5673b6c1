// The ssh tests use the shared test helpers under their own namespace.
#ifndef NEVRIK_TESTS_SSH_TESTING_H_
#define NEVRIK_TESTS_SSH_TESTING_H_

#include "support/testing.h"

namespace nevrik::ssh::testing {
using nevrik::testing::Hex;
using nevrik::testing::TempDir;
}  // namespace nevrik::ssh::testing

#endif  // NEVRIK_TESTS_SSH_TESTING_H_
