/*
 * Checks tilde expansion with a fixed home folder, with none, and through the HOME variable. The
 * last test changes the process environment and puts it back.
 */
#include "core/sessions/text/expand_home.h"

#include <gtest/gtest.h>

namespace kelvo::sessions {
namespace {

namespace fs = std::filesystem;

TEST(ExpandHome, Table) {
  const std::optional<fs::path> home = fs::path("/home/ada");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/ada"},
      {"~/code/app", "/home/ada/code/app"},
      {"~\\code", "/home/ada/code"},
      {"~/", "/home/ada/"},
      {"~//etc", "/etc"},  // an absolute rest replaces the home folder
      {"~other/x", "~other/x"},
      {"/tmp/~", "/tmp/~"},
      {"", ""},
      {"relative", "relative"},
  };
  // Paths compare element by element, so "/home/ada/" with its trailing separator is not equal to
  // "/home/ada".
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.in, home), fs::path(c.out)) << c.in;
}

TEST(ExpandHome, WithoutHomeEverythingIsUnchanged) {
  EXPECT_EQ(expand_home("~", std::nullopt), fs::path("~"));
  EXPECT_EQ(expand_home("~/x", std::nullopt), fs::path("~/x"));
}

TEST(ExpandHome, UsesHomeVariable) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("HOME", "/some/where", 1);
  // EXPECT_EQ does not leave the test when it fails, so the restore below still runs.
  EXPECT_EQ(expand_home("~/a"), fs::path("/some/where/a"));
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace kelvo::sessions
