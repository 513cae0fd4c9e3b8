#include "core/git/file_sides.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/temp_dir.h"

namespace kelvo::git {
namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;

class FileSidesTest : public ::testing::Test {
 protected:
  // Writes `name` into the test folder and gives the name back.
  std::string write(const std::string& name, const std::string& content) {
    tmp_.write(name, content);
    return name;
  }
  kelvo::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(FileSidesTest, CountsLinesOfUntrackedFiles) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb\nc", 3}, {"a\nb\nc\n", 3}, {"\n\n", 2},
  };
  for (const auto& [content, lines] : cases) {
    auto count = count_text_lines(dir_, write("f", content));
    EXPECT_FALSE(count.binary) << content;
    EXPECT_EQ(count.lines, lines) << content;
  }
  auto bin = count_text_lines(dir_, write("b", "ab\0cd\n"s));
  EXPECT_TRUE(bin.binary);
  EXPECT_FALSE(bin.lines);
  // Unreadable: missing, or a folder where a file is expected.
  EXPECT_TRUE(count_text_lines(dir_, "missing").binary);
  fs::create_directory(dir_ / "folder");
  EXPECT_TRUE(count_text_lines(dir_, "folder").binary);
}

TEST_F(FileSidesTest, CountsAcrossReadChunks) {
  // Several read buffers' worth, a zero byte only in a late chunk.
  std::string big(700 * 1024, 'x');
  for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  auto count = count_text_lines(dir_, write("big", big + "tail"));
  EXPECT_EQ(count.lines, big.size() / 100 + 1);
  big[big.size() - 5] = '\0';
  EXPECT_TRUE(count_text_lines(dir_, write("big0", big)).binary);
}

TEST_F(FileSidesTest, SizeLimitAndZeroBytes) {
  const std::size_t limit = 16;
  auto at = read_diff_side(dir_, write("at", std::string(limit, 'a')), limit);
  EXPECT_FALSE(at.too_large);
  EXPECT_EQ(at.bytes.size(), limit);
  auto over = read_diff_side(dir_, write("over", std::string(limit + 1, 'a')), limit);
  EXPECT_TRUE(over.too_large);
  EXPECT_TRUE(over.bytes.empty());

  // A side over the limit still shows the other side when neither has a NUL.
  auto diff = make_file_diff("p", diff_side_from_bytes("old\n", limit), over);
  EXPECT_TRUE(diff.binary);
  EXPECT_EQ(diff.old_text, "old\n");
  EXPECT_EQ(diff.new_text, "");

  // A NUL past the limit on one side hides both sides.
  std::string late_nul(limit + 100, 'a');
  late_nul.back() = '\0';
  diff = make_file_diff("p", diff_side_from_bytes("old\n", limit),
                        read_diff_side(dir_, write("late", late_nul), limit));
  EXPECT_TRUE(diff.binary);
  EXPECT_EQ(diff.old_text, "");

  diff = make_file_diff("p", diff_side_from_bytes("a\0b"s, limit), diff_side_from_bytes("new", limit));
  EXPECT_TRUE(diff.binary);
  EXPECT_EQ(diff.old_text, "");
  EXPECT_EQ(diff.new_text, "");
}

TEST_F(FileSidesTest, HugeFilesAreNeverHeldWhole) {
  // A sparse 8 GiB file of zero bytes: both readers must stop at what they
  // need instead of loading (or even reading) all of it.
  fs::path huge = dir_ / "huge";
  std::ofstream(huge).close();
  fs::resize_file(huge, 8ull << 30);
  auto count = count_text_lines(dir_, "huge");
  EXPECT_TRUE(count.binary);
  EXPECT_FALSE(count.lines);
  auto side = read_diff_side(dir_, "huge");
  EXPECT_TRUE(side.too_large);
  EXPECT_TRUE(side.has_nul);
  EXPECT_LT(side.bytes.capacity(), kDiffSideLimit);
}

TEST_F(FileSidesTest, UnreadableSideIsEmpty) {
  fs::create_directory(dir_ / "folder");
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  for (const char* name : {"missing", "folder", "fifo"}) {
    auto side = read_diff_side(dir_, name);
    EXPECT_TRUE(side.bytes.empty()) << name;
    EXPECT_FALSE(side.has_nul || side.too_large) << name;
  }
  auto diff = make_file_diff("x", {}, {});
  EXPECT_FALSE(diff.binary);
  EXPECT_EQ(diff.path, "x");
}

TEST(FileDiffText, InvalidUtf8IsReplacedNotRefused) {
  auto diff = make_file_diff("p", diff_side_from_bytes("caf\xc3\xa9 \xff"), diff_side_from_bytes("\xe2\x82z"));
  EXPECT_FALSE(diff.binary);
  EXPECT_EQ(diff.old_text, "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(diff.new_text, "\xef\xbf\xbdz");
}

}  // namespace
}  // namespace kelvo::git
