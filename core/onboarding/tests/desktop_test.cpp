/*
 * Checks the choices made before a desktop program is started: the order in which editors are
 * tried, the clean-up of a folder chooser's output, and which chooser is found. The chooser lookup
 * depends on PATH, so that test points the variable at prepared folders and puts it back.
 */
#include "core/onboarding/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids(std::string_view preferred) {
  std::vector<std::string> out;
  for (const auto& e : editor_order(preferred)) out.emplace_back(e.id);
  return out;
}

TEST(DesktopTest, PreferredEditorComesFirst) {
  EXPECT_EQ(ids("auto"), (std::vector<std::string>{"cursor", "code", "zed", "windsurf", "idea"}));
  EXPECT_EQ(ids("zed"), (std::vector<std::string>{"zed", "cursor", "code", "windsurf", "idea"}));
  // Ids match by exact case; an unmatched preference leaves the default order.
  EXPECT_EQ(ids("Zed"), ids("auto"));
}

TEST(DesktopTest, ChosenFolderIsTrimmed) {
  EXPECT_EQ(chosen_folder("/x/app/\n"), "/x/app");
  EXPECT_EQ(chosen_folder("  /x//\n"), "/x");
  EXPECT_EQ(chosen_folder("\n"), std::nullopt);
  // Stripping trailing slashes leaves nothing of the root, so it counts as no choice.
  EXPECT_EQ(chosen_folder("/"), std::nullopt);
}

TEST(DesktopTest, ChooserPrefersZenityThenKdialog) {
  kelvo::testing::TempDir tmp;
  const fs::path fakes = fs::path(KELVO_TEST_FIXTURES) / "fake-desktop";
  // Copied, because a later setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directory(tmp / "kde");
  fs::create_symlink(fakes / "kdialog", tmp / "kde/kdialog");
  fs::create_directory(tmp / "none");

  setenv("PATH", (fakes.string()).c_str(), 1);
  auto both = chooser_command();
  setenv("PATH", (tmp / "kde").c_str(), 1);
  auto kde = chooser_command();
  setenv("PATH", (tmp / "none").c_str(), 1);
  auto none = chooser_command();
  // Restored before the assertions, since a failing ASSERT_TRUE returns from the test at once.
  setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(both);
  EXPECT_EQ(fs::path(both->program).filename(), "zenity");
  EXPECT_EQ(both->args,
            (std::vector<std::string>{"--file-selection", "--directory", "--title", "Choose a project folder"}));
  ASSERT_TRUE(kde);
  EXPECT_EQ(kde->args, (std::vector<std::string>{"--getexistingdirectory"}));
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace kelvo::desktop
