/*
 * Checks temporary folders and the file helpers against the real file system. Folder placement is
 * steered through TMPDIR, which is process-wide, so a guard object puts it back when a test's
 * scope ends. Scope order matters: inner folders and the guard go before the outer folder they
 * point into.
 */
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <system_error>

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR somewhere else for the length of one test.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    // Copied because the setenv below may invalidate the pointer; an empty optional means the
    // variable was unset, which differs from set but empty.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TempDirTest, EachIsAFreshFolderRemovedWithEverythingInIt) {
  fs::path kept;
  {
    TempDir a("kelvo-support");
    TempDir b("kelvo-support");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("kelvo-support-", 0), 0u) << a.path();
    EXPECT_EQ(a / "x" / "y", a.path() / "x" / "y");
    a.write("deep/er/file", "text");
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, ThePathIsResolvedThroughLinks) {
  TempDir outer;
  fs::create_directory(outer / "real");
  fs::create_directory_symlink(outer / "real", outer / "link");
  ScopedTmpdir tmpdir(outer / "link");
  TempDir inner;
  // `outer` is itself canonical, so only the "link" step could make these differ.
  EXPECT_EQ(inner.path().parent_path(), outer / "real");
}

TEST(TempDirTest, FailsLoudlyWhereNoFolderCanBeMade) {
  TempDir outer;
  const auto file = outer.write("not-a-folder", "");
  ScopedTmpdir tmpdir(file);
  // The throw comes from temp_directory_path(), which rejects a TMPDIR that is not a folder; its
  // filesystem_error derives from system_error.
  EXPECT_THROW(TempDir{}, std::system_error);
}

TEST(FileHelpersTest, WriteReplacesReadGivesTheBytesBack) {
  TempDir dir;
  // The explicit length keeps the bytes after the NUL.
  const std::string binary("a\0b\r\n\xff", 6);
  const auto p = dir.write("sub/f.bin", binary);
  EXPECT_EQ(p, dir / "sub" / "f.bin");
  EXPECT_EQ(read_file(p), binary);
  // Five bytes over six: without truncation the old 0xff would remain at the end.
  write_file(p, "short");
  EXPECT_EQ(read_file(p), "short");
  EXPECT_EQ(read_file(dir / "missing"), "");

  fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(file_mode(p), 0440u);
}

TEST(FileHelpersTest, WritingUnderAFileThrows) {
  TempDir dir;
  dir.write("file", "x");
  EXPECT_THROW(write_file(dir / "file" / "below", "y"), fs::filesystem_error);
}

}  // namespace
}  // namespace kelvo::testing
