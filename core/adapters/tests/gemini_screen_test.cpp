// What Gemini's reader says its input box holds, on the screens Gemini
// printed: the core checks by it that a message it typed was taken (the
// box emptied) before it tells the turn, and that the box is empty before
// it types.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/adapters/registry.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/pty/screen.h"

namespace kelvo::adapters::gemini_screen_test {
namespace {

namespace fs = std::filesystem;

// The screen once every segment of a case up to `step` (its number) was printed.
pty::ScreenShot screen_at(const std::string& folder, const std::string& step) {
  return captured::screen_at(folder, step + "-");
}

// The same after `reads` of the segment's reads (all of them: 0).
pty::ScreenShot screen_after(const std::string& folder, const std::string& step, int reads) {
  return reads > 0 ? captured::screen_after_reads(folder, step + "-", reads) : screen_at(folder, step);
}

struct BoxCase {
  const char* folder;
  const char* step;
  ScreenState state;
  BoxState box;
  const char* text;
};

TEST(GeminiScreenTest, TheInputBoxSaysWhatItHolds) {
  static const Registry all = registry({});
  const AgentAdapter& gemini = *find_adapter(all, "gemini");
  const BoxCase cases[] = {
      // Only its placeholder, at rest and while it works.
      {"gemini/answer", "01", ScreenState::prompt, BoxState::empty, ""},
      {"gemini/answer", "02", ScreenState::working, BoxState::empty, ""},
      {"gemini@0.60.0/answer", "04", ScreenState::prompt, BoxState::empty, ""},
      // "Say hi\r" in one write: the Enter became a new line, the message
      // stands unsent with an empty line under it.
      {"gemini/input-one-write", "02", ScreenState::prompt, BoxState::holds, "Say hi\n"},
      // The same under the banner of the turn before, which stands: the
      // reading is that banner's, the box still tells the message unsent.
      {"gemini/failed-then-left", "03", ScreenState::error, BoxState::holds, "Again\n"},
      {"gemini@0.53.0/failed-then-left", "03", ScreenState::error, BoxState::holds, "Again\n"},
      {"gemini@0.53.0/failed-then-left", "04", ScreenState::error, BoxState::empty, ""},
      // Typed right after a stopped turn: the Enter was lost in its redraw.
      {"gemini/stopped-then-message", "05", ScreenState::prompt, BoxState::holds, "Say hi"},
      // Typed while it works, the Enter a new line: the message stands
      // under the working frame, and is still there once the turn stopped.
      {"gemini@0.53.0/newline-at-work", "03", ScreenState::working, BoxState::holds, "Second\n"},
      {"gemini@0.53.0/newline-at-work", "04", ScreenState::working, BoxState::empty, ""},
      {"gemini@0.53.0/newline-then-stop", "04", ScreenState::prompt, BoxState::holds, "Second\n"},
      {"gemini/newline-at-work", "03", ScreenState::working, BoxState::holds, "Second\n"},
      {"gemini/newline-then-stop", "04", ScreenState::prompt, BoxState::holds, "Second\n"},
      // A command typed: its menu (every command, then those that match)
      // between the box and the footer.
      {"gemini/slash-menu", "02", ScreenState::prompt, BoxState::holds, "/"},
      {"gemini/slash-menu", "03", ScreenState::prompt, BoxState::holds, "/e"},
      {"gemini@0.59.0/slash-menu", "02", ScreenState::prompt, BoxState::holds, "/"},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.step);
    const ScreenReading got = gemini.read_screen(screen_at(c.folder, c.step));
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.box, c.box);
    EXPECT_EQ(got.box_text, c.text);
  }
}

// A failed turn's banner stands under the message whose turn failed: a new
// turn that fails with the same words is told apart from the old banner by
// the message it stands under (0.53.0 sends a failed message again with the
// next, which then fails the same way). So does a turn at work: the
// message queued behind a stopped turn, run at once, works under its own.
TEST(GeminiScreenTest, ABannerOrWorkStandsUnderItsOwnMessage) {
  static const Registry all = registry({});
  const AgentAdapter& gemini = *find_adapter(all, "gemini");
  const auto E = ScreenState::error;
  const auto W = ScreenState::working;
  const struct {
    const char* folder;
    const char* step;
    ScreenState state;
    const char* under;
    int reads = 0;  // of the segment's, when not all of them
  } cases[] = {
      {"gemini@0.53.0/failed-then-left", "02", E, "Say hi [fail:400]"},
      // The next message typed, still in the box: the old banner.
      {"gemini@0.53.0/failed-then-left", "03", E, "Say hi [fail:400]"},
      {"gemini@0.53.0/failed-then-left", "04", E, "Again"},
      {"gemini/failed-then-left", "03", E, "Say hi [fail:400]"},
      {"gemini/prompt-failed", "01", E, "Say hi [fail:400]"},
      // Resumed: the conversation's last message drawn again above it.
      {"gemini@0.72.0/resume-slow-typed", "05", E, "Say hi"},
      // Its message scrolled away under a long answer: no telling.
      {"gemini@0.72.0/resume-slow", "04", E, ""},
      {"gemini@0.72.0/queued-then-stop-quick", "03", W, "First [slow:20]"},
      {"gemini@0.72.0/queued-then-stop-quick", "04", W, "Second"},
      {"gemini@0.56.0/queued-then-stop-quick", "03", W, "First [slow:20]"},
      {"gemini@0.56.0/queued-then-stop-quick", "04", W, "Second"},
      // The queued message's turn begun at the stop, nothing under its box
      // yet: the work is that message's.
      {"gemini@0.56.0/queued-then-stop-quick", "04", W, "Second", 4},
      {"gemini@0.56.0/queued-then-stop-quick", "02", W, "First [slow:20]", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.step + " after " + std::to_string(c.reads) + " reads");
    const pty::ScreenShot shot = screen_after(c.folder, c.step, c.reads);
    const ScreenReading got = gemini.read_screen(shot);
    EXPECT_EQ(got.state, c.state) << shot.text();
    EXPECT_EQ(got.under, c.under) << shot.text();
  }
}

// Once the folder is trusted it starts again: the process that asked says
// so under the question, and may draw its prompt once more on its way out
// (0.56.0, the fifth read of `03-quit`), which no screen tells from the new
// process's but by what came before it. That process is gone once its
// paste mode is off, and the new one draws its box under what it left.
TEST(GeminiScreenTest, ARestartSaysTheProcessQuitsThenIsGone) {
  static const Registry all = registry({});
  const AgentAdapter& gemini = *find_adapter(all, "gemini");
  const auto L = ScreenState::loading;
  const auto P = ScreenState::prompt;
  const struct {
    const char* folder;
    const char* step;
    int reads;  // of the segment's; 0: all of them
    ScreenState state;
    Restart restart;
  } cases[] = {
      {"gemini@0.56.0/untrusted-typed", "02", 0, L, Restart::quitting},
      {"gemini@0.56.0/untrusted-typed", "03", 2, L, Restart::none},  // its start-up's log under the note
      {"gemini@0.56.0/untrusted-typed", "03", 5, P, Restart::none},  // its prompt on its way out
      {"gemini@0.56.0/untrusted-typed", "03", 0, L, Restart::gone},
      {"gemini@0.56.0/untrusted-typed", "04", 0, L, Restart::gone},
      {"gemini@0.56.0/untrusted-typed", "05", 0, P, Restart::none},
      {"gemini@0.72.0/untrusted-typed", "02", 0, L, Restart::quitting},
      {"gemini@0.72.0/untrusted-typed", "03", 0, L, Restart::gone},
      {"gemini@0.72.0/untrusted-typed", "04", 0, L, Restart::gone},
      {"gemini@0.72.0/untrusted-typed", "05", 0, P, Restart::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.step + " after " + std::to_string(c.reads) + " reads");
    const pty::ScreenShot shot = screen_after(c.folder, c.step, c.reads);
    const ScreenReading got = gemini.read_screen(shot);
    EXPECT_EQ(got.state, c.state) << shot.text();
    EXPECT_EQ(got.restart, c.restart) << shot.text();
  }
}

// Its frame's rule is drawn at column 0, right above its approval mode and
// box: an answer's rule (drawn at column 2, under its "✦") in that place,
// while it draws its frame again, does not make the rows under it its box:
// the frame is half drawn.
TEST(GeminiScreenTest, OnlyItsOwnRuleTellsTheBox) {
  static const Registry all = registry({});
  const AgentAdapter& gemini = *find_adapter(all, "gemini");
  pty::ScreenShot shot = screen_at("gemini/answer", "04");
  ASSERT_EQ(gemini.read_screen(shot).state, ScreenState::prompt);
  const auto rule = std::find_if(shot.rows.begin(), shot.rows.end(),
                                 [](const std::string& row) { return row.starts_with("\xe2\x94\x80\xe2\x94\x80"); });
  ASSERT_NE(rule, shot.rows.end());
  *rule = "  " + rule->substr(0, rule->size() - 6);
  EXPECT_EQ(gemini.read_screen(shot).state, ScreenState::loading) << shot.text();
}

// The rows under its input box are its footer's: a dialog's frame coming
// up under the box (its first rows drawn, the rest still to come) makes
// the box no prompt to type into.
TEST(GeminiScreenTest, ADialogUnderTheBoxIsNoFooter) {
  static const Registry all = registry({});
  const AgentAdapter& gemini = *find_adapter(all, "gemini");
  pty::ScreenShot shot = screen_at("gemini/answer", "04");
  ASSERT_EQ(gemini.read_screen(shot).state, ScreenState::prompt);
  auto footer = std::find_if(shot.rows.rbegin(), shot.rows.rend(),
                             [](const std::string& row) { return row.find_first_not_of(' ') != std::string::npos; });
  ASSERT_NE(footer, shot.rows.rend());
  *footer = "\xe2\x94\x82 ? Shell rm -r build";                                      // "│ ? Shell ..."
  *std::next(footer) = "\xe2\x95\xad\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x95\xae";  // "╭───╮"
  const ScreenReading got = gemini.read_screen(shot);
  EXPECT_NE(got.state, ScreenState::prompt) << shot.text();
  EXPECT_EQ(got.box, BoxState::unknown) << shot.text();
}

// Between its box and the footer only the menu of a typed command stands,
// its rows at column 1: a box with an answer's rows under it ("✦" at column
// 0) is a message's in the transcript, over a frame not drawn yet.
TEST(GeminiScreenTest, OnlyTheMenuStandsBetweenTheBoxAndTheFooter) {
  static const Registry all = registry({});
  const AgentAdapter& gemini = *find_adapter(all, "gemini");
  pty::ScreenShot shot = screen_at("gemini/slash-menu", "02");
  ASSERT_EQ(gemini.read_screen(shot).state, ScreenState::prompt);
  const auto entry = std::find_if(shot.rows.begin(), shot.rows.end(),
                                  [](const std::string& row) { return row.starts_with(" clear "); });
  ASSERT_NE(entry, shot.rows.end());
  *entry = "\xe2\x9c\xa6 Hi! This is the loopback model.";  // "✦ ..."
  const ScreenReading got = gemini.read_screen(shot);
  EXPECT_NE(got.state, ScreenState::prompt) << shot.text();
  EXPECT_EQ(got.box, BoxState::unknown) << shot.text();
}

// A confirmation stands right above the trust question when both ask at
// once: a frame drawn there is taken for it only if its sides run down at
// its own column. Rows of the transcript that merely look like one (a tool's
// output or an answer quoting a dialog, one of its sides at another column)
// are no dialog: the question read is the one at the bottom.
TEST(GeminiScreenTest, AFrameInTheTranscriptWithASideAtAnotherColumnIsNoDialog) {
  static const Registry all = registry({});
  const AgentAdapter& gemini = *find_adapter(all, "gemini");
  pty::ScreenShot shot = screen_at("gemini/write-allow", "03");
  ASSERT_EQ(gemini.read_screen(shot).what, "Apply this change?");
  const auto top = std::find_if(shot.rows.begin(), shot.rows.end(),
                                [](const std::string& row) { return row.starts_with("\xe2\x95\xad"); });  // "╭"
  ASSERT_NE(top, shot.rows.end());
  const auto at = static_cast<std::size_t>(top - shot.rows.begin());
  const std::string quoted[] = {
      "\xe2\x95\xad\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80",       // "╭───"
      "\xe2\x94\x82 ? Shell rm -r build",                               // "│ ? Shell ..."
      "\xe2\x94\x82 \xe2\x95\xb0\xe2\x94\x80\xe2\x94\x80",       // "│ ╰──"
      "  \xe2\x94\x82 Do you want to proceed?",                          // "  │ ...": its side at column 2
      "\xe2\x95\xb0\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80",       // "╰───"
  };
  ASSERT_GE(at, std::size(quoted));
  for (std::size_t i = 0; i < std::size(quoted); ++i) shot.rows[at - std::size(quoted) + i] = quoted[i];
  const ScreenReading got = gemini.read_screen(shot);
  EXPECT_EQ(got.state, ScreenState::question) << shot.text();
  EXPECT_EQ(got.what, "Apply this change?") << shot.text();
}

}  // namespace
}  // namespace kelvo::adapters::gemini_screen_test
