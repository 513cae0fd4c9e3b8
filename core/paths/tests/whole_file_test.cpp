/*
 * Exercises whole-file reading and writing on real files: exact bytes back, old content fully
 * replaced, and failures reported with the path.
 */
#include "core/paths/whole_file.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/temp_dir.h"

namespace kelvo::paths {
namespace {

using kelvo::testing::TempDir;

TEST(WholeFileTest, ReadGivesEveryByteOrNothing) {
  TempDir dir;
  // Six bytes, counted by hand since the NUL would end a plain C string after "a".
  const std::string bytes("a\0\xff\r\nb", 6);
  EXPECT_EQ(read_whole(dir.write("bytes", bytes)), bytes);
  EXPECT_EQ(read_whole(dir.write("empty", "")), "");
  EXPECT_EQ(read_whole(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_whole(dir.write("file", "x") / "below"), std::nullopt) << "a file where a folder is expected";
}

TEST(WholeFileTest, WriteReplacesTheContentOrSaysWhereItFailed) {
  TempDir dir;
  const auto file = dir.write("f", "a much longer old content");
  // Shorter than the old content, so bytes left over from it would show in the comparison.
  ASSERT_TRUE(write_whole(file, std::string("new\0", 4)));
  EXPECT_EQ(read_whole(file), std::string("new\0", 4));

  const auto blocked = dir.write("plain", "x") / "below";
  auto failed = write_whole(blocked, "y");
  ASSERT_FALSE(failed);
  // `top` is the outermost context alone; `message` adds the cause.
  EXPECT_EQ(failed.error().top(), "writing " + blocked.string());
  EXPECT_EQ(failed.error().message(), "writing " + blocked.string() + ": Not a directory");
}

}  // namespace
}  // namespace kelvo::paths
