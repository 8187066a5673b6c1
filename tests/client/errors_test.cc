#include "client/errors.h"

#include <gtest/gtest.h>

namespace nevrik::client {
namespace {

TEST(Refusal, ReadsAsItsReason) {
  Error e = refuse("no");
  ASSERT_NE(As<RefusedError>(e), nullptr);
  EXPECT_EQ(e.message(), "REFUSED: no");
}

}  // namespace
}  // namespace nevrik::client
