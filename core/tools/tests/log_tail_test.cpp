/*
 * Checks keeping the last lines of a text, and reading a log from near its end. The first test
 * pairs a text and a line count with the text kept; the second reads one small temporary file
 * under shrinking byte limits.
 */
#include "core/tools/log_tail.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/temp_dir.h"

namespace kelvo::tools {
namespace {

TEST(LastLinesTest, SplitsAtLineFeedsAndKeepsTheEnd) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string kept;
  };
  const Case cases[] = {
      {"", 5, ""},
      {"\n", 5, ""},
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\r\nb\r\nc", 5, "a\nb\nc"},
      {"a\n\n\nb\n", 3, "\n\nb"},
      {"only", 1, "only"},
  };
  for (const auto& k : cases) EXPECT_EQ(last_lines(k.text, k.count), k.kept) << k.text;
}

TEST(ReadLogEndTest, ALongLogIsReadFromItsFirstWholeLineNearTheEnd) {
  testing::TempDir tmp;
  const auto log = tmp.write("run.log", "first line\nsecond\nthird\n");
  EXPECT_EQ(*read_log_end(log, 64), "first line\nsecond\nthird\n");
  // Eleven bytes from the end start inside "second": that line is dropped.
  EXPECT_EQ(*read_log_end(log, 11), "third\n");
  // The last three bytes are "rd" and a line feed, the tail of a line cut at its start, so no
  // whole line is left.
  EXPECT_EQ(*read_log_end(log, 3), "");

  auto missing = read_log_end(tmp / "none.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvo::tools
