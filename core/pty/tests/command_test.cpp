/*
 * Checks that `shell_command` runs a script as one unsplit last argument, after the words of the
 * chosen shell.
 */
#include "core/pty/command.h"

#include <gtest/gtest.h>

namespace kelvo::pty {
namespace {

using Words = std::vector<std::string>;

TEST(ShellCommandTest, WrapsTheScript) {
  struct Case {
    std::optional<Words> shell;
    std::string program;
    Words args;
  };
  // An empty list counts as no shell and also falls back to `/bin/sh -c`; a given shell gets no
  // `-c` added, so `zsh` receives the script alone.
  const Case cases[] = {
      {std::nullopt, "/bin/sh", {"-c", "make setup"}},
      {Words{}, "/bin/sh", {"-c", "make setup"}},
      {Words{"bash", "-lc"}, "bash", {"-lc", "make setup"}},
      {Words{"zsh"}, "zsh", {"make setup"}},
  };
  for (const auto& c : cases) {
    auto got = shell_command("make setup", c.shell);
    EXPECT_EQ(got.program, c.program);
    EXPECT_EQ(got.args, c.args);
  }
}

}  // namespace
}  // namespace kelvo::pty
