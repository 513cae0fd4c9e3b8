// Each adapter reads the screens its real program printed: the captured
// segments under testing/fake-agents/fixtures/screens/<program>/<case>/ are
// rendered one after the other, as the program printed them, and after
// each the rendering is held to the screen the capture saw and the
// adapter's reading to what a user sees there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/unicode.h"
#include "core/adapters/registry.h"
#include "core/pty/screen.h"

namespace kelvo::adapters {
namespace {

namespace fs = std::filesystem;

const fs::path kScreens = fs::path(KELVO_TEST_FIXTURES) / "fake-agents" / "fixtures" / "screens";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A case's segments in the order the program printed them.
std::vector<fs::path> segments(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".ansi") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Rows without trailing white space (a no-break space included, as the
// capture trims them), trailing blank rows left out.
std::string normalized(const std::string& screen) {
  std::istringstream in(screen);
  std::vector<std::string> rows;
  for (std::string row; std::getline(in, row);) rows.emplace_back(trim_white_space_end(row));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += '\n';
    text += rows[i];
  }
  return text;
}

const AgentAdapter& adapter(const std::string& id) {
  static const Registry all = registry({});
  const AgentAdapter* found = find_adapter(all, id);
  if (!found) throw std::runtime_error("no adapter " + id);
  return *found;
}

using S = ScreenState;
using Q = QuestionKind;

struct Expected {
  const char* step;  // the segment's name without ".ansi"
  ScreenState state;
  QuestionKind question = QuestionKind::other;
  const char* what = "";  // for a question, its identity; for an error, the start of its words
};

struct Case {
  const char* program;
  const char* name;
  std::vector<Expected> steps;  // every segment of the case, in order
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.program << "/" << c.name; }

// The adapter of the program a case was captured from.
std::string adapter_id(const std::string& program) { return program == "claude" ? "claude-code" : program; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Codex: its loading screen loses keys and reads as nothing yet.
      {"codex", "start", {{"01-loading", S::unknown}, {"02-idle", S::prompt}}},
      {"codex",
       "working",
       {{"01-loading", S::unknown},
        {"02-idle", S::prompt},
        {"03-working", S::working},
        {"04-working-3s", S::working},
        {"05-interrupted", S::prompt}}},
      {"codex",
       "failed-401",
       {{"01-loading", S::unknown},
        {"02-idle", S::prompt},
        {"03-failed", S::error, Q::other, "unexpected status 401 Unauthorized: Incorrect API key provided."}}},
      {"codex",
       "sign-in",
       {{"01-sign-in", S::question, Q::sign_in, "Sign in with ChatGPT"},
        {"02-browser", S::question, Q::sign_in, "Finish signing in via your browser"},
        {"03-sign-in", S::question, Q::sign_in, "Sign in with ChatGPT"},
        {"04-device-code-chosen", S::question, Q::sign_in, "Sign in with ChatGPT"},
        {"05-device-code-failed", S::question, Q::sign_in, "Sign in with ChatGPT"},
        {"06-another-way-chosen", S::question, Q::sign_in, "Sign in with ChatGPT"},
        {"07-another-way", S::question, Q::sign_in, "Sign in another way"},
        {"08-api-key", S::question, Q::sign_in, "Paste or type your API key"},
        {"09-api-key-typed", S::question, Q::sign_in, "Paste or type your API key"},
        {"10-idle", S::prompt}}},
      {"codex",
       "ctrl-c-task-dialog",
       {{"01-loading", S::unknown},
        {"02-idle", S::prompt},
        {"03-working", S::working},
        {"04-task-dialog", S::question, Q::other, "Task is still running"},
        {"05-cancelled", S::prompt}}},
      // Resumed after a failed turn: the earlier banner is above the prompt
      // (the watch takes it as the prompt, see screen_watch).
      {"codex",
       "resumed",
       {{"01-loading", S::unknown},
        {"02-idle", S::error, Q::other, "unexpected status 401 Unauthorized"}}},
      {"codex",
       "exit-bad-config",
       {{"01-exit", S::error, Q::other, "Error loading configuration: Model provider `missing` not found"}}},

      {"claude", "start", {{"01-idle", S::prompt}}},
      {"claude",
       "working",
       {{"01-idle", S::prompt}, {"02-working", S::working}, {"03-working-3s", S::working}, {"04-interrupted", S::prompt}}},
      {"claude",
       "failed-401",
       {{"01-idle", S::prompt},
        {"02-working", S::working},
        {"03-failed", S::error, Q::other, "Please run /login \xc2\xb7 API Error: 401 Incorrect API key provided."}}},
      {"claude",
       "offline",
       {{"01-idle", S::prompt},
        {"02-working", S::working},
        {"03-retrying", S::working},
        {"04-failed", S::error, Q::other, "API Error: Can't reach the API server"}}},
      {"claude",
       "trust",
       {{"01-trust", S::question, Q::trust, "Is this a project you created or one you trust?"},
        {"02-trust-yes-chosen", S::question, Q::trust, "Is this a project you created or one you trust?"},
        {"03-idle", S::prompt}}},
      {"claude",
       "api-key",
       {{"01-api-key", S::question, Q::sign_in, "Do you want to use this API key?"},
        {"02-yes-chosen", S::question, Q::sign_in, "Do you want to use this API key?"},
        {"03-idle", S::prompt}}},
      {"claude",
       "not-logged-in",
       {{"01-idle", S::prompt},
        {"02-turn", S::error, Q::other, "Not logged in \xc2\xb7 Please run /login"},
        {"03-login", S::question, Q::sign_in, "Select login method:"},
        {"04-console-chosen", S::question, Q::sign_in, "Select login method:"},
        {"05-console", S::question, Q::sign_in, "How do you want to sign in?"},
        {"06-escaped", S::error, Q::other, "Not logged in"}}},
      {"claude",
       "exit-offline",
       {{"01-exit", S::error, Q::other,
         "Unable to connect to Anthropic services: Failed to connect to api.anthropic.com: ENOTFOUND"}}},

      {"gemini", "start", {{"01-prompt", S::prompt}, {"02-idle", S::prompt}}},
      {"gemini",
       "trust",
       {{"01-trust", S::question, Q::trust, "Do you trust the files in this folder?"},
        {"02-restarting", S::unknown},
        {"03-idle", S::prompt}}},
      {"gemini",
       "trust-then-working",
       {{"01-trust", S::question, Q::trust, "Do you trust the files in this folder?"},
        {"02-idle", S::prompt},
        {"03-working", S::working},
        {"04-working-10s", S::working}}},
      {"gemini",
       "failed-401",
       {{"01-idle", S::prompt},
        {"02-working", S::working},
        {"03-failed", S::error, Q::other, "[API Error: {\"error\":{\"message\":\"Incorrect API key provided."}}},
      {"gemini",
       "offline",
       {{"01-idle", S::prompt},
        {"02-working", S::working},
        {"03-working-10s", S::working},
        {"04-failed", S::error, Q::other, "[API Error: exception TypeError: fetch failed sending request]"}}},
      {"gemini", "resumed", {{"01-idle", S::prompt}}},
      {"gemini",
       "api-key",
       {{"01-auth", S::question, Q::sign_in, "How would you like to authenticate"},
        {"02-api-key-chosen", S::question, Q::sign_in, "How would you like to authenticate"},
        {"03-api-key", S::question, Q::sign_in, "Enter Gemini API Key"},
        {"04-api-key-typed", S::question, Q::sign_in, "Enter Gemini API Key"},
        {"05-idle", S::prompt}}},

      {"opencode", "start", {{"01-idle", S::prompt}}},
      {"opencode",
       "working",
       {{"01-idle", S::prompt},
        {"02-working", S::working},
        {"03-working-3s", S::working},
        {"04-esc-once", S::working},
        {"05-interrupted", S::prompt}}},
      {"opencode",
       "failed-401",
       {{"01-idle", S::prompt}, {"02-working", S::working}, {"03-failed", S::error, Q::other, "Incorrect API key provided."}}},
      {"opencode",
       "offline",
       {{"01-idle", S::prompt},
        {"02-working", S::working},
        {"03-retrying", S::working},
        {"04-failed", S::error, Q::other, "getaddrinfo ENOTFOUND opencode.ai"}}},
      // Resumed after a failed turn: its error box is still above.
      {"opencode", "resumed", {{"01-idle", S::error, Q::other, "Incorrect API key provided."}}},
      {"opencode", "exit-bad-config", {{"01-exit", S::error, Q::other, "Config file at "}}},
  };
  return all;
}

class ScreenReadingTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScreenReadingTest, EachStepReadsAsTheUserSeesIt) {
  const Case& c = GetParam();
  const fs::path folder = kScreens / c.program / c.name;
  const std::vector<fs::path> printed = segments(folder);
  ASSERT_EQ(printed.size(), c.steps.size()) << "every segment of " << folder << " has its reading";
  pty::Screen screen(120, 36);
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const Expected& want = c.steps[i];
    ASSERT_EQ(printed[i].stem().string(), want.step);
    SCOPED_TRACE(folder.string() + "/" + want.step);
    screen.feed(slurp(printed[i]));
    const pty::ScreenShot shot = screen.shot();
    fs::path captured = printed[i];
    captured.replace_extension(".screen");
    EXPECT_EQ(normalized(shot.text()), normalized(slurp(captured))) << "the rendering differs from what the capture saw";
    const ScreenReading got = adapter(adapter_id(c.program)).read_screen(shot);
    EXPECT_EQ(got.state, want.state) << shot.text();
    if (want.state == S::question) {
      EXPECT_EQ(got.question, want.question);
      EXPECT_EQ(got.what, want.what);
    }
    if (want.state == S::error) {
      EXPECT_TRUE(got.what.starts_with(want.what)) << got.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captured, ScreenReadingTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = std::string(info.param.program) + "_" + info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A program that quit leaves its complaint as the last line that reads as
// one; an ordinary last screen has none.
TEST(ExitScreenTest, TheLastLineThatReadsAsAnErrorIsTheReason) {
  pty::Screen screen(120, 36);
  screen.feed("Loading\r\nTypeError: cannot read x\r\n    at main (file.js:1:1)\r\nbye\r\n");
  EXPECT_EQ(exit_error_from_rows(screen.shot()).what, "TypeError: cannot read x");
  pty::Screen calm(120, 36);
  calm.feed("Goodbye\r\nSee you\r\n");
  EXPECT_EQ(exit_error_from_rows(calm.shot()).state, ScreenState::unknown);
}

}  // namespace
}  // namespace kelvo::adapters

namespace kelvo::adapters {
namespace {

// An agent whose screen is not kept is judged as if its adapter read
// nothing on it: that must be so for every screen a program can show.
TEST(ReadsScreenTest, OnlyAnAdapterThatReadsNothingOnAnyScreenKeepsNone) {
  static const Registry all = registry({});
  std::vector<std::string> screenless;
  for (const auto& a : all) {
    if (!a->reads_screen()) screenless.push_back(a->id());
  }
  EXPECT_EQ(screenless, std::vector<std::string>{"shell"});
  for (const std::string& id : screenless) {
    for (const Case& c : cases()) {
      pty::Screen screen(120, 36);
      for (const fs::path& printed : segments(kScreens / c.program / c.name)) {
        screen.feed(slurp(printed));
        EXPECT_EQ(adapter(id).read_screen(screen.shot()).state, S::unknown) << id << " on " << printed;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::adapters
