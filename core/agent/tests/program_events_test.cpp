// What the adapter's translation makes of the screens a real program drew:
// every read of a captured case through the program's reader, then as the
// turn and the typing are handed it (`ProgramEvents::seen`).
#include <gtest/gtest.h>

#include <string>

#include "core/adapters/registry.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/agent/program_events.h"

namespace kelvo::agent {
namespace {

using adapters::ScreenReading;
using adapters::ScreenState;

// Once the folder is trusted Gemini starts again. The process that asked
// may draw its prompt once more on its way out (0.56.0, `03-quit`); keys
// typed into it go with it. Played with their captured timing, no prompt is
// handed on from the answer until the new process drew its banner
// (`first_prompt`), and that one is.
TEST(ProgramEventsTest, NoPromptOfAProcessOnItsWayOut) {
  static const adapters::Registry all = adapters::registry({});
  const adapters::AgentAdapter& gemini = *adapters::find_adapter(all, "gemini");
  const struct {
    const char* folder;
    const char* first_prompt;  // the segment the new process's banner is drawn in
  } cases[] = {
      {"gemini@0.56.0/untrusted-typed", "05-"},
      {"gemini@0.56.0/untrusted-early", "06-"},
      {"gemini@0.72.0/untrusted-typed", "05-"},
      {"gemini@0.72.0/untrusted-early", "06-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ProgramEvents events{ProgramQuirks{}};
    bool answered = false;
    bool banner = false;
    ScreenReading last;
    TurnClock::time_point at{};
    adapters::captured::each_read(c.folder, [&](const std::string& segment, const pty::ScreenShot& shot, long delay) {
      at += std::chrono::milliseconds(delay);
      if (segment.starts_with("02-")) answered = true;
      if (segment.starts_with(c.first_prompt)) banner = true;
      // Each look is handed to the turn and to the typing alike.
      const ScreenReading raw = gemini.read_screen(shot);
      last = events.seen(raw, at);
      EXPECT_EQ(events.seen(raw, at), last) << segment;
      if (answered && !banner) {
        EXPECT_NE(last.state, ScreenState::prompt) << segment << "\n" << shot.text();
      }
    });
    EXPECT_TRUE(banner);
    EXPECT_EQ(last.state, ScreenState::prompt);
  }
}

// Where Gemini does not start over (run so, it goes on in the same process
// under the same note), the prompt it drew after its note is its own: held
// as still loading for `kQuitShown`, with a look asked for then, and read
// from once it stood that long.
TEST(ProgramEventsTest, APromptThatStandsAfterTheNoteIsReadFrom) {
  static const adapters::Registry all = adapters::registry({});
  const adapters::AgentAdapter& gemini = *adapters::find_adapter(all, "gemini");
  const char* folder = "gemini@0.56.0/untrusted-typed";
  const ScreenReading note = gemini.read_screen(adapters::captured::screen_at(folder, "02-"));
  const ScreenReading prompt = gemini.read_screen(adapters::captured::screen_after_reads(folder, "03-", 5));
  ASSERT_EQ(prompt.state, ScreenState::prompt);
  ProgramEvents events{ProgramQuirks{}};
  const TurnClock::time_point at{};
  events.seen(note, at);
  EXPECT_EQ(events.look_again(), std::nullopt);
  const auto drawn = at + std::chrono::milliseconds(400);
  EXPECT_EQ(events.seen(prompt, drawn).state, ScreenState::loading);
  EXPECT_EQ(events.look_again(), drawn + kQuitShown);
  EXPECT_EQ(events.seen(prompt, drawn + kQuitShown - std::chrono::milliseconds(1)).state, ScreenState::loading);
  EXPECT_EQ(events.seen(prompt, drawn + kQuitShown), prompt);
  EXPECT_EQ(events.look_again(), std::nullopt);
  EXPECT_EQ(events.seen(prompt, drawn + 2 * kQuitShown), prompt);
}

}  // namespace
}  // namespace kelvo::agent
