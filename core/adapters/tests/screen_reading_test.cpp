// Each adapter reads the screens its real program printed: the captured
// segments under testing/fake-agents/fixtures/screens/<program>/<case>/ are
// rendered one after the other, as the program printed them, and after
// each the rendering is held to the screen the capture saw and the
// adapter's reading to what a user sees there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "base/unicode.h"
#include "core/adapters/registry.h"
#include "core/adapters/screen_rules.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/pty/screen.h"

namespace kelvo::adapters {
namespace {

namespace fs = std::filesystem;

const fs::path kScreens = captured::screens();
using captured::play;
using captured::segments;
using captured::slurp;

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
  std::string step;  // the segment's name without ".ansi"
  ScreenState state = ScreenState::unknown;
  QuestionKind question = QuestionKind::other;
  std::string what;  // for a question, its identity; for an error, the start of its words
  bool declining = false;  // for a question: the option chosen declines it
};

struct Case {
  std::string program;  // the folder: "codex", or "codex@0.171.0" for an older version
  std::string name;
  std::vector<Expected> steps;  // every segment of the case, in order
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.program << "/" << c.name; }

// The adapter of the program a case was captured from.
std::string adapter_id(const std::string& folder) {
  const std::string program = folder.substr(0, folder.find('@'));
  return program == "claude" ? "claude-code" : program;
}

ScreenState state_named(const std::string& name) {
  static const std::map<std::string, ScreenState> names = {{"unknown", S::unknown},
                                                           {"loading", S::loading},
                                                           {"working", S::working},
                                                           {"prompt", S::prompt},
                                                           {"question", S::question},
                                                           {"error", S::error}};
  const auto it = names.find(name);
  if (it == names.end()) throw std::runtime_error("no screen state " + name);
  return it->second;
}

QuestionKind question_named(const std::string& name) {
  if (name == "trust") return Q::trust;
  if (name == "sign_in") return Q::sign_in;
  if (name == "other") return Q::other;
  throw std::runtime_error("no question kind " + name);
}

// Each case folder's `expected` names its segments in order, one a line:
// `NN-step<TAB>state`, and for a question or an error `<TAB>kind<TAB>what`;
// a question whose chosen option declines it ends `<TAB>declining`.
std::vector<Expected> read_expected(const fs::path& file) {
  std::vector<Expected> out;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    Expected e;
    e.step = fields.at(0);
    e.state = state_named(fields.at(1));
    if (fields.size() > 2) e.question = question_named(fields[2]);
    if (fields.size() > 3) e.what = fields[3];
    if (fields.size() > 4) e.declining = fields[4] == "declining";
    out.push_back(std::move(e));
  }
  return out;
}

// Every captured case: each folder under screens/<program>/ with an `expected` file.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> found;
    for (const auto& program : fs::directory_iterator(kScreens)) {
      if (!program.is_directory()) continue;
      for (const auto& folder : fs::directory_iterator(program.path())) {
        const fs::path expected = folder.path() / "expected";
        if (!fs::exists(expected)) continue;
        found.push_back({program.path().filename().string(), folder.path().filename().string(), read_expected(expected)});
      }
    }
    std::sort(found.begin(), found.end(),
              [](const Case& a, const Case& b) { return std::tie(a.program, a.name) < std::tie(b.program, b.name); });
    return found;
  }();
  return all;
}

// The cases captured from Claude Code, every version.
std::vector<Case> claude_cases() {
  std::vector<Case> out;
  for (const Case& c : cases()) {
    if (adapter_id(c.program) == "claude-code") out.push_back(c);
  }
  return out;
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
    const AgentAdapter& reader = adapter(adapter_id(c.program));
    const pty::ScreenShot shot = play(screen, printed[i], reader.screen_backgrounds());
    fs::path captured = printed[i];
    captured.replace_extension(".screen");
    EXPECT_EQ(normalized(shot.text()), normalized(slurp(captured))) << "the rendering differs from what the capture saw";
    const ScreenReading got = reader.read_screen(shot);
    EXPECT_EQ(got.state, want.state) << shot.text();
    if (want.state == S::question) {
      EXPECT_EQ(got.question, want.question);
      EXPECT_EQ(got.what, want.what);
      EXPECT_EQ(got.declining, want.declining) << "whether the option chosen declines the dialog";
    }
    if (want.state == S::error) {
      EXPECT_TRUE(got.what.starts_with(want.what)) << got.what;
    }
  }
}

// What testing/fake-agents/fixtures/screens/probes holds (its format is
// in that folder's README): words that mean a state on some program's
// screen, and rows of a program's frame ("landmark: " lines), written
// without their leading blanks.
std::vector<std::string> read_probes() { return captured::probe_lines(); }

// A captured screen with `text` written over one of its rows, `indent`
// blanks before it.
pty::ScreenShot written(const pty::ScreenShot& shot, int row, int indent, const std::string& text) {
  pty::ScreenShot changed = shot;
  changed.rows.at(static_cast<std::size_t>(row)) = std::string(static_cast<std::size_t>(indent), ' ') + text;
  return changed;
}

// Where a probe test wrote a probe: the screen as captured, the row and
// column the probe was written over, and the screen so changed.
struct Probed {
  const pty::ScreenShot& shot;
  const ScreenReading& as_captured;  // the reading of `shot`
  int row;
  int indent;
  const pty::ScreenShot& changed;
};

bool same_frame(const ScreenFrame& a, const ScreenFrame& b) {
  const auto same = [](const RowRange& x, const RowRange& y) { return x.first == y.first && x.last == y.last; };
  for (std::size_t i = 0; i < kRegions; ++i) {
    if (!same(a.parts[i], b.parts[i])) return false;
  }
  return same(a.whole_dialog, b.whole_dialog);
}

// Writes each probe into each row of a part of every captured screen of
// `c` (the part as the reader's frame finder gives it on the screen as
// captured), at each of `indents`, and asks `wrong` what is wrong with the
// reading of the screen so changed (nothing when it is right). Fails the
// test for each such screen, showing the first few.
void probe_part(const Case& c, Region part, std::initializer_list<int> indents,
                const std::function<std::optional<std::string>(const Probed&, const ScreenReading& got)>& wrong) {
  const std::vector<std::string> probes = read_probes();
  ASSERT_FALSE(probes.empty());
  const AgentAdapter& reader = adapter(adapter_id(c.program));
  pty::Screen screen(120, 36);
  int failures = 0;
  for (const fs::path& printed : segments(kScreens / c.program / c.name)) {
    const pty::ScreenShot shot = play(screen, printed);
    const RowRange rows = reader.screen_frame(shot)[part];
    if (rows.empty()) continue;
    const ScreenReading as_captured = reader.read_screen(shot);
    const int last = std::min(rows.last, static_cast<int>(shot.rows.size()) - 1);
    for (int row = rows.first; row <= last; ++row) {
      for (const std::string& probe : probes) {
        for (const int indent : indents) {
          const pty::ScreenShot changed = written(shot, row, indent, probe);
          const ScreenReading got = reader.read_screen(changed);
          const std::optional<std::string> why = wrong(Probed{shot, as_captured, row, indent, changed}, got);
          // A few of them say what is wrong; the rest would bury it.
          if (why && ++failures <= 3) {
            ADD_FAILURE() << printed << ": \"" << probe << "\" at column " << indent << " of row " << row << " reads "
                          << static_cast<int>(got.state) << " \"" << got.what << "\" instead of " << *why << " in\n"
                          << changed.text();
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0) << "screens of " << c.program << "/" << c.name << " whose reading a probe changed";
}

// Words that mean a state on some program's screen and rows of any
// program's frame, written into any transcript row of every captured
// screen, at the first, third or fifth column, change no reading: an answer
// that quotes a dialog's title, a banner or a footer is still an answer,
// however the model indents it.
TEST_P(ScreenReadingTest, TranscriptWordsChangeNoReading) {
  const Case& c = GetParam();
  probe_part(c, Region::transcript, {0, 2, 4},
             [](const Probed& p, const ScreenReading& got) -> std::optional<std::string> {
               if (got == p.as_captured) return std::nullopt;
               return std::to_string(static_cast<int>(p.as_captured.state)) + " \"" + p.as_captured.what + "\"";
             });
}

// The same words and rows written over the rows of the status and of the
// last turn's block (the working row, the answer, the banner), but at a
// column no program draws them at, as an answer's words: they read as any
// other words there would. A rule matched on trimmed rows instead of at
// the column its program draws it fails this, in whatever part it reads.
TEST_P(ScreenReadingTest, StatusAndAnswerWordsCountOnlyAtTheirColumn) {
  constexpr int kNoOnesColumn = 7;
  const Case& c = GetParam();
  const AgentAdapter& reader = adapter(adapter_id(c.program));
  for (const Region part : {Region::status, Region::last_turn}) {
    probe_part(c, part, {kNoOnesColumn},
               [&](const Probed& p, const ScreenReading& got) -> std::optional<std::string> {
                 const pty::ScreenShot plain_shot = written(p.shot, p.row, p.indent, "plain words of an answer");
                 const ScreenReading plain = reader.read_screen(plain_shot);
                 // The words of a banner or a dialog the row belongs to
                 // differ, not what the screen is. A row of a frame may
                 // make another frame (OpenCode draws its box's bar at any
                 // column, centred on its first screen): that is the frame
                 // finder's matter, which the transcript's probes try.
                 if ((got.state == plain.state && got.question == plain.question &&
                      (got.state != S::question || got.what == plain.what)) ||
                     !same_frame(reader.screen_frame(p.changed), reader.screen_frame(plain_shot))) {
                   return std::nullopt;
                 }
                 return std::to_string(static_cast<int>(plain.state)) + " \"" + plain.what +
                        "\", as with plain words there";
               });
  }
}

// Claude echoes the user's message at the top of the turn it starts, right
// above its working line and its box: other states' words in that message
// change no reading either.
class ClaudeScreenTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClaudeScreenTest, UsersMessageChangesNoReading) {
  const Case& c = GetParam();
  const std::vector<std::string> probes = read_probes();
  const AgentAdapter& reader = adapter(adapter_id(c.program));
  pty::Screen screen(120, 36);
  for (const fs::path& printed : segments(kScreens / c.program / c.name)) {
    const pty::ScreenShot shot = play(screen, printed);
    const RowRange turn = reader.screen_frame(shot)[Region::last_turn];
    if (turn.empty() || !shot.rows.at(static_cast<std::size_t>(turn.first)).starts_with("\xe2\x9d\xaf ")) continue;
    const ScreenReading want = reader.read_screen(shot);
    for (const std::string& probe : probes) {
      pty::ScreenShot changed = shot;
      changed.rows.at(static_cast<std::size_t>(turn.first)) = "\xe2\x9d\xaf " + probe;
      EXPECT_EQ(reader.read_screen(changed), want) << printed << ": \"" << probe << "\" as the user's message in\n"
                                                   << changed.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captured, ScreenReadingTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.program + "_" + info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Captured, ClaudeScreenTest, ::testing::ValuesIn(claude_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.program + "_" + info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// "/quit" typed after a failed turn draws Codex's slash menu above its box:
// with the banner right above the menu (a full screen), both versions still
// read the prompt, not a new error made of the banner and the menu.
TEST(CodexScreenTest, TheSlashMenuUnderABannerIsThePrompt) {
  const AgentAdapter& codex = adapter("codex");
  for (const char* version : {"codex", "codex@0.171.0"}) {
    SCOPED_TRACE(version);
    pty::Screen screen(120, 36);
    std::vector<fs::path> printed = segments(kScreens / version / "failed-429");
    for (const fs::path& p : printed) {
      screen.feed(slurp(p));
      if (p.filename().string().starts_with("04-")) break;
    }
    pty::ScreenShot shot = screen.shot();
    int menu = -1;
    for (std::size_t i = 0; i < shot.rows.size(); ++i) {
      if (shot.rows[i].starts_with("\xe2\x80\xba /quit  exit Codex")) menu = static_cast<int>(i);
    }
    ASSERT_GT(menu, 1) << shot.text();
    shot.rows.at(static_cast<std::size_t>(menu - 1)) = "\xe2\x96\xa0 exceeded retry limit, last status: 429 Too Many Requests";
    EXPECT_EQ(codex.read_screen(shot).state, ScreenState::prompt) << shot.text();
  }
}

// Codex wraps a banner wider than the screen at the first column, as it
// draws the banner's mark: only a row with one of its items' marks there
// opens another item. Drawn right under the banner, each item is the last
// one and is read; a row without a mark is the banner's next row.
TEST(CodexScreenTest, OnlyAnItemsMarkEndsTheBannerAboveIt) {
  const AgentAdapter& codex = adapter("codex");
  const pty::ScreenShot failed = captured::screen_at("codex/failed-400", "03");
  int below = -1;
  for (std::size_t i = 0; i < failed.rows.size(); ++i) {
    if (failed.rows[i].starts_with("model. Use 'max_completion_tokens' instead.")) below = static_cast<int>(i) + 1;
  }
  ASSERT_GT(below, 0) << failed.text();
  ASSERT_TRUE(is_blank(failed.rows.at(static_cast<std::size_t>(below))));
  struct Row {
    std::string text;
    ScreenState state;
  };
  const Row table[] = {
      {"\xe2\x80\xa2 Working (3s \xe2\x80\xa2 esc to interrupt)", S::working},                 // "•"
      {"\xe2\x80\xba /quit  exit Codex", S::prompt},                                          // "›"
      {"\xe2\x96\xb8 Worked for 2s \xe2\x80\xa2 01:07", S::prompt},                              // "▸"
      {"\xe2\x9c\x94 You approved codex to run echo kelvo-cmd this time", S::prompt},          // "✔"
      {"\xe2\x9c\x97 You canceled the request to run echo kelvo-cmd", S::prompt},              // "✗"
      {"\xe2\x96\xa0 Conversation interrupted - use /feedback if something went wrong", S::prompt},  // "■"
      {"\"param\": \"max_tokens\"}}", S::error},
  };
  for (const Row& r : table) {
    pty::ScreenShot shot = failed;
    shot.rows.at(static_cast<std::size_t>(below)) = r.text;
    EXPECT_EQ(codex.read_screen(shot).state, r.state) << shot.text();
  }
}

// Codex names a folder under the home folder "~/...": with the slash menu
// over its key hints, the model and folder row alone tells its box, in
// both versions.
TEST(CodexScreenTest, AFolderUnderHomeStillTellsTheBox) {
  const AgentAdapter& codex = adapter("codex");
  for (const char* version : {"codex", "codex@0.171.0"}) {
    SCOPED_TRACE(version);
    pty::Screen screen(120, 36);
    for (const fs::path& p : segments(kScreens / version / "failed-429")) {
      screen.feed(slurp(p));
      if (p.filename().string().starts_with("04-")) break;
    }
    pty::ScreenShot shot = screen.shot();
    bool replaced = false;
    for (std::string& row : shot.rows) {
      if (const auto at = row.find(" \xc2\xb7 /work/scratch/capture/codex/repo"); at != std::string::npos) {
        row = row.substr(0, at) + " \xc2\xb7 ~/repo";
        replaced = true;
      }
    }
    ASSERT_TRUE(replaced) << shot.text();
    EXPECT_EQ(codex.read_screen(shot).state, ScreenState::prompt) << shot.text();
  }
}

// A rule anchored at a column matches only the text drawn there: the same
// words one column off, or after something drawn before them, are not the
// program's landmark; a wide character counts as one column.
TEST(ScreenRuleTest, AnAnchoredRuleMatchesAtItsColumnOnly) {
  const std::string banner = "\xe2\x96\xa0 unexpected status 401";  // "■ ..."
  struct Row {
    std::string row;
    Match how;
    std::string_view text;
    int column;
    bool matches;
  };
  const Row table[] = {
      {banner, Match::starts_with, "\xe2\x96\xa0", 0, true},
      {"  " + banner, Match::starts_with, "\xe2\x96\xa0", 0, false},
      {"  " + banner, Match::starts_with, "\xe2\x96\xa0", 2, true},
      {"    " + banner, Match::starts_with, "\xe2\x96\xa0", 2, false},
      {"x " + banner, Match::starts_with, "\xe2\x96\xa0", 2, false},
      {"  Task is still running", Match::equals, "Task is still running", 2, true},
      {"  Task is still running now", Match::equals, "Task is still running", 2, false},
      {"\xe2\x94\x82 Task is still running", Match::equals, "Task is still running", 2, false},
      // A wide character before the column counts once, as the rows hold it.
      {"\xe3\x80\x80 Task", Match::starts_with, "Task", 2, true},
      // `contains`: the row starts drawing at the column, its words move.
      {"\xe2\x80\xa2 Working (13s \xe2\x80\xa2 esc to interrupt)", Match::contains, "esc to interrupt)", 0, true},
      {"  \xe2\x80\xa2 Working (3s \xe2\x80\xa2 esc to interrupt)", Match::contains, "esc to interrupt)", 0, false},
      {"", Match::starts_with, "", 0, false},
      {"  ", Match::contains, "", 2, false},
      // Not anchored yet: trimmed, as before.
      {"    " + banner, Match::starts_with, "\xe2\x96\xa0", kUnanchored, true},
  };
  for (const Row& r : table) {
    EXPECT_EQ(row_matches(r.row, r.how, r.text, r.column), r.matches) << "\"" << r.row << "\" at " << r.column;
  }
}

// A program that quit non-zero leaves its reason as the last line it printed,
// unless a line of what it printed last names an error; what came before
// its last prompt, or long before its end, is its transcript.
TEST(ExitScreenTest, TheLastLinePrintedUnlessOneNamesAnError) {
  struct Case {
    const char* name;
    const char* printed;
    int after_row;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"a tally above the last line", "lint: 0 errors, 2 warnings\r\nfatal: the model service refused the request "
       "(quota used up)\r\n", -1, "fatal: the model service refused the request (quota used up)"},
      {"the same below a prompt", "> fix lint\r\nlint: 0 errors, 2 warnings\r\nfatal: the model service refused "
       "the request (quota used up)\r\n", 0, "fatal: the model service refused the request (quota used up)"},
      {"no line names one", "12 passed, 0 failed\r\nquota used up\r\n", -1, "quota used up"},
      {"an error above a farewell", "> go\r\nError: quota used up\r\nBye!\r\n", 0, "Error: quota used up"},
      {"a trace under its error", "Loading\r\nTypeError: cannot read x\r\n    at main (file.js:1:1)\r\nbye\r\n", -1,
       "TypeError: cannot read x"},
      {"a long trace", "TypeError: x is undefined\r\n    at a (a.js:1:1)\r\n    at b (b.js:1:1)\r\n    at c (c.js:1:1)"
       "\r\n    at d (d.js:1:1)\r\n    at e (e.js:1:1)\r\nNode.js v22\r\n", -1, "TypeError: x is undefined"},
      {"an ordinary farewell", "Goodbye\r\nSee you\r\n", -1, "See you"},
      {"the transcript above the prompt", "I fixed the error in the parser.\r\n> quit\r\nbye\r\n", 1, "bye"},
      {"nothing below the prompt", "I fixed the error in the parser.\r\n> quit\r\n", 1, std::nullopt},
      {"an error long before the end", "error: none left\r\none\r\ntwo\r\nthree\r\nfour\r\n", -1, "four"},
      {"a blank screen", "", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty::Screen screen(120, 36);
    screen.feed(c.printed);
    const ScreenReading reading = exit_error_from_rows(screen.shot(), c.after_row);
    if (c.reason) {
      EXPECT_EQ(reading.state, ScreenState::error);
      EXPECT_EQ(reading.what, *c.reason);
    } else {
      EXPECT_EQ(reading.state, ScreenState::unknown) << reading.what;
    }
  }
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
        const pty::ScreenShot shot = play(screen, printed);
        EXPECT_EQ(adapter(id).read_screen(shot).state, S::unknown) << id << " on " << printed;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::adapters

namespace kelvo::adapters {
namespace {

// OpenCode drops the footer of a turn that did not end well (a rejected
// command, a failure) once the next message is sent: that message's box
// then follows the earlier output directly, shaped as an error box is.
// Stopped, the turn's footer says so, and nothing is an error.
TEST(OpenCodeScreenTest, AStoppedTurnAfterARejectedOneIsNoError) {
  pty::ScreenShot shot;
  shot.alternate = true;
  shot.rows = {"",
               "  \xe2\x94\x83",
               "  \xe2\x94\x83  [cmd] list the files",
               "  \xe2\x94\x83",
               "",
               "     Running it now.",
               "",
               "     $ echo kelvo-cmd",
               "",
               "  \xe2\x94\x83",
               "  \xe2\x94\x83  [hang] Say hi",
               "  \xe2\x94\x83",
               "",
               "     \xe2\x96\xa3  Build \xc2\xb7 Claude Sonnet 4.5 (latest) \xc2\xb7 interrupted",
               "",
               "  \xe2\x94\x83",
               "  \xe2\x94\x83",
               "  \xe2\x94\x83",
               "  \xe2\x94\x83  Build \xc2\xb7 Claude Sonnet 4.5 (latest) Anthropic",
               "  \xe2\x95\xb9\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80",
               "   /work/repo                                   ctrl+p commands"};
  shot.cursor_row = 16;
  shot.cursor_col = 5;
  static const Registry all = registry({});
  const AgentAdapter& opencode = *find_adapter(all, "opencode");
  EXPECT_EQ(opencode.read_screen(shot).state, ScreenState::prompt) << opencode.read_screen(shot).what;
  // The same turn failed instead: its error box is the last box above a
  // footer without "interrupted".
  shot.rows[10] = "  \xe2\x94\x83  Overloaded.";
  shot.rows[13] = "     \xe2\x96\xa3  Build \xc2\xb7 Claude Sonnet 4.5 (latest)";
  shot.rows.insert(shot.rows.begin() + 9, {"  \xe2\x94\x83", "  \xe2\x94\x83  [hang] Say hi", "  \xe2\x94\x83", ""});
  shot.cursor_row += 4;
  const ScreenReading failed = opencode.read_screen(shot);
  EXPECT_EQ(failed.state, ScreenState::error);
  EXPECT_EQ(failed.what, "Overloaded.");
}

}  // namespace
}  // namespace kelvo::adapters

namespace kelvo::adapters {
namespace {

// What Codex's box holds, as the core must know before it types: its
// placeholder is an empty box; typed text, an Enter taken as a new line
// included (an empty last row), is held; in every version.
TEST(CodexScreenTest, TheBoxTellsWhatItHolds) {
  const AgentAdapter& codex = adapter("codex");
  struct Seen {
    const char* segment;  // up to and including it
    BoxState box;
    std::string text;
  };
  const Seen table[] = {
      {"codex/answer/02-idle", BoxState::empty, ""},
      {"codex@0.171.0/answer/02-idle", BoxState::empty, ""},
      {"codex/input-not-submitted/03-not-submitted", BoxState::holds, "Say hi\n"},
      // A message left in the box of a narrower terminal: under it, only
      // the footer's note at the right edge, beyond the screen's first 60
      // columns, or reaching into its left half.
      {"codex/left-in-box-80/03-left", BoxState::holds, "Say hi"},
      {"codex/left-in-box-70/03-left", BoxState::holds, "Say hi"},
      {"codex/left-in-box-50/03-left", BoxState::holds, "Say hi"},
      {"codex@0.167.2/left-in-box-80/03-left", BoxState::holds, "Say hi"},
      {"codex@0.167.2/left-in-box-70/03-left", BoxState::holds, "Say hi"},
      {"codex@0.167.2/left-in-box-50/03-left", BoxState::holds, "Say hi"},
      {"codex/queued/03-streaming", BoxState::empty, ""},
      // A folder and title wider than the screen: the footer's next row is
      // no typed text.
      {"codex/long-folder/03-answered", BoxState::empty, ""},
      {"codex@0.171.0/long-folder/03-answered", BoxState::empty, ""},
  };
  for (const Seen& seen : table) {
    SCOPED_TRACE(seen.segment);
    const fs::path last = kScreens / (std::string(seen.segment) + ".ansi");
    pty::Screen screen(120, 36);
    pty::ScreenShot shot;
    for (const fs::path& p : segments(last.parent_path())) {
      shot = play(screen, p);
      if (p == last) break;
    }
    const ScreenReading got = codex.read_screen(shot);
    EXPECT_EQ(got.box, seen.box) << shot.text() << "\ncursor " << shot.cursor_row << "," << shot.cursor_col;
    EXPECT_EQ(got.box_text, seen.text);
  }
}

// A dialog's own words tell one asked right after another under the same
// title apart (each command Codex and Gemini run asks under one title;
// Gemini's command stands above its question, in the dialog's frame), and
// stay the same while the screen changes around the dialog (a row printed
// under Gemini's frame).
TEST(DialogWordsTest, TellTheNextDialogOfOneTitleFromTheOneStanding) {
  struct Pair {
    const char* folder;
    const char* first;
    const char* second;
  } another[] = {
      {"codex/two-approvals", "04", "06"},   {"codex@0.171.0/two-approvals", "04", "06"},
      {"codex@0.165.0/two-approvals", "04", "06"}, {"gemini/two-dialogs", "03", "04"},
      {"gemini@0.59.0/two-dialogs", "03", "04"},   {"gemini@0.53.0/two-dialogs", "03", "04"},
      {"claude/two-dialogs", "03", "05"},
  };
  for (const Pair& pair : another) {
    SCOPED_TRACE(pair.folder);
    const std::string folder = pair.folder;
    const AgentAdapter& reader = adapter(adapter_id(folder.substr(0, folder.find('/'))));
    const ScreenReading first = reader.read_screen(captured::screen_at(pair.folder, pair.first));
    const ScreenReading second = reader.read_screen(captured::screen_at(pair.folder, pair.second));
    ASSERT_EQ(first.state, S::question);
    ASSERT_EQ(second.state, S::question);
    EXPECT_EQ(first.what, second.what);
    EXPECT_FALSE(first.dialog.empty());
    EXPECT_NE(first.dialog, second.dialog);
  }

  const AgentAdapter& gemini = adapter("gemini");
  const pty::ScreenShot trust = captured::screen_at("gemini/trust", "01");
  const ScreenReading asked = gemini.read_screen(trust);
  ASSERT_EQ(asked.state, S::question);
  EXPECT_NE(asked.dialog.find("Trust folder"), std::string::npos) << asked.dialog;
  pty::ScreenShot under = trust;
  int bottom = static_cast<int>(under.rows.size()) - 1;
  while (bottom > 0 && trim_white_space(under.rows[static_cast<std::size_t>(bottom)]).empty()) --bottom;
  ASSERT_LT(bottom + 1, static_cast<int>(under.rows.size()));
  under.rows[static_cast<std::size_t>(bottom + 1)] = "1";
  const ScreenReading still = gemini.read_screen(under);
  EXPECT_EQ(still.state, S::question) << under.text();
  EXPECT_EQ(still.dialog, asked.dialog);
}

}  // namespace
}  // namespace kelvo::adapters
