/*
 * Checks that the home folder lookup ignores HOME by pointing the variable elsewhere around one
 * call.
 */
#include "core/paths/account_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelvo::paths {
namespace {

TEST(AccountHomeTest, ComesFromThePasswordDatabaseNotFromHome) {
  const char* old = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer getenv gave.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/kelvo-not-the-home", 1);
  const auto home = account_home();
  // Restored before the assertions, as a failing ASSERT_TRUE leaves the test.
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(home) << "the user running the tests has a password entry";
  EXPECT_NE(*home, "/kelvo-not-the-home");
  EXPECT_TRUE(home->is_absolute());
}

}  // namespace
}  // namespace kelvo::paths
