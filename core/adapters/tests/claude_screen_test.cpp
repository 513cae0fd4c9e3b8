// How Claude Code's reader takes the rows of its input box and of its last
// turn, on screens it printed (testing/fake-agents/fixtures/screens/claude*/):
// every row of the box is the user's text, and nothing the user or the
// model wrote reads as the program's frame. (What the box holds on each
// captured screen: input_box_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "core/adapters/registry.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/pty/screen.h"

namespace kelvo::adapters::claude_box_test {
namespace {

namespace fs = std::filesystem;

const fs::path kScreens = captured::screens();
using captured::screen_at;

const AgentAdapter& claude() {
  static const Registry all = registry({});
  return *find_adapter(all, "claude-code");
}

using S = ScreenState;
using B = BoxState;

// A message of several rows in the box, the hint's words among them: all
// of it is the user's, each row from the column the box's text starts at.
TEST(ClaudeBoxTest, EveryRowOfTheBoxIsItsText) {
  pty::ScreenShot shot = screen_at(kScreens / "claude/stopped-then-message", "03");
  const auto row = std::find(shot.rows.begin(), shot.rows.end(), "\xe2\x9d\xaf\xc2\xa0[hang] Say hi");
  ASSERT_NE(row, shot.rows.end()) << shot.text();
  shot.rows.insert(row + 1, {"  Resend your message to try again", "    indented"});
  const ScreenReading got = claude().read_screen(shot);
  EXPECT_EQ(got.state, S::prompt) << shot.text();
  EXPECT_EQ(got.box, B::holds);
  EXPECT_EQ(got.box_text, "[hang] Say hi\nResend your message to try again\n  indented");
}

// Below the box only its footer's own row, drawn from col 2, tells that
// Claude works by its "esc to interrupt": the same words on a row below
// the box drawn from another column are not its footer, and the screen
// still reads as the prompt it is.
TEST(ClaudeBoxTest, TheFootersWordsAtAnotherColumnAreNoWork) {
  const pty::ScreenShot shot = screen_at(kScreens / "claude/answer", "02");
  ASSERT_EQ(claude().read_screen(shot).state, S::prompt) << shot.text();
  const auto footer = std::find_if(shot.rows.begin(), shot.rows.end(),
                                   [](const std::string& row) { return row.find("/effort") != std::string::npos; });
  ASSERT_NE(footer, shot.rows.end()) << shot.text();
  for (const std::string lead : {"", " ", "    "}) {
    pty::ScreenShot changed = shot;
    changed.rows.at(static_cast<std::size_t>(footer - shot.rows.begin()) + 1) = lead + "esc to interrupt";
    EXPECT_EQ(claude().read_screen(changed).state, S::prompt) << changed.text();
  }
}

// Lines typed into the box (a backslash and Enter make each new line),
// not sent: the box grows past any fixed height, then past the top of the
// screen, its upper rule and first lines scrolled off. Every height reads
// as the prompt, the box holding the lines it shows.
TEST(ClaudeBoxTest, ABoxOfAnyHeightHoldsItsLines) {
  struct Height {
    const char* segment;
    int first, last;  // the lines the box shows
  };
  for (const Height h : {Height{"02", 1, 12}, Height{"03", 1, 28}, Height{"04", 2, 33}, Height{"05", 9, 40}}) {
    SCOPED_TRACE(h.segment);
    const pty::ScreenShot shot = screen_at(kScreens / "claude/box-tall", h.segment);
    std::string lines;
    for (int i = h.first; i <= h.last; ++i) lines += (i > h.first ? "\n" : "") + ("line " + std::to_string(i));
    const ScreenReading got = claude().read_screen(shot);
    EXPECT_EQ(got.state, S::prompt) << shot.text();
    EXPECT_EQ(got.box, B::holds);
    EXPECT_EQ(got.box_text, lines);
  }
}

// A failed turn's banner wraps onto as many rows as the width needs: at
// 120, 80 and 60 columns it reads as the same words.
TEST(ClaudeBoxTest, TheBannerReadsTheSameAtEveryWidth) {
  const std::string words =
      "API Error: Repeated 529 Overloaded errors. The API is at capacity \u2014 this is usually temporary. Try again "
      "in a moment. If it persists, check your inference gateway (127.0.0.1:40500).";
  for (const auto& [folder, segment] : {std::pair{"claude/narrow-60", "11"}, std::pair{"claude/narrow-80", "11"},
                                        std::pair{"claude/failed-529", "03"}}) {
    SCOPED_TRACE(folder);
    const pty::ScreenShot shot = screen_at(kScreens / folder, segment);
    const ScreenReading got = claude().read_screen(shot);
    EXPECT_EQ(got.state, S::error) << shot.text();
    EXPECT_EQ(got.what, words);
  }
}

// The prompt under a turn the user stopped says so, however it was
// stopped (Esc at work, Esc or "No" at a dialog, at any width); a turn
// that ran to its end says nothing of it, even under a stopped one.
// (2.1.312 draws its closing line under the mark, where it cannot be told
// from an answer's row.)
TEST(ClaudeBoxTest, APromptUnderAStoppedTurnSaysSo) {
  struct Row {
    const char* folder;
    const char* segment;
    bool stopped;
  };
  const Row table[] = {
      {"permission-no-then-message", "05", true}, {"permission-no-after-work", "06", true},
      {"permission-esc-then-message", "04", true}, {"interrupt-stream", "03", true},
      {"permission-no-then-message", "08", false}, {"permission-no-then-message", "01", false},
      {"queued-then-esc", "06", false},
  };
  for (const char* version : {"claude", "claude@2.1.332"}) {
    for (const Row& row : table) {
      const fs::path folder = fs::path(version) / row.folder;
      SCOPED_TRACE(folder.string() + "/" + row.segment);
      const pty::ScreenShot shot = screen_at(folder, row.segment);
      const ScreenReading got = claude().read_screen(shot);
      EXPECT_EQ(got.state, S::prompt) << shot.text();
      EXPECT_EQ(got.turn_stopped, row.stopped) << shot.text();
    }
  }
  // At 60 columns.
  const pty::ScreenShot narrow = screen_at("claude/narrow-60", "09");
  EXPECT_TRUE(claude().read_screen(narrow).turn_stopped) << narrow.text();
}

// A dialog with another option chosen ("No" with the arrows) is the dialog
// still standing: its words are the same, the mark of the choice aside. A
// second dialog under the same title, for another command, is another.
TEST(ClaudeBoxTest, ADialogWithAnotherOptionChosenIsTheSameDialog) {
  struct Pair {
    const char* folder;
    const char* first;
    const char* second;
    bool same;
  };
  const Pair table[] = {
      {"permission-no-then-message", "03", "04", true},
      {"permission-no-after-work", "04", "05", true},
      {"two-dialogs", "03", "05", false},
  };
  for (const char* version : {"claude", "claude@2.1.332", "claude@2.1.312"}) {
    for (const Pair& p : table) {
      const fs::path folder = fs::path(version) / p.folder;
      SCOPED_TRACE(folder.string() + "/" + p.first + " " + p.second);
      const ScreenReading first = claude().read_screen(screen_at(folder, p.first));
      const ScreenReading second = claude().read_screen(screen_at(folder, p.second));
      ASSERT_EQ(first.state, S::question);
      ASSERT_EQ(second.state, S::question);
      EXPECT_EQ(first.what, second.what);
      EXPECT_EQ(first.dialog == second.dialog, p.same) << first.dialog << "\n" << second.dialog;
      // "Yes" is chosen as it asks; "No", with the arrows, declines it.
      EXPECT_FALSE(first.declining);
      EXPECT_EQ(second.declining, p.same);
    }
  }
  const ScreenReading narrow = claude().read_screen(screen_at("claude/narrow-60", "07"));
  EXPECT_EQ(narrow.dialog, claude().read_screen(screen_at("claude/narrow-60", "08")).dialog);
}

// Each arrow redraws the options and the key hints under them piece by
// piece: the frame after the first read of those redraws (2.1.312 erases
// its hints' row and writes it again in a later read) is still the dialog.
TEST(ClaudeBoxTest, ADialogCaughtMidRedrawIsTheSameDialog) {
  const fs::path folder = "claude@2.1.312/permission-no-then-message";
  const pty::ScreenShot asked = captured::screen_after_reads(folder, "04", 0);
  const pty::ScreenShot mid = captured::screen_after_reads(folder, "04", 1);
  const ScreenReading before = claude().read_screen(asked);
  const ScreenReading now = claude().read_screen(mid);
  ASSERT_EQ(now.state, S::question) << mid.text();
  EXPECT_EQ(now.what, before.what);
  EXPECT_EQ(now.dialog, before.dialog) << asked.text() << "\n" << mid.text();
}

}  // namespace
}  // namespace kelvo::adapters::claude_box_test

namespace kelvo::adapters::claude_answer_test {
namespace {

namespace fs = std::filesystem;

const fs::path kScreens = captured::screens();
using captured::probe_lines;
using captured::segments;
using captured::slurp;

bool blank(std::string_view row) { return row.find_first_not_of(' ') == std::string_view::npos; }

// The user's message and the answer of Claude's last turn, right above
// its box: every probe (other states' words, every program's frame rows)
// written into them, where Claude draws a message's and an answer's text
// (after its "❯ " or "● ", or from col 2 or 4), changes no reading. The
// turn's last block (its working line, its banner, its closing line) is
// the program's own and is left as it is.
TEST(ClaudeAnswerTest, WordsInTheLastTurnChangeNoReading) {
  static const Registry all = registry({});
  const AgentAdapter& claude = *find_adapter(all, "claude-code");
  const std::vector<std::string> probes = probe_lines();
  ASSERT_FALSE(probes.empty());
  int screens = 0;
  for (const auto& program : fs::directory_iterator(kScreens)) {
    if (!program.is_directory() || !program.path().filename().string().starts_with("claude")) continue;
    for (const auto& folder : fs::directory_iterator(program.path())) {
      if (!fs::exists(folder.path() / "expected")) continue;
      pty::Screen screen(120, 36);
      for (const fs::path& p : segments(folder.path())) {
        screen.feed(slurp(p));
        const pty::ScreenShot shot = screen.shot();
        const RowRange turn = claude.screen_frame(shot)[Region::last_turn];
        if (turn.empty() || !shot.rows.at(static_cast<std::size_t>(turn.first)).starts_with("\xe2\x9d\xaf ")) continue;
        // The turn's last block, which is the program's own.
        int end = turn.last;
        while (end > turn.first && blank(shot.rows.at(static_cast<std::size_t>(end)))) --end;
        while (end > turn.first && !blank(shot.rows.at(static_cast<std::size_t>(end - 1)))) --end;
        if (end <= turn.first) continue;
        ++screens;
        const ScreenReading want = claude.read_screen(shot);
        for (int r = turn.first; r < end; ++r) {
          const std::string& row = shot.rows.at(static_cast<std::size_t>(r));
          std::vector<std::string> leads = {"  ", "    "};
          if (row.starts_with("\xe2\x9d\xaf ")) leads = {"\xe2\x9d\xaf "};
          if (row.starts_with("\xe2\x97\x8f ")) leads.push_back("\xe2\x97\x8f ");
          for (const std::string& lead : leads) {
            for (const std::string& probe : probes) {
              pty::ScreenShot changed = shot;
              changed.rows.at(static_cast<std::size_t>(r)) = lead + probe;
              const ScreenReading got = claude.read_screen(changed);
              EXPECT_EQ(got, want) << p << ": \"" << lead << probe << "\" in row " << r << " of\n" << changed.text();
              if (got != want) return;  // one screen is enough to show it
            }
          }
        }
      }
    }
  }
  EXPECT_GT(screens, 0);
}

}  // namespace
}  // namespace kelvo::adapters::claude_answer_test
