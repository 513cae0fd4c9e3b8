// What OpenCode's reader tells of its input box on screens the real program
// printed (testing/fake-agents/fixtures/screens/opencode*/): the core types
// a message only into an empty box, and takes a message still standing in
// it after an Enter as not sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/adapters/registry.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/pty/screen.h"

// A namespace of its own: the test sources are compiled in batches, and
// the other reader tests have helpers of these names.
namespace kelvo::adapters::opencode_box_test {

namespace fs = std::filesystem;

// The screen once the case's segments up to `step` (its name without
// ".ansi") were printed.
pty::ScreenShot screen_after(const std::string& folder, const std::string& step) {
  return captured::screen_at(folder, step);
}

struct BoxCase {
  const char* folder;  // program folder and case
  const char* step;
  ScreenState state;
  BoxState box;
  const char* text;
};

void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.folder << "/" << c.step; }

class OpenCodeBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(OpenCodeBoxTest, TheBoxReadsAsDrawn) {
  static const Registry all = registry({});
  const BoxCase& c = GetParam();
  const pty::ScreenShot shot = screen_after(c.folder, c.step);
  const ScreenReading got = find_adapter(all, "opencode")->read_screen(shot);
  EXPECT_EQ(got.state, c.state) << shot.text();
  EXPECT_EQ(got.box, c.box) << shot.text();
  EXPECT_EQ(got.box_text, c.text) << shot.text();
}

INSTANTIATE_TEST_SUITE_P(
    Captured, OpenCodeBoxTest,
    ::testing::Values(
        // Its first screen shows a placeholder; after a turn, what was
        // typed into the box, and an Enter that made a new line leaves an
        // empty last line.
        BoxCase{"opencode/box-lines", "01-idle", ScreenState::prompt, BoxState::empty, ""},
        BoxCase{"opencode/box-lines", "02-answered", ScreenState::prompt, BoxState::empty, ""},
        BoxCase{"opencode/box-lines", "03-two-lines", ScreenState::prompt, BoxState::holds, "line one\nline two"},
        BoxCase{"opencode/box-lines", "04-empty-last-line", ScreenState::prompt, BoxState::holds, "line one\n"},
        // The session's view after a stopped turn: nothing put back.
        BoxCase{"opencode/stopped-then-message", "03-interrupted", ScreenState::prompt, BoxState::empty, ""},
        BoxCase{"opencode@1.18.33/stopped-then-message", "03-interrupted", ScreenState::prompt, BoxState::empty, ""},
        // The message just sent is drawn at the top, a queued one right
        // above the box: neither is the box's text.
        BoxCase{"opencode@1.18.33/esc-once", "02-sent", ScreenState::prompt, BoxState::empty, ""},
        BoxCase{"opencode/queued", "03-queued", ScreenState::working, BoxState::empty, ""},
        // A turn that ended answered.
        BoxCase{"opencode@1.18.31/esc-once", "05-answered", ScreenState::prompt, BoxState::empty, ""}),
    [](const ::testing::TestParamInfo<BoxCase>& info) {
      std::string name = std::string(info.param.folder) + "_" + info.param.step;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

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

}  // namespace kelvo::adapters::opencode_box_test
