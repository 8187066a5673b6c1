/*
 * Checks that a default-constructed Error counts as success.
 */
#include <gtest/gtest.h>
#include "base/error.h"
TEST(Smoke, Builds) { EXPECT_TRUE(nevrik::Error().ok()); }
