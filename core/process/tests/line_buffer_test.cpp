#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process/line_buffer.h"

namespace kelvo::process {
namespace {

constexpr std::size_t kNoCap = static_cast<std::size_t>(-1);

// Feeds `text` in pieces of `piece` bytes, taking every whole line as it
// comes, then what is left at the end.
std::vector<LineBuffer::Line> split(LineBuffer& lines, std::string_view text, std::size_t piece, std::size_t cap) {
  std::vector<LineBuffer::Line> out;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    lines.input().append(text.substr(at, piece));
    while (auto line = lines.next(cap)) out.push_back(std::move(*line));
  }
  if (auto last = lines.rest(cap)) out.push_back(std::move(*last));
  return out;
}

std::vector<std::string> texts(const std::vector<LineBuffer::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(LineBufferTest, LinesComeWholeWhateverThePieces) {
  const std::string text = "one\n\ntwo three\nlast";
  for (std::size_t piece : {1u, 2u, 5u, 100u}) {
    LineBuffer lines;
    EXPECT_EQ(texts(split(lines, text, piece, kNoCap)), (std::vector<std::string>{"one", "", "two three", "last"}))
        << piece;
  }
  LineBuffer ended;
  EXPECT_EQ(texts(split(ended, "a\n", 1, kNoCap)), std::vector<std::string>{"a"});  // no empty last line
}

TEST(LineBufferTest, EachByteIsLookedAtOnceHoweverALineArrives) {
  // A line of 4 MiB in 4 KiB pieces: looking again from the line's start
  // after every piece would look at some 2 GiB.
  const std::string line(4 << 20, 'x');
  LineBuffer lines;
  const auto got = split(lines, line + "\nnext\n", 4096, kNoCap);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text.size(), line.size());
  EXPECT_EQ(got[1].text, "next");
  EXPECT_LE(lines.scanned(), line.size() + 6);
}

TEST(LineBufferTest, ALineOverTheCapKeepsItsStartAndCountsTheRest) {
  struct Case {
    std::size_t piece;
  } cases[] = {{1}, {3}, {7}, {4096}};
  for (const auto& c : cases) {
    LineBuffer lines;
    const auto got = split(lines, "short\n0123456789abc\nok\nendless-tail", c.piece, 10);
    ASSERT_EQ(got.size(), 4u) << c.piece;
    EXPECT_EQ(got[0].text, "short");
    EXPECT_EQ(got[0].skipped, 0u);
    EXPECT_EQ(got[1].text, "0123456789") << c.piece;
    EXPECT_EQ(got[1].skipped, 3u) << c.piece;
    EXPECT_EQ(got[2].text, "ok");
    EXPECT_EQ(got[2].skipped, 0u) << c.piece;
    EXPECT_EQ(got[3].text, "endless-ta");
    EXPECT_EQ(got[3].skipped, 2u) << c.piece;
  }

  // What is held while a long line goes on stays near the cap.
  LineBuffer lines;
  const std::string piece(64 * 1024, 'y');
  for (int i = 0; i < 64; ++i) {
    lines.input().append(piece);
    EXPECT_FALSE(lines.next(100 * 1024));
    EXPECT_LE(lines.input().size(), 100u * 1024);
  }
  lines.input().append("\n");
  auto line = lines.next(100 * 1024);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text.size(), 100u * 1024);
  EXPECT_EQ(line->skipped, 64u * piece.size() - 100 * 1024);
}

TEST(LineBufferTest, TheRoomOfALargeLineIsGivenBack) {
  LineBuffer lines;
  lines.input().append(std::string(8 << 20, 'z'));
  EXPECT_FALSE(lines.next(kNoCap));
  EXPECT_GE(lines.capacity(), std::size_t{8} << 20);
  lines.input().append("\nsmall\nrest");
  EXPECT_EQ(lines.next(kNoCap)->text.size(), std::size_t{8} << 20);
  EXPECT_LE(lines.capacity(), LineBuffer::kKeep);
  EXPECT_EQ(lines.next(kNoCap)->text, "small");
  EXPECT_EQ(lines.rest(kNoCap)->text, "rest");
}

}  // namespace
}  // namespace kelvo::process
