/*
 * Writes the start-up files into a temporary folder and compares them with the expected text,
 * checks that both writers report an unusable state folder, and checks which variable names the
 * user's zsh folder. The last test changes the environment of the whole process and puts ZDOTDIR
 * back at its end.
 */
#include "core/services/terminal/shell_startup.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace kelvo::services {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::read_file;

class ShellStartupTest : public ::testing::Test {
 protected:
  kelvo::testing::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
};

TEST_F(ShellStartupTest, BashrcHasTheFourLines) {
  auto file = write_bash_startup(dir_);
  ASSERT_TRUE(file);
  std::string text = read_file(*file);
  // The size counts bytes, not characters: the prompt sign U+276F takes three in UTF-8.
  EXPECT_EQ(text.size(), 216u);
  EXPECT_EQ(text, bash_startup_text());
  EXPECT_EQ(text.substr(text.rfind("PS1")), "PS1='\\[\\e[90m\\]\\W\\[\\e[0m\\] \\[\\e[35m\\]\u276f\\[\\e[0m\\] '\n");
}

TEST_F(ShellStartupTest, ZshFilesChainToTheUsersOwn) {
  auto dir = write_zsh_startup(dir_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, dir_ / "zsh");
  const std::string z = dir->string();
  // One file is spelled out in full, which pins the format; the others are compared with what
  // `zsh_startup_line` gives.
  EXPECT_EQ(read_file(*dir / ".zshenv"),
            "ZDOTDIR=\"$KELVO_USER_ZDOTDIR\"; [ -f \"$ZDOTDIR/.zshenv\" ] && . \"$ZDOTDIR/.zshenv\"; ZDOTDIR=\"" + z +
                "\"\n");
  EXPECT_EQ(read_file(*dir / ".zlogin"), zsh_startup_line(".zlogin", z));
  EXPECT_EQ(read_file(*dir / ".zprofile"), zsh_startup_line(".zprofile", z));
  EXPECT_EQ(read_file(*dir / ".zshrc"), zsh_startup_line(".zshrc", z) +
                                           "ZDOTDIR=\"$KELVO_USER_ZDOTDIR\"\n"
                                           "PROMPT='%F{8}%1~%f %(?.%F{5}.%F{1})\u276f%f '\n"
                                           "RPROMPT=''\n");
}

TEST_F(ShellStartupTest, UnwritableStateFolderFails) {
  // A file where the state folder should be (permission bits do not stop root).
  kelvo::testing::write_file(dir_ / "state", "x");
  // `state` is a regular file, so neither `bashrc` nor the folder `zsh` can be created below it.
  EXPECT_FALSE(write_bash_startup(dir_ / "state"));
  EXPECT_FALSE(write_zsh_startup(dir_ / "state"));
}

TEST(UserZdotdir, PrefersZdotdirThenHome) {
  const char* old_z = std::getenv("ZDOTDIR");
  // Copied before `setenv`, which may invalidate the pointer `getenv` gave.
  std::string saved_z = old_z ? old_z : "";
  ::setenv("ZDOTDIR", "/z", 1);
  EXPECT_EQ(user_zdotdir(), "/z");
  ::unsetenv("ZDOTDIR");
  if (const char* h = std::getenv("HOME")) {
    EXPECT_EQ(user_zdotdir(), h);
  }
  // If ZDOTDIR was unset before, the `unsetenv` above has already restored that.
  if (old_z) ::setenv("ZDOTDIR", saved_z.c_str(), 1);
}

}  // namespace
}  // namespace kelvo::services
