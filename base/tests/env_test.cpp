/*
 * Checks the helpers that merge, format and read environment pairs. The first test works on pairs
 * built in place; the other two set variables of the test process itself and unset them at the
 * end, so that nothing is left for a later test.
 */
#include "base/env.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(EnvTest, LaterPairsWinInPlace) {
  struct Case {
    EnvPairs env;
    EnvPairs later;
    EnvPairs want;
  };
  // In the first case A comes twice in `later`: its second value wins, but A keeps the place of
  // its first.
  const Case cases[] = {
      {{}, {{"A", "1"}, {"B", "2"}, {"A", "3"}}, {{"A", "3"}, {"B", "2"}}},
      {{{"PATH", "/bin"}, {"HOME", "/h"}}, {{"PATH", "/x"}}, {{"PATH", "/x"}, {"HOME", "/h"}}},
      {{{"A", "1"}}, {{"B", ""}}, {{"A", "1"}, {"B", ""}}},
  };
  for (const auto& c : cases) {
    EnvPairs env = c.env;
    merge_env(env, c.later);
    EXPECT_EQ(env, c.want);
  }
  EXPECT_EQ(env_lines({{"A", "1"}, {"B", "x=y"}}), (std::vector<std::string>{"A=1", "B=x=y"}));
  EXPECT_EQ(env_value({{"A", "1"}}, "A"), "1");
  EXPECT_EQ(env_value({{"A", "1"}}, "B"), std::nullopt);
}

// A timing set in the environment is whole seconds, or the caller's default:
// never a wrapped negative, a zero that would spin, or a number with a unit.
TEST(EnvTest, SecondsAreAPositiveWholeNumberOrNothing) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> want;
  };
  // The largest value taken is 4294967295, the top of an unsigned 32-bit number; one more gives
  // nothing instead of wrapping to 0.
  const Case cases[] = {
      {"1", std::chrono::seconds(1)},
      {"30", std::chrono::seconds(30)},
      {"4294967295", std::chrono::seconds(4294967295)},
      {"4294967296", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  // A null value stands for an unset variable; the empty string is a variable that is set but
  // holds nothing.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("KELVO_ENV_TEST_SECS", c.value, 1);
    } else {
      ::unsetenv("KELVO_ENV_TEST_SECS");
    }
    EXPECT_EQ(env_seconds("KELVO_ENV_TEST_SECS"), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("KELVO_ENV_TEST_SECS");
}

TEST(EnvTest, InheritedEnvironmentHasEachNameOnce) {
  ::setenv("KELVO_ENV_TEST", "value", 1);
  auto env = inherited_env();
  EXPECT_EQ(env_value(env, "KELVO_ENV_TEST"), "value");
  for (std::size_t i = 0; i < env.size(); ++i) {
    EXPECT_FALSE(env[i].first.empty());
    for (std::size_t j = i + 1; j < env.size(); ++j) EXPECT_NE(env[i].first, env[j].first);
  }
  ::unsetenv("KELVO_ENV_TEST");
}

}  // namespace
}  // namespace kelvo
