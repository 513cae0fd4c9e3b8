#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/pty/screen.h"
#include "core/pty/supervisor.h"
#include "core/runtime/task.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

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

// The colour of each row's first character, wherever on the row it stands,
// and whatever colour the row's later characters or its blanks have.
TEST(ScreenTest, EachRowsFirstCharacterGivesItsColour) {
  Screen screen(20, 4);
  screen.feed("\x1b[38;2;92;156;245m  \xe2\x94\x83\x1b[38;2;1;2;3m  Say hi\x1b[0m\r\n");
  screen.feed("\r\n\x1b[48;2;9;9;9m \x1b[38;2;224;108;117m\xe2\x94\x83\x1b[0m");
  const ScreenShot shot = screen.shot();
  EXPECT_EQ(shot.lead_colours, (std::vector<std::uint32_t>{0x5c9cf5, 0, 0xe06c75, 0}));
}

// Where each row's background changes, and the colour of a cell read from
// them: true colour, a palette colour, a wide character, runs side by side
// that only their colour tells apart, and a row of one colour. A shot that
// does not ask holds none.
TEST(ScreenTest, EachRowsBackgroundRunsGiveEachCellsColour) {
  Screen screen(12, 4);
  const std::uint32_t plain = screen.shot(Backgrounds::take).backgrounds.at(0).at(0).colour;
  screen.feed("ab\x1b[48;2;1;2;3mCDE\x1b[0mfg\x1b[48;5;196mH\x1b[0m\r\n");
  screen.feed("\x1b[48;2;30;30;30m x \x1b[48;2;245;167;66m y \x1b[48;2;30;30;30m z \x1b[0m\r\n");
  screen.feed("\x1b[48;2;7;7;7m\xe5\xae\xbd\xe5\xae\xbd" "b\x1b[0mk\r\n");
  const ScreenShot shot = screen.shot(Backgrounds::take);
  using Run = ScreenShot::BackgroundRun;
  const auto runs = [&](std::size_t row) {
    std::vector<std::pair<int, std::uint32_t>> out;
    for (const Run& r : shot.backgrounds.at(row)) out.emplace_back(r.column, r.colour);
    return out;
  };
  using Runs = std::vector<std::pair<int, std::uint32_t>>;
  EXPECT_EQ(runs(0), (Runs{{0, plain}, {2, 0x010203}, {5, plain}, {7, 0xff0000}, {8, plain}}));
  EXPECT_EQ(runs(1), (Runs{{0, 0x1e1e1e}, {3, 0xf5a742}, {6, 0x1e1e1e}, {9, plain}}));
  EXPECT_EQ(runs(2), (Runs{{0, 0x070707}, {5, plain}}));
  EXPECT_EQ(runs(3), (Runs{{0, plain}}));
  struct Cell {
    int row, column;
    std::optional<std::uint32_t> colour;
  };
  for (const Cell& c : {Cell{0, 1, plain}, Cell{0, 2, 0x010203}, Cell{0, 4, 0x010203}, Cell{0, 5, plain},
                        Cell{0, 7, 0xff0000}, Cell{0, 11, plain}, Cell{1, 2, 0x1e1e1e}, Cell{1, 4, 0xf5a742},
                        Cell{1, 6, 0x1e1e1e}, Cell{2, 3, 0x070707}, Cell{2, 4, 0x070707}, Cell{2, 5, plain}, Cell{4, 0, std::nullopt},
                        Cell{0, -1, std::nullopt}}) {
    EXPECT_EQ(shot.background_at(c.row, c.column), c.colour) << c.row << "," << c.column;
  }
  EXPECT_TRUE(screen.shot().backgrounds.empty());
  EXPECT_EQ(screen.shot().background_at(0, 2), std::nullopt);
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

// A program's announcement of its own state draws nothing; the screen
// keeps the last one, however the reads cut it.
TEST(ScreenTest, TheStateAProgramAnnouncesIsKeptWhereverReadsCutIt) {
  struct Case {
    const char* name;
    std::string output;
    std::string announced;
  };
  const Case cases[] = {
      {"ended by BEL", "x\x1b]7501;state=working:app=agent\x07y", "working"},
      {"ended by ST", "x\x1b]7501;state=done:app=agent\x1b\\y", "done"},
      {"the state among other fields", "\x1b]7501;app=agent:state=blocked:kind=permission\x07", "blocked"},
      {"the last of two", "\x1b]7501;state=working\x07text\x1b]7501;state=idle\x07", "idle"},
      {"a title is no announcement", "\x1b]0;state=working\x07\x1b]75010;state=working\x07", ""},
      {"an announcement without a state changes nothing", "\x1b]7501;state=idle\x07\x1b]7501;app=agent\x07", "idle"},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      Screen screen(20, 2);
      screen.feed(std::string_view(c.output).substr(0, cut));
      screen.feed(std::string_view(c.output).substr(cut));
      EXPECT_EQ(screen.shot().announced, c.announced);
      EXPECT_EQ(screen.shot().text().find('7'), std::string::npos) << "drawn: " << screen.shot().text();
    }
  }
  Screen screen(20, 2);
  screen.feed("\x1b]7501;state=working\x07");
  const auto before = screen.version();
  screen.feed("\x1b]7501;state=done\x07");
  EXPECT_GT(screen.version(), before) << "a new state is a change a look must see";
  screen.reset();
  EXPECT_EQ(screen.shot().announced, "");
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

// Resized, the screen shows the program's last frame cut to the new size
// until the program draws on it again: a query it asks first (where the
// cursor is) or a mode it sets draws nothing; any cell drawn, erased or
// scrolled does, and so does a reset. The shot tells the width it has.
TEST(ScreenTest, AResizedScreenIsTheTerminalsCutUntilTheProgramDraws) {
  struct Case {
    const char* name;
    std::string output;  // printed after the resize
    bool cut;
  };
  const Case cases[] = {
      {"nothing yet", "", true},
      {"a query and modes", "\x1b[6n\x1b[?25l\x1b[?2026h\x1b]7501;state=idle\x07", true},
      {"text", "x", false},
      {"the screen erased", "\x1b[1;1H\x1b[J", false},
      {"a scroll", "\x1b[S", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(20, 4);
    screen.feed("abc\r\n> ");
    EXPECT_FALSE(screen.shot().cut_by_resize);
    EXPECT_EQ(screen.shot().cols, 20);
    screen.resize(10, 2);
    screen.feed(c.output);
    EXPECT_EQ(screen.shot().cut_by_resize, c.cut);
    EXPECT_EQ(screen.shot().cols, 10);
  }
  Screen screen(20, 4);
  screen.resize(20, 4);
  EXPECT_FALSE(screen.shot().cut_by_resize) << "the same size is no resize";
  screen.resize(10, 2);
  screen.reset();
  EXPECT_FALSE(screen.shot().cut_by_resize);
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
    // A screen made when asked may show output a later look takes: both
    // are waited for.
    ASSERT_TRUE(kelvo::testing::eventually([&] {
      const ScreenLook look = feed->look_now();
      return look.shot.rows[0] == "first" && look.version > 0;
    })) << "the output so far shows, and counts as a change";
    const std::uint64_t before = feed->version();
    ASSERT_TRUE((*proc)->resize(50, 12));
    ASSERT_TRUE((*proc)->write("\n"));
    ScreenLook last;
    ASSERT_TRUE(kelvo::testing::eventually([&] { return (last = feed->look_now()).ended; }));
    EXPECT_GT(last.version, before) << "new output counts as a change";
    const ScreenShot shot = last.shot;
    EXPECT_EQ(shot.rows.size(), 12u);
    EXPECT_EQ(shot.rows[0], "first");
    EXPECT_NE(shot.text().find("12 50"), std::string::npos) << shot.text();
  }
}

// Output that far outgrows a look's bound, as a flooding program prints it.
std::string log_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + " of the build log\r\n";
  return out;
}

// Frames a full-screen program draws by moving the cursor back up over the
// last frame, never clearing the screen.
std::string cursor_frames(int n) {
  std::string out = "header\r\n";
  for (int i = 0; i < n; ++i) out += "\x1b[3A\rframe " + std::to_string(i) + "\x1b[K\r\n\x1b[Kstatus\r\n\x1b[K> \r\n";
  return out;
}

// Rendering the end `screen_tail` picks gives the screen rendering all of
// the output gives, reading no more than the bound.
TEST(ScreenTailTest, TheEndItPicksRendersTheWholeOutputsScreen) {
  struct Case {
    const char* name;
    std::string output;
    std::size_t max;
    std::size_t at_most;  // bytes the tail may hold: what the screen needs
    bool whole;           // the tail alone gives the screen, whatever came before
  };
  const std::string redraws = [] {
    std::string out = "\x1b[?1049h\x1b[?2004h";
    for (int i = 0; i < 300; ++i) out += "\x1b[H\x1b[2Jframe " + std::to_string(i) + "\r\n> ";
    return out;
  }();
  const Case cases[] = {
      {"scrolling lines: the last rows' worth", log_lines(20000), 64 << 10, 2 * 10 * 32, true},
      {"scrolling lines on the alternate screen", "\x1b[?1049h\x1b[?2004h" + log_lines(20000), 64 << 10, 2 * 10 * 32,
       true},
      {"scrolling lines after both modes were turned on and off",
       "\x1b[?1049h\x1b[?2004h> \x1b[?2004l\x1b[?1049l" + log_lines(20000), 64 << 10, 2 * 10 * 32, true},
      {"scrolling lines after the program announced its state",
       "\x1b]7501;state=idle\x07> \x1b]7501;state=working:app=agent\x07" + log_lines(20000), 64 << 10, 2 * 10 * 32,
       true},
      {"a program that clears and redraws: from the last redraw", redraws, 64 << 10, 40, true},
      // (These frames happen to redraw every row; nothing in the bytes says
      // so.)
      {"frames drawn over the last: the bound's worth", cursor_frames(20000), 4096, 4096, false},
      {"little output: all of it", "hello\r\nworld", 4096, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenTail tail = screen_tail(c.output, 10, c.max);
    const std::string_view rest = std::string_view(c.output).substr(tail.from);
    EXPECT_LE(rest.size(), c.at_most);
    EXPECT_EQ(tail.whole, c.whole);
    Screen all(40, 10);
    all.feed(c.output);
    Screen end(40, 10);
    if (tail.alternate.value_or(false)) end.feed("\x1b[?1049h");
    if (tail.bracketed_paste.value_or(false)) end.feed("\x1b[?2004h");
    end.announce(tail.announced.value_or(""));
    end.feed(rest);
    EXPECT_EQ(end.shot().rows, all.shot().rows);
    EXPECT_EQ(end.shot().announced, all.shot().announced);
    EXPECT_EQ(end.shot().alternate, all.shot().alternate);
    EXPECT_EQ(end.shot().bracketed_paste, all.shot().bracketed_paste);
  }
}

// A program that printed megabytes while nobody looked, then prints more
// while its screen is looked at: each look renders at most the bound, the
// first only the end of the scrollback its screen shows, and the screen is
// the one the output ends with.
TEST(ScreenFeedTest, ALookNeverRendersMoreThanItsBound) {
  Supervisor supervisor;
  PtyCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "seq 1 300000; echo first; read x; seq 1 300000; echo done"};
  cmd.cols = 40;
  cmd.rows = 10;
  auto proc = supervisor.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  auto feed = ScreenFeed::start(*proc);
  ASSERT_TRUE(kelvo::testing::eventually(
      [&] { return (*proc)->recent_output(64).find("first") != std::string::npos; }));
  const ScreenLook first = feed->look_now();
  EXPECT_LE(first.rendered, 2u * 10 * 8) << "only the rows the screen shows";
  EXPECT_EQ(first.shot.rows[8], "first") << first.shot.text();
  EXPECT_EQ(first.shot.rows[7], "300000");
  ASSERT_TRUE((*proc)->write("\n"));
  ScreenLook last;
  ASSERT_TRUE(kelvo::testing::eventually([&] {
    last = feed->look_now();
    EXPECT_LE(last.rendered, ScreenFeed::kMaxRenderedPerPiece);
    return last.ended;
  }));
  EXPECT_EQ(last.shot.rows[8], "done") << last.shot.text();
  EXPECT_EQ(last.shot.rows[7], "300000");
}

// A look far behind renders only the end of the output; the state the
// program announced before that end is still the screen's.
TEST(ScreenFeedTest, ALookFarBehindKeepsTheStateAnnouncedBeforeTheEndItRenders) {
  Supervisor supervisor;
  PtyCommand cmd;
  cmd.program = "/bin/sh";
  // More lines than a look renders, fewer than the scrollback keeps.
  cmd.args = {"-c", "printf '\\033]7501;state=working\\007'; seq 1 40000; echo first; read x; "
                    "printf '\\033]7501;state=done\\007'; seq 1 40000; echo done"};
  cmd.cols = 40;
  cmd.rows = 10;
  auto proc = supervisor.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  auto feed = ScreenFeed::start(*proc);
  // A feed that keeps no screen makes its shot from the end of the output.
  auto unkept = ScreenFeed::start(*proc, false);
  ASSERT_TRUE(kelvo::testing::eventually(
      [&] { return (*proc)->recent_output(64).find("first") != std::string::npos; }));
  const ScreenLook first = feed->look_now();
  ASSERT_LE(first.rendered, 2u * 10 * 8) << "only the end was rendered";
  EXPECT_EQ(first.shot.announced, "working");
  EXPECT_EQ(unkept->look_now().shot.announced, "working");
  ASSERT_TRUE((*proc)->write("\n"));
  ScreenLook last;
  ASSERT_TRUE(kelvo::testing::eventually([&] { return (last = feed->look_now()).ended; }));
  EXPECT_EQ(last.shot.rows[8], "done") << last.shot.text();
  EXPECT_EQ(last.shot.announced, "done");
}

// A program that draws its frame once and then only what changes in it, as
// full-screen agents do, printing more than a piece of a look between two
// looks: nothing of the frame may be skipped, or its rows drawn before the
// skipped part are lost until the program redraws whole.
TEST(ScreenFeedTest, AFrameDrawnByItsChangesIsRenderedWholeHoweverFarBehind) {
  std::string frame = "\x1b[?1049h\x1b[2J\x1b[1;1Htop of the frame\x1b[4;1Hbottom of the frame";
  int count = 0;
  while (frame.size() < 3 * ScreenFeed::kMaxRenderedPerPiece) {
    frame += "\x1b[2;1Hcount " + std::to_string(++count) + "\x1b[K";
  }
  kelvo::testing::TempDir dir;
  const auto bytes = dir.write("frame", frame);
  Supervisor supervisor;
  PtyCommand cmd;
  cmd.program = "/bin/sh";
  // All of it between two looks: printed once the feed follows, and read
  // once the program is done.
  cmd.args = {"-c", "stty -opost; read x; cat '" + bytes.string() + "'"};
  cmd.cols = 40;
  cmd.rows = 10;
  auto proc = supervisor.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  auto feed = ScreenFeed::start(*proc);
  ASSERT_TRUE((*proc)->write("\n"));
  ASSERT_TRUE(kelvo::testing::eventually([&] { return (*proc)->exit_code().has_value(); }));
  ScreenLook last;
  ASSERT_TRUE(kelvo::testing::eventually([&] { return (last = feed->look_now()).ended; }));
  EXPECT_EQ(last.shot.rows[0], "top of the frame") << last.shot.text();
  EXPECT_EQ(last.shot.rows[1], "count " + std::to_string(count));
  EXPECT_EQ(last.shot.rows[3], "bottom of the frame");
  EXPECT_TRUE(last.shot.alternate);
}

// Awaited on a runtime, a look renders on the runtime's compute thread:
// while that thread is busy the look waits, and the io thread that awaits
// it goes on serving other tasks.
TEST(ScreenFeedTest, ALookRendersOffTheIoThreads) {
  Supervisor supervisor;
  PtyCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "printf 'shown\\n'"};
  cmd.cols = 40;
  cmd.rows = 10;
  auto proc = supervisor.spawn("agent", cmd, std::nullopt);
  ASSERT_TRUE(proc) << proc.error().message();
  auto feed = ScreenFeed::start(*proc);
  ASSERT_TRUE(kelvo::testing::eventually([&] { return (*proc)->exit_code().has_value(); }));
  runtime::Runtime rt(runtime::Runtime::Options{.io_threads = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rt.compute().submit([released] { released.wait(); });
  std::promise<ScreenLook> looked;
  auto seen = looked.get_future();
  runtime::spawn(rt, [](std::shared_ptr<ScreenFeed> feed, std::promise<ScreenLook>* out) -> boost::asio::awaitable<void> {
    ScreenLook look;
    do {
      look = co_await feed->look();
    } while (!look.ended);
    out->set_value(std::move(look));
  }(feed, &looked));
  // The io thread answers while the look waits for the compute thread.
  EXPECT_EQ(runtime::block_on(rt, []() -> boost::asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_EQ(seen.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  const ScreenLook look = seen.get();
  EXPECT_EQ(look.shot.rows[0], "shown");
}

}  // namespace
}  // namespace kelvo::pty
