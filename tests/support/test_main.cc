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
  // A shard of a program (GTEST_SHARD_INDEX) writes its XML report under
  // a name of its own, as the shards of one program run side by side.
  const char* output = std::getenv("GTEST_OUTPUT");
  const char* shard = std::getenv("GTEST_SHARD_INDEX");
  if (output != nullptr && shard != nullptr) {
    std::string o = output;
    if (o.rfind("xml:", 0) == 0 && o.back() == '/') {
      std::string program = argv[0];
      program = program.substr(program.rfind('/') + 1);
      o += program + "_" + shard + ".xml";
      GTEST_FLAG_SET(output, o);  // the variable was read before main
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
