#include "testing/support/eventually.h"

#include <gtest/gtest.h>

namespace kelvo::testing {
namespace {

TEST(EventuallyTest, StopsPollingOnceTheConditionHoldsAndGivesUpAfterTheGuard) {
  int calls = 0;
  EXPECT_TRUE(eventually([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);

  calls = 0;
  EXPECT_FALSE(eventually([&] { return ++calls < 0; }, std::chrono::milliseconds(0)));
  // Asked at least once, even with no time to wait.
  EXPECT_GE(calls, 1);
}

}  // namespace
}  // namespace kelvo::testing
