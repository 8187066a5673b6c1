// The main of every test program: the tests, or, in a child the test started
// (NEVRIK_TEST_CHILD_ROLE set), the one role that child plays.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"

int main(int argc, char** argv) {
  if (const char* role = std::getenv(nevrik::testing::kRoleVariable)) {
    const std::string name = role;
    // Not for whatever this child starts in turn.
    unsetenv(nevrik::testing::kRoleVariable);
    return nevrik::testing::PlayRole(name, std::vector<std::string>(argv + 1, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
