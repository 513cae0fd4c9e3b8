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
