// What OpenCode's reader tells on screens the real program printed
// (testing/fake-agents/fixtures/screens/opencode*/) beyond the cases every
// reader shares: its footer's column, and its ask for a second Esc.
#include <gtest/gtest.h>

#include <string>

#include "core/adapters/registry.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/pty/screen.h"

// A namespace of its own: the test sources are compiled in batches, and
// the other reader tests have helpers of these names.
namespace kelvo::adapters::opencode_screen_test {

// The screen once the case's segments up to `step` (its name without
// ".ansi") were printed.
pty::ScreenShot screen_after(const std::string& folder, const std::string& step) {
  return captured::screen_at(folder, step);
}

// A turn's footer is the one drawn three columns right of the boxes' bars:
// an answer whose last row, right above the turn's error box, quotes a
// footer at another column still ends in that error box, which is read as
// the failure (taken for a footer, the quote would make the error box the
// user's own message, and the failure would go untold).
TEST(OpenCodeFooterTest, AFooterQuotedAtAnotherColumnEndsNoTurn) {
  static const Registry all = registry({});
  const AgentAdapter& opencode = *find_adapter(all, "opencode");
  const pty::ScreenShot failed = screen_after("opencode/stream-broken", "04-failed");
  ASSERT_EQ(opencode.read_screen(failed).state, ScreenState::error) << failed.text();
  // The answer's last row: the first with text above the error box.
  int error_row = -1;
  for (int i = static_cast<int>(failed.rows.size()) - 1; i >= 0 && error_row < 0; --i) {
    if (failed.rows[static_cast<std::size_t>(i)].find("\"message\":\"Overloaded.\"}") != std::string::npos) error_row = i;
  }
  ASSERT_GT(error_row, 2) << failed.text();
  int answer_row = error_row - 2;
  while (answer_row > 0 && failed.rows[static_cast<std::size_t>(answer_row)].find_first_not_of(' ') == std::string::npos) {
    --answer_row;
  }
  for (const std::size_t column : {0, 2, 4, 7, 9}) {
    pty::ScreenShot quoted = failed;
    quoted.rows[static_cast<std::size_t>(answer_row)] =
        std::string(column, ' ') + "\xe2\x96\xa3  Build \xc2\xb7 Claude Sonnet 4.5 (latest) \xc2\xb7 2.1s";
    const ScreenReading got = opencode.read_screen(quoted);
    EXPECT_EQ(got.state, ScreenState::error) << "column " << column << "\n" << quoted.text();
    EXPECT_EQ(got.what, "Overloaded.") << "column " << column;
  }
}

// OpenCode's ask for the second Esc is what the interrupt waits for before
// it presses again: the working reading names it, and only it.
TEST(OpenCodeEscAgainTest, TheAskForASecondEscIsRead) {
  static const Registry all = registry({});
  const AgentAdapter& opencode = *find_adapter(all, "opencode");
  for (const char* folder : {"opencode/esc-once", "opencode@1.18.31/esc-once"}) {
    const ScreenReading streaming = opencode.read_screen(screen_after(folder, "02-streaming"));
    EXPECT_EQ(streaming.state, ScreenState::working) << folder;
    EXPECT_EQ(streaming.what, "") << folder;
    const ScreenReading asked = opencode.read_screen(screen_after(folder, "03-esc-once"));
    EXPECT_EQ(asked.state, ScreenState::working) << folder;
    EXPECT_EQ(asked.what, "esc again to interrupt") << folder;
  }
}

// What marks the last turn drawn ended tells a message OpenCode took but
// has not begun (it draws nothing of its turn for seconds when loaded: the
// marks stay) from a turn already over (its own end is drawn: they change).
// (Two turns stopped before any answer end alike; the turn knows those by
// the stop it was given.)
TEST(OpenCodeLastTurnTest, ATakenMessageLeavesTheLastTurnAsItWas) {
  static const Registry all = registry({});
  const AgentAdapter& opencode = *find_adapter(all, "opencode");
  struct Row {
    const char* folder;
    const char* before;
    const char* after;
    bool same;
  };
  const Row table[] = {
      {"opencode/taken-then-slow", "01-stopped", "03-taken", true},
      {"opencode@1.18.33/taken-then-slow", "01-stopped", "03-taken", true},
      {"opencode@1.18.33/taken-then-slow", "03-taken", "05-answered", false},
      {"opencode@1.18.31/taken-then-slow", "01-stopped", "03-taken", true},
      {"opencode@1.18.31/taken-then-slow", "03-taken", "05-answered", false},
      {"opencode/answer", "01-idle", "03-answered", false},
      {"opencode/answer", "03-answered", "05-answered-again", false},
      {"opencode/failed-then-message", "01-idle", "04-answered", false},
      {"opencode/stopped-then-message", "03-interrupted", "05-answered", false},
      {"opencode@1.18.33/stopped-then-message", "03-interrupted", "05-answered", false},
      {"opencode@1.18.31/stopped-then-message", "03-interrupted", "05-answered", false},
  };
  for (const Row& row : table) {
    const ScreenReading before = opencode.read_screen(screen_after(row.folder, row.before));
    const ScreenReading after = opencode.read_screen(screen_after(row.folder, row.after));
    ASSERT_EQ(before.state, ScreenState::prompt) << row.folder << " " << row.before;
    ASSERT_EQ(after.state, ScreenState::prompt) << row.folder << " " << row.after;
    ASSERT_TRUE(before.last_turn && after.last_turn) << row.folder;
    EXPECT_EQ(*before.last_turn == *after.last_turn, row.same)
        << row.folder << " " << row.before << ": " << *before.last_turn << "\n" << row.after << ": " << *after.last_turn;
  }
}

}  // namespace kelvo::adapters::opencode_screen_test
