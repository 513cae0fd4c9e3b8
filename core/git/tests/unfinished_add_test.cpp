#include "core/git/unfinished_add.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/support/git_identity.h"
#include "testing/support/temp_dir.h"

namespace kelvo::git {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::write_file;

class UnfinishedAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::testing::use_test_git_identity();
    sh("git init -q -b main repo && cd repo && echo a > a.txt && git add -A && git commit -qm first && "
       "git worktree add -q -b side ../wt");
    admin_ = fs::canonical(tmp_ / "repo/.git/worktrees/wt");
  }

  void sh(const std::string& script) {
    ASSERT_EQ(std::system(("cd '" + tmp_.string() + "' && " + script).c_str()), 0) << script;
  }

  kelvo::testing::TempDir dir_;
  const fs::path tmp_ = dir_.path();
  const fs::path wt_ = tmp_ / "wt";
  fs::path admin_;
};

// Only git's own mark of an add in progress counts: a worktree git finished,
// one the user locked, and a main checkout are whole.
TEST_F(UnfinishedAddTest, OnlyGitsInitializingMarkCounts) {
  struct Case {
    const char* name;
    std::optional<std::string> lock;  // the content of git's `locked` file
    bool unfinished;
  } cases[] = {
      {"finished", std::nullopt, false},
      {"initializing", "initializing", true},
      {"initializing, a line of its own", "initializing\n", true},
      {"locked by the user", "on a USB disk", false},
      {"locked by the user, no reason", "", false},
  };
  for (const Case& c : cases) {
    fs::remove(admin_ / "locked");
    if (c.lock) write_file(admin_ / "locked", *c.lock);
    const auto found = unfinished_add(wt_);
    EXPECT_EQ(found.has_value(), c.unfinished) << c.name;
    if (found) {
      EXPECT_EQ(fs::canonical(*found), admin_) << c.name;
    }
  }
  EXPECT_EQ(unfinished_add(tmp_ / "repo"), std::nullopt) << "a main checkout";
  EXPECT_EQ(unfinished_add(tmp_ / "nowhere"), std::nullopt);
}

// Git may write the worktree's pointer relative to the worktree.
TEST_F(UnfinishedAddTest, ARelativePointerIsTakenFromTheWorktree) {
  write_file(admin_ / "locked", "initializing");
  write_file(wt_ / ".git", "gitdir: ../repo/.git/worktrees/wt\n");
  const auto found = unfinished_add(wt_);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::canonical(*found), admin_);
}

// Lifted, git removes the worktree as any other; a lock of the user's is
// never lifted.
TEST_F(UnfinishedAddTest, LiftingTheMarkLetsGitRemoveTheWorktree) {
  write_file(admin_ / "locked", "mine");
  EXPECT_FALSE(lift_unfinished_mark(admin_));
  EXPECT_TRUE(fs::exists(admin_ / "locked"));

  write_file(admin_ / "locked", "initializing");
  EXPECT_NE(std::system(("git -C '" + (tmp_ / "repo").string() + "' worktree remove --force '" + wt_.string() +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  EXPECT_TRUE(lift_unfinished_mark(admin_));
  EXPECT_EQ(unfinished_add(wt_), std::nullopt);
  sh("git -C repo worktree remove --force ../wt");
  EXPECT_FALSE(fs::exists(wt_));
}

}  // namespace
}  // namespace kelvo::git
