// What the readers say a program's input box holds, on screens the real
// programs printed (testing/fake-agents/fixtures/screens/): the core types
// a message only into an empty box, clears a box that holds text (Claude
// puts a stopped message back in it) before it types, and takes a message
// still standing in it after an Enter as not sent. A hint or placeholder
// is no text.
#include <gtest/gtest.h>

#include <string>

#include "core/adapters/registry.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/pty/screen.h"

namespace kelvo::adapters::input_box_test {
namespace {

struct BoxCase {
  const char* agent;
  const char* folder;   // program folder and case, under screens/
  const char* segment;  // the segment the screen is read after ("03", "03-stopped")
  ScreenState state;
  BoxState box;
  const char* text;
};

void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.folder << "/" << c.segment; }

class InputBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(InputBoxTest, TheBoxReadsAsDrawn) {
  static const Registry all = registry({});
  const BoxCase& c = GetParam();
  const pty::ScreenShot shot = captured::screen_at(c.folder, c.segment);
  const ScreenReading got = find_adapter(all, c.agent)->read_screen(shot);
  EXPECT_EQ(got.state, c.state) << shot.text();
  EXPECT_EQ(got.box, c.box) << shot.text();
  EXPECT_EQ(got.box_text, c.text) << shot.text();
}

using S = ScreenState;
using B = BoxState;

INSTANTIATE_TEST_SUITE_P(
    Captured, InputBoxTest,
    ::testing::Values(
        // Claude: a turn stopped before any answer puts the message back in
        // the box; one Ctrl-C empties it.
        BoxCase{"claude-code", "claude/stopped-then-message", "03", S::prompt, B::holds, "[hang] Say hi"},
        BoxCase{"claude-code", "claude/stopped-then-message", "04", S::prompt, B::empty, ""},
        BoxCase{"claude-code", "claude@2.1.332/stopped-then-message", "03", S::prompt, B::holds, "[hang] Say hi"},
        BoxCase{"claude-code", "claude@2.1.332/stopped-then-message", "04", S::prompt, B::empty, ""},
        BoxCase{"claude-code", "claude@2.1.312/stopped-then-message", "03", S::prompt, B::holds, "[hang] Say hi"},
        BoxCase{"claude-code", "claude@2.1.312/stopped-then-message", "04", S::prompt, B::empty, ""},
        // Claude: the hints an empty box shows after a failure and under a
        // queue.
        BoxCase{"claude-code", "claude/failed-529", "03", S::error, B::empty, ""},
        BoxCase{"claude-code", "claude/not-logged-in", "02", S::error, B::empty, ""},
        BoxCase{"claude-code", "claude/queued", "04", S::working, B::empty, ""},
        // Claude: a message typed while it works, and while its dialog asks.
        BoxCase{"claude-code", "claude/queued", "03", S::working, B::holds, "Say hi"},
        BoxCase{"claude-code", "claude/permission-typed", "03", S::question, B::holds, "yes please, and say hi"},
        BoxCase{"claude-code", "claude/working", "01", S::prompt, B::empty, ""},
        // OpenCode: its first screen shows a placeholder; after a turn, what
        // was typed into the box, and an Enter that made a new line leaves
        // an empty last line.
        BoxCase{"opencode", "opencode/box-lines", "01-idle", S::prompt, B::empty, ""},
        // (1.18.25 writes the placeholder's ellipsis as three dots.)
        BoxCase{"opencode", "opencode@1.18.25/own-conversation", "01-idle", S::prompt, B::empty, ""},
        BoxCase{"opencode", "opencode@1.18.25/prompt-then-message", "02-sent", S::prompt, B::empty, ""},
        BoxCase{"opencode", "opencode/box-lines", "02-answered", S::prompt, B::empty, ""},
        BoxCase{"opencode", "opencode/box-lines", "03-two-lines", S::prompt, B::holds, "line one\nline two"},
        BoxCase{"opencode", "opencode/box-lines", "04-empty-last-line", S::prompt, B::holds, "line one\n"},
        // OpenCode: the session's view after a stopped turn: nothing put
        // back.
        BoxCase{"opencode", "opencode/stopped-then-message", "03-interrupted", S::prompt, B::empty, ""},
        BoxCase{"opencode", "opencode@1.18.33/stopped-then-message", "03-interrupted", S::prompt, B::empty, ""},
        // OpenCode: the message just sent is drawn at the top, a queued one
        // right above the box: neither is the box's text.
        BoxCase{"opencode", "opencode@1.18.33/esc-once", "02-sent", S::prompt, B::empty, ""},
        BoxCase{"opencode", "opencode/queued", "03-queued", S::working, B::empty, ""},
        // OpenCode: a turn that ended answered.
        BoxCase{"opencode", "opencode@1.18.31/esc-once", "05-answered", S::prompt, B::empty, ""}),
    [](const ::testing::TestParamInfo<BoxCase>& info) {
      std::string name = std::string(info.param.folder) + "_" + info.param.segment;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace kelvo::adapters::input_box_test
