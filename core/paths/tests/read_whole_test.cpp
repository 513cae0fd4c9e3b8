/*
 * Checks that a file comes back byte for byte, and that an empty file differs from an unreadable
 * one.
 */
#include "core/paths/read_whole.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/temp_dir.h"

namespace kelvo::paths {
namespace {

using kelvo::testing::TempDir;

TEST(ReadWholeTest, GivesEveryByteOrNothing) {
  TempDir dir;
  // The length is given because the literal holds a NUL.
  const std::string bytes("a\0\xff\r\nb", 6);
  EXPECT_EQ(read_whole(dir.write("bytes", bytes)), bytes);
  EXPECT_EQ(read_whole(dir.write("empty", "")), "");
  EXPECT_EQ(read_whole(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_whole(dir.write("file", "x") / "below"), std::nullopt) << "a file where a folder is expected";
}

}  // namespace
}  // namespace kelvo::paths
