#include "simulator/check.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckDeathTest, FailureStopsWithPlaceAndConditionInEveryBuild) {
  // Built with NDEBUG in Release too: the check must not vanish like assert.
  volatile int two = 2;
  EXPECT_DEATH(VELORA_CHECK(two + 2 == 5),
               "velora: internal check failed at .*check_test\\.cpp:[0-9]+: two \\+ 2 == 5");
}

TEST(Check, HoldingConditionIsEvaluatedOnceAndPasses) {
  int evaluated = 0;
  VELORA_CHECK(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
