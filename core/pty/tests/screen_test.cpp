#include <gtest/gtest.h>

#include <string>

#include "core/pty/screen.h"
#include "core/pty/supervisor.h"
#include "testing/support/eventually.h"

namespace kelvo::pty {
namespace {

TEST(ScreenTest, RowsShowWhatWasDrawnWhereItWasDrawn) {
  Screen screen(20, 4);
  // A line, then a redraw of its start at a cursor position: the screen
  // shows the result, not the bytes.
  screen.feed("hello world\r\n");
  screen.feed("\x1b[1;1Hjelly");
  screen.feed("\x1b[3;5Hthere");
  const ScreenShot shot = screen.shot();
  ASSERT_EQ(shot.rows.size(), 4u);
  EXPECT_EQ(shot.rows[0], "jelly world");
  EXPECT_EQ(shot.rows[1], "");
  EXPECT_EQ(shot.rows[2], "    there");
  EXPECT_EQ(shot.cursor_row, 2);
  EXPECT_EQ(shot.cursor_col, 9);
  EXPECT_EQ(shot.text(), "jelly world\n\n    there");
}

TEST(ScreenTest, ACharacterSplitBetweenTwoReadsIsRenderedWhole) {
  Screen screen(20, 2);
  const std::string text = "caf\xc3\xa9 \xe2\x80\xa2 ok";
  screen.feed(std::string_view(text).substr(0, 4));
  screen.feed(std::string_view(text).substr(4, 3));
  screen.feed(std::string_view(text).substr(7));
  EXPECT_EQ(screen.shot().rows[0], text);
}

TEST(ScreenTest, TheAlternateScreenHidesTheMainOneUntilItIsLeft) {
  Screen screen(20, 3);
  screen.feed("$ agent\r\n");
  screen.feed("\x1b[?1049h\x1b[H\x1b[2JWorking");
  ScreenShot shot = screen.shot();
  EXPECT_TRUE(shot.alternate);
  EXPECT_EQ(shot.text(), "Working");
  screen.feed("\x1b[?1049lfailed");
  shot = screen.shot();
  EXPECT_FALSE(shot.alternate);
  EXPECT_EQ(shot.rows[0], "$ agent");
  EXPECT_EQ(shot.rows[1], "failed");
}

TEST(ScreenTest, PasteBracketsFollowTheProgramsMode) {
  Screen screen(20, 2);
  EXPECT_FALSE(screen.shot().bracketed_paste);
  const auto before = screen.version();
  screen.feed("\x1b[?2004h");
  EXPECT_TRUE(screen.shot().bracketed_paste);
  EXPECT_GT(screen.version(), before);
  screen.feed("\x1b[?2004l");
  EXPECT_FALSE(screen.shot().bracketed_paste);
}

// A program that hides the cursor while it draws a frame shows it again
// once the frame is whole: readers wait for that.
TEST(ScreenTest, TheCursorIsShownAsTheProgramSays) {
  Screen screen(20, 2);
  EXPECT_TRUE(screen.shot().cursor_visible);
  screen.feed("\x1b[?25lhalf");
  EXPECT_FALSE(screen.shot().cursor_visible);
  screen.feed(" drawn\x1b[?25h");
  EXPECT_TRUE(screen.shot().cursor_visible);
  screen.feed("\x1b[?25l");
  screen.reset();
  EXPECT_TRUE(screen.shot().cursor_visible);
}

TEST(ScreenTest, QueriesAreNotAnsweredFromHere) {
  // Cursor position and device attributes: the attached terminal answers;
  // the screen only renders (nothing to see, nothing sent anywhere).
  Screen screen(20, 2);
  screen.feed("\x1b[6n\x1b[c\x1b]11;?\x1b\\ready");
  EXPECT_EQ(screen.shot().text(), "ready");
}

TEST(ScreenTest, AResizeKeepsWhatFitsAndAResetClears) {
  Screen screen(20, 4);
  screen.feed("\x1b[?1049h\x1b[Habcdefghij");
  screen.resize(5, 2);
  ScreenShot shot = screen.shot();
  ASSERT_EQ(shot.rows.size(), 2u);
  EXPECT_EQ(shot.rows[0], "abcde");
  screen.reset();
  shot = screen.shot();
  EXPECT_FALSE(shot.alternate);
  EXPECT_EQ(shot.text(), "");
}

// Kept or made from the scrollback when asked, the screen is the same.
TEST(ScreenFeedTest, FollowsAProcessOutputAndSize) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "made when asked");
    Supervisor supervisor;
    PtyCommand cmd;
    cmd.program = "/bin/sh";
    // Prints, then waits for a line, then prints the size the terminal has.
    cmd.args = {"-c", "printf 'first\\n'; read x; stty size"};
    cmd.cols = 40;
    cmd.rows = 10;
    auto proc = supervisor.spawn("agent", cmd, std::nullopt);
    ASSERT_TRUE(proc) << proc.error().message();
    auto feed = ScreenFeed::start(*proc, keep);
    // A screen made when asked may show output a later `catch_up` takes:
    // both are waited for.
    ASSERT_TRUE(kelvo::testing::eventually([&] {
      feed->catch_up();
      return feed->shot().rows[0] == "first" && feed->version() > 0;
    })) << "the output so far shows, and counts as a change";
    const std::uint64_t before = feed->version();
    ASSERT_TRUE((*proc)->resize(50, 12));
    ASSERT_TRUE((*proc)->write("\n"));
    ASSERT_TRUE(kelvo::testing::eventually([&] { return feed->catch_up(); }));
    EXPECT_GT(feed->version(), before) << "new output counts as a change";
    const ScreenShot shot = feed->shot();
    EXPECT_EQ(shot.rows.size(), 12u);
    EXPECT_EQ(shot.rows[0], "first");
    EXPECT_NE(shot.text().find("12 50"), std::string::npos) << shot.text();
  }
}

}  // namespace
}  // namespace kelvo::pty
