/*
 * Checks that parse_version picks major and minor out of git's version line and that
 * supported_version starts at 2.38.
 */
#include "core/git/git_version.h"

#include <gtest/gtest.h>

namespace kelvo::git {
namespace {

TEST(GitVersion, Table) {
  using V = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Text after the minor number is ignored and a plus sign is accepted; a missing minor, a minus
  // sign or a major beyond 32 bits gives no version.
  struct Case {
    const char* output;
    V version;
  } cases[] = {
      {"git version 2.43.0\n", V({2, 43})},
      {"git version 2.39.5 (Apple Git-154)", V({2, 39})},
      {"git  version\t3.0", V({3, 0})},
      {"git version 2.38.1.windows.1", V({2, 38})},
      {"git version +2.+40", V({2, 40})},
      {"git version 2", std::nullopt},
      {"git version", std::nullopt},
      {"git version x.1", std::nullopt},
      {"git version 2.-1", std::nullopt},
      {"git version 99999999999.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.output), c.version) << c.output;
}

TEST(GitVersion, OldestSupported) {
  EXPECT_FALSE(supported_version(2, 37));
  // The major number decides first: 1.99 is too old although 99 exceeds 38.
  EXPECT_FALSE(supported_version(1, 99));
  EXPECT_TRUE(supported_version(2, 38));
  EXPECT_TRUE(supported_version(3, 0));
}

}  // namespace
}  // namespace kelvo::git
