#include "core/paths/private_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "testing/support/temp_dir.h"

namespace kelvo::paths {
namespace {

using kelvo::testing::file_mode;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

mode_t full_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateDirTest, CreatesOnlyWhatIsMissingAndOnlyForItsOwner) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(tmp / "open" / "uploads" / "p1" / "u1"));
  EXPECT_EQ(file_mode(tmp / "open"), 0755u);  // existed: left alone
  for (const char* made : {"uploads", "uploads/p1", "uploads/p1/u1"}) {
    EXPECT_EQ(file_mode(tmp / "open" / made), 0700u) << made;
  }
  ASSERT_TRUE(create_private_dirs(tmp / "open" / "uploads" / "p1" / "u1"));  // again: nothing to do
  EXPECT_TRUE(create_private_dirs(""));

  // A file where a folder belongs: the error names the folder.
  write_file(tmp / "file", "");
  auto blocked = create_private_dirs(tmp / "file" / "logs");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "creating " + (tmp / "file" / "logs").string() + ": Not a directory");
}

// Below the top nothing is followed: each folder is made or found as a
// folder of its own, and a link in the way fails, whatever it points to.
TEST(PrivateDirTest, OpensFoldersBelowATopWithoutFollowingALink) {
  TempDir tmp;
  auto made = open_private_dirs_below(tmp / "top", "p1/u1");
  ASSERT_TRUE(made) << made.error().message();
  for (const char* folder : {"top", "top/p1", "top/p1/u1"}) EXPECT_EQ(file_mode(tmp / folder), 0700u) << folder;
  // The folder opened is the last one: a file made through it lands there.
  write_file(tmp / "top" / "p1" / "u1" / "f", "");
  struct stat st {};
  EXPECT_EQ(::fstatat(made->get(), "f", &st, 0), 0);
  EXPECT_TRUE(open_private_dirs_below(tmp / "top", "p1/u1"));  // again: found
  EXPECT_TRUE(open_private_dirs_below(tmp / "top", ""));

  std::filesystem::create_directory(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "top" / "link");
  std::filesystem::create_directory_symlink(tmp / "nowhere", tmp / "top" / "p1" / "dangling");
  const std::pair<const char*, const char*> links[] = {
      {"link", "link"}, {"link/u2", "link"}, {"p1/dangling", "p1/dangling"}, {"p1/dangling/u3", "p1/dangling"}};
  for (const auto& [rel, link] : links) {
    auto refused = open_private_dirs_below(tmp / "top", rel);
    ASSERT_FALSE(refused) << rel;
    EXPECT_EQ(refused.error().message(),
              "creating " + (tmp / "top" / link).string() + ": a symbolic link is there, and none is followed");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
  // The top itself is no link either (an uploads folder replaced by one);
  // the path above it is the caller's own, reached however it leads.
  std::filesystem::create_directory_symlink(tmp / "top", tmp / "top-link");
  auto linked = open_private_dirs_below(tmp / "top-link", "p1");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "creating " + (tmp / "top-link").string() + ": a symbolic link is there, and none is followed");
  std::filesystem::create_directory_symlink(tmp / "", tmp / "above-link");
  EXPECT_TRUE(open_private_dirs_below(tmp / "above-link" / "top", "p1"));

  for (const char* rel : {"..", "p1/..", "/abs"}) EXPECT_FALSE(open_private_dirs_below(tmp / "top", rel)) << rel;
}

TEST(PrivateDirTest, TakesAccessAwayFromOthersAndSaysWhatItWas) {
  struct Case {
    mode_t before;
    std::optional<mode_t> changed;
    mode_t after;
  };
  for (const Case& c : {Case{0755, 0755, 0700}, Case{0777, 0777, 0700}, Case{0750, 0750, 0700},
                        Case{02775, 02775, 02700}, Case{0700, std::nullopt, 0700}, Case{0500, std::nullopt, 0500}}) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "data");
    ASSERT_EQ(::chmod((tmp / "data").c_str(), c.before), 0);
    auto r = make_dir_private(tmp / "data");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed) << std::oct << c.before;
    EXPECT_EQ(full_mode(tmp / "data"), c.after) << std::oct << c.before;
  }
}

TEST(PrivateDirTest, LeavesTheWorkingDirectoryAndOtherUsersFoldersAlone) {
  TempDir tmp;
  auto cwd = make_dir_private("");
  ASSERT_TRUE(cwd);
  EXPECT_FALSE(*cwd);

  std::filesystem::create_directory(tmp / "theirs");
  ::chmod((tmp / "theirs").c_str(), 0755);
  if (::chown((tmp / "theirs").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
    auto theirs = make_dir_private(tmp / "theirs");
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(*theirs);
    EXPECT_EQ(file_mode(tmp / "theirs"), 0755u);
  }

  write_file(tmp / "file", "");
  auto not_dir = make_dir_private(tmp / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "making " + (tmp / "file").string() + " private: not a directory");
}

}  // namespace
}  // namespace kelvo::paths
