/*
 * Copies small trees in temporary folders and checks what arrives: contents, modes, and which
 * links stay links. copy_path gives a value that is false on success and true on failure, so
 * ASSERT_FALSE here means that the copy worked. The setup entries are tested from strings alone,
 * once for the notice about refused entries and once for the path each entry yields, and both must
 * refuse the same ones.
 */
#include "core/sessions/copy_tree.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace kelvo::sessions {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

TEST(CopyPath, CopiesFoldersWithHiddenEntriesAndFollowsFileLinks) {
  testing::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  write_file(src / "a.txt", "a");
  write_file(src / ".hidden/b", "b");
  write_file(src / "deep/er/c", "c");
  write_file(tmp.path() / "outside.txt", "out");
  fs::create_symlink(tmp.path() / "outside.txt", src / "link.txt");
  // Mode 0700 is not what a newly written file normally gets, so finding it on the copy shows that
  // the mode was carried over.
  fs::permissions(src / "a.txt", fs::perms::owner_all, fs::perm_options::replace);

  const fs::path dst = tmp.path() / "dst";
  ASSERT_FALSE(copy_path(src, dst));
  EXPECT_EQ(read_file(dst / "a.txt"), "a");
  EXPECT_EQ(read_file(dst / ".hidden/b"), "b");
  EXPECT_EQ(read_file(dst / "deep/er/c"), "c");
  EXPECT_FALSE(fs::is_symlink(dst / "link.txt"));  // copied as what it points to
  EXPECT_EQ(read_file(dst / "link.txt"), "out");
  EXPECT_EQ(fs::status(dst / "a.txt").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CopyPath, ReplacesAnExistingFile) {
  testing::TempDir tmp;
  write_file(tmp.path() / "s", "new");
  // The old text is the longer one on purpose: overwriting without truncating would leave "new and
  // longer".
  write_file(tmp.path() / "t", "old and longer");
  ASSERT_FALSE(copy_path(tmp.path() / "s", tmp.path() / "t"));
  EXPECT_EQ(read_file(tmp.path() / "t"), "new");
}

TEST(CopyPath, LinkToAnAncestorDoesNotLoop) {
  testing::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  write_file(src / "sub/file", "x");
  fs::create_symlink("..", src / "sub/up");             // relative, to src
  fs::create_symlink(src, src / "sub/abs");             // absolute, to src
  fs::create_symlink(src / "sub", src / "sub/self");    // to its own folder

  const fs::path dst = tmp.path() / "dst";
  // Each of the three links leads to a folder that contains the link, so following it would
  // descend without end (sub/up/sub/up and so on). They must arrive as links instead.
  ASSERT_FALSE(copy_path(src, dst));
  EXPECT_EQ(read_file(dst / "sub/file"), "x");
  EXPECT_TRUE(fs::is_symlink(dst / "sub/up"));
  // The target is kept as written, so in the copy ".." leads to dst, not back to src.
  EXPECT_EQ(fs::read_symlink(dst / "sub/up"), "..");
  EXPECT_TRUE(fs::is_symlink(dst / "sub/abs"));
  EXPECT_TRUE(fs::is_symlink(dst / "sub/self"));
}

// Only the entries that name no path of the repository are told, each as
// it was written (quoted, its control characters escaped), copies first.
TEST(SetupEntries, WhatIsSkippedIsToldOneLineEach) {
  const std::vector<std::string> copy{".env", "../up", "conf/app.toml", "/etc/hostname", "", "a/../b", "x\n/../y"};
  const std::vector<std::string> symlink{"node_modules", "./cache"};
  const std::string tail = ": not a path inside the repository\r\n";
  // The order within each list is kept. The real newline in the last copy entry comes out as a
  // backslash and an n, so one entry cannot spread over two lines of the notice.
  EXPECT_EQ(skipped_entries_notice(copy, symlink),
            "kelvo: skipped [setup] copy \"../up\"" + tail +               //
                "kelvo: skipped [setup] copy \"/etc/hostname\"" + tail +   //
                "kelvo: skipped [setup] copy \"\"" + tail +                //
                "kelvo: skipped [setup] copy \"a/../b\"" + tail +          //
                "kelvo: skipped [setup] copy \"x\\n/../y\"" + tail +     //
                "kelvo: skipped [setup] symlink \"./cache\"" + tail);
  EXPECT_EQ(skipped_entries_notice({".env", "conf/app.toml"}, {"node_modules"}), "");
  // Two of the seven entries yield a path, the same two that the notice leaves out.
  for (const std::string& entry : copy) {
    EXPECT_EQ(setup_entry_path(entry).has_value(), entry == ".env" || entry == "conf/app.toml") << entry;
  }
}

TEST(CopyPath, MissingSourceFails) {
  testing::TempDir tmp;
  EXPECT_TRUE(copy_path(tmp.path() / "nope", tmp.path() / "t"));
}

}  // namespace
}  // namespace kelvo::sessions
