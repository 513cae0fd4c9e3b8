#include "core/pty/scrollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvo::pty {
namespace {

// A stream of distinct bytes, so a misplaced or repeated byte shows.
std::string pattern(std::size_t from, std::size_t n) {
  std::string s;
  for (std::size_t i = from; i < from + n; ++i) s.push_back(static_cast<char>('a' + i % 23));
  return s;
}

TEST(ScrollbackTest, KeepsTheNewestBytesAcrossAnyChunking) {
  // Chunk sizes that fill below, exactly to, across and far past the cap.
  const std::vector<std::vector<std::size_t>> chunkings = {
      {3, 4},  {10},          {7, 3},       {6, 6, 6, 6}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {25},    {9, 25, 2, 9}, {10, 10, 10}, {4, 9, 9, 4, 9},
  };
  for (const auto& chunks : chunkings) {
    Scrollback sb(10);
    std::string all;
    for (auto n : chunks) {
      std::string piece = pattern(all.size(), n);
      sb.append(piece);
      all += piece;
      std::string want = all.size() > 10 ? all.substr(all.size() - 10) : all;
      ASSERT_EQ(sb.snapshot(), want);
      ASSERT_EQ(sb.size(), want.size());
    }
  }
}

TEST(ScrollbackTest, TailIsTheEndOfTheSnapshot) {
  // Below the cap, exactly at it, and wrapped at every offset of the ring.
  for (std::size_t total : {0, 4, 10, 11, 13, 17, 19, 20, 23}) {
    Scrollback sb(10);
    for (std::size_t i = 0; i < total; i += 3) sb.append(pattern(i, std::min<std::size_t>(3, total - i)));
    const std::string all = sb.snapshot();
    for (std::size_t n = 0; n <= 12; ++n) {
      SCOPED_TRACE(std::to_string(total) + " bytes, tail " + std::to_string(n));
      EXPECT_EQ(sb.tail(n), all.substr(all.size() - std::min(n, all.size())));
    }
  }
}

// Shown from the top of a terminal, the kept bytes start at a line: what
// is left of a line whose start was dropped goes too, while a front that
// was a line start (or nothing dropped) keeps all.
TEST(ScrollbackTest, ASnapshotFromALineStartsAfterTheLineCutIntoAtTheFront) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string want;
  } cases[] = {
      {"nothing dropped", {"ab\ncd\nef"}, "ab\ncd\nef"},
      {"exactly full", {"abcd\nfghi\n"}, "abcd\nfghi\n"},
      {"cut inside a line", {"abcd\nfghi\n", "ij"}, "fghi\nij"},
      {"cut inside an escape sequence", {"\x1b[31mred\nok\n"}, "ok\n"},
      {"cut inside a line across the ring's end", {"0123456789", "\nabc"}, "abc"},
      {"dropped up to a line end", {"ab\n", "cdefghij", "\nk"}, "cdefghij\nk"},
      {"dropped up to a line end in one read", {"abcd\n0123456789"}, "0123456789"},
      {"cut inside a line in one read", {"ab\ncdefghij\nkl"}, "kl"},
      {"no line end kept", {"0123456789", "abc"}, "3456789abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scrollback sb(10);
    for (const std::string& a : c.appends) sb.append(a);
    EXPECT_EQ(sb.snapshot_from_line(), c.want);
  }
}

TEST(ScrollbackTest, DefaultCapIs512KiB) {
  Scrollback sb;
  EXPECT_EQ(sb.capacity(), 524288u);
  std::string all = pattern(0, 600000);
  for (std::size_t i = 0; i < all.size(); i += 16384) sb.append(all.substr(i, 16384));
  EXPECT_EQ(sb.size(), 524288u);
  EXPECT_EQ(sb.snapshot(), all.substr(all.size() - 524288));
}

TEST(ScrollbackTest, MemoryGrowsWithTheOutputAndNeverPastTheCap) {
  Scrollback sb;
  EXPECT_EQ(sb.reserved(), 0u);
  sb.append("$ ");
  EXPECT_LT(sb.reserved(), 4096u) << "a quiet terminal holds little";
  // Read sizes that reach the cap at awkward points.
  std::size_t total = 2;
  for (std::size_t n : {300u, 70000u, 16384u, 300000u, 200000u, 65536u}) {
    sb.append(pattern(total, n));
    total += n;
    EXPECT_GE(sb.reserved(), sb.size());
    EXPECT_LE(sb.reserved(), sb.capacity()) << "after " << total << " bytes";
  }
  EXPECT_EQ(sb.size(), sb.capacity());
}

}  // namespace
}  // namespace kelvo::pty
