/*
 * Checks that write_repo_file replaces or creates a file below a root folder, and that neither a
 * path nor a link can take the write elsewhere. The tests build real folders and links, call the
 * function, then read the disk to see what changed and what did not. The last test covers
 * locate_repo_file, which reports where a file really lies in the repository and refuses links
 * that lead out.
 */
#include "config/write_repo_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/read_text_file.h"
#include "testing/support/temp_dir.h"

namespace kelvo::config {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteRepoFileTest, ReplacesTheTextAndKeepsTheMode) {
  TempDir dir;
  auto p = dir.write("kelvo.toml", "old\n");
  // 0640 differs from the 0644 a new file gets under the common umask 022, so finding it
  // afterwards shows that the old mode was carried over.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  auto w = write_repo_file(dir.path(), "kelvo.toml", "new\n");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*read_text_file(p), "new\n");
  EXPECT_EQ(mode_of(p), 0640u);
  // Only the target is left in the folder: no temporary file stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteRepoFileTest, NewFileAndFoldersFollowTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before the first check that could
  // leave the test. With 022 a file asked for as 0666 becomes 0644, and a folder asked for as 0777
  // becomes 0755.
  const mode_t old = ::umask(022);
  auto w = write_repo_file(dir.path(), ".claude/agents/sam.md", "hi");
  ::umask(old);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*read_text_file(dir.path() / ".claude/agents/sam.md"), "hi");
  EXPECT_EQ(mode_of(dir.path() / ".claude/agents/sam.md"), 0644u);
  EXPECT_EQ(mode_of(dir.path() / ".claude"), 0755u);
}

TEST(WriteRepoFileTest, RefusesLinksOutOfTheRoot) {
  TempDir outside;
  auto target = outside.write("secret", "keep\n");
  struct Case {
    const char* link;        // made in the root, pointing at `to`
    fs::path to;
    const char* written;     // the path written
    const char* message;
  };
  // The first two links lead out of the root, one as the file itself and one as a folder above it.
  // The third stays inside but is still refused, because the file to be written is itself a link.
  const Case cases[] = {
      {"AGENTS.md", target, "AGENTS.md", "AGENTS.md leads outside the repository"},
      {".claude", outside.path(), ".claude/agents/a.md", ".claude/agents/a.md leads outside the repository"},
      {"notes.md", "inside.md", "notes.md", "notes.md is a link"},
  };
  for (const auto& c : cases) {
    TempDir root;
    root.write("inside.md", "mine\n");
    fs::create_symlink(c.to, root.path() / c.link);
    auto w = write_repo_file(root.path(), c.written, "x");
    ASSERT_FALSE(w) << c.written;
    EXPECT_TRUE(w.error().is_invalid());
    EXPECT_EQ(w.error().message(), c.message);
    // A refusal must come before anything is touched: both possible targets keep their text, and
    // no agents folder appears through the .claude link.
    EXPECT_EQ(*read_text_file(target), "keep\n");
    EXPECT_EQ(*read_text_file(root.path() / "inside.md"), "mine\n");
    EXPECT_FALSE(fs::exists(outside.path() / "agents"));
  }
}

TEST(WriteRepoFileTest, FollowsAFolderLinkThatStaysInside) {
  TempDir root;
  fs::create_directory(root.path() / "real");
  // A link in the folder part of the path is followed as long as it stays below the root, unlike a
  // link in the place of the file.
  fs::create_directory_symlink("real", root.path() / "alias");
  auto w = write_repo_file(root.path(), "alias/f.txt", "x");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*read_text_file(root.path() / "real/f.txt"), "x");
}

TEST(WriteRepoFileTest, RefusesPathsThatLeaveTheRoot) {
  TempDir root;
  for (const char* p : {"../x", "/etc/x", "a/../../x", ""}) EXPECT_FALSE(write_repo_file(root.path(), p, "x")) << p;
}

TEST(LocateRepoFileTest, FollowsALinkOnlyWhileItStaysInside) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "conf");
  dir.write("repo/conf/real.toml", "x\n");
  dir.write("outside.toml", "y\n");
  // The temporary folder may itself be reached through a link, so the expected root is resolved
  // before it is compared.
  const fs::path root = fs::canonical(repo);
  struct Case {
    const char* link_to;  // nullptr: a plain file; "": no file
    const char* relative;  // expected, or nullptr for the refusal
  };
  // A link to a file that doesn't exist yet still gives its target, conf/missing.toml. A link to
  // "." is refused with the same message as one that leads outside.
  const Case cases[] = {
      {"", "kelvo.toml"},
      {nullptr, "kelvo.toml"},
      {"conf/real.toml", "conf/real.toml"},
      {"../outside.toml", nullptr},
      {".", nullptr},
      {"conf/missing.toml", "conf/missing.toml"},
  };
  for (const auto& c : cases) {
    // Removes the link, not its target, and does nothing if the name is absent. Without this the
    // plain file case could write through a link left by an earlier case.
    fs::remove(repo / "kelvo.toml");
    if (!c.link_to) {
      dir.write("repo/kelvo.toml", "z\n");
    } else if (*c.link_to) {
      fs::create_symlink(c.link_to, repo / "kelvo.toml");
    }
    auto where = locate_repo_file(repo, "kelvo.toml");
    const std::string shown = c.link_to ? c.link_to : "<file>";
    if (!c.relative) {
      ASSERT_FALSE(where) << shown;
      EXPECT_EQ(where.error().message(), "kelvo.toml is a link outside the repository") << shown;
      continue;
    }
    ASSERT_TRUE(where) << shown << ": " << where.error().message();
    EXPECT_EQ(where->root, root) << shown;
    EXPECT_EQ(where->relative, fs::path(c.relative)) << shown;
  }
}

}  // namespace
}  // namespace kelvo::config
