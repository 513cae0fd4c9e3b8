// Gemini's screens, as its adapter reads them: a frame finder that knows
// where Gemini draws its parts, and a table of rules tied to them.
//
// At its prompt and while it works, Gemini draws from the bottom up: the
// footer (workspace, branch, sandbox, model), the input box (a row of "▄",
// the prompt row(s) starting with ">", a row of "▀"), the approval mode
// ("Shift+Tab to accept edits"), a rule ("───"), and the status row (the
// working line "⠋ Thinking... (esc to cancel, 3s)" and "? for shortcuts").
// Above it the block the last turn left (an answer "✦ ...", a banner
// "✕ ..."), and above that the transcript, whose user messages sit in
// boxes of the same "▄"/"▀" rows. A dialog (trust, sign-in, the
// confirmation of a tool call) takes the input box's place: a rounded frame
// ("╭" ... "╰") at the bottom of the screen, and no rule above a box.
#include "core/adapters/clis.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters::clis {

namespace {

// The reader of its screens (`Gemini::own_reader`).
class GeminiScreen final : public ScreenReader {
 public:
  ScreenReading read(const pty::ScreenShot& shot) const override;
  ScreenFrame frame(const pty::ScreenShot& shot) const override;
};

}  // namespace

namespace {

constexpr std::string_view kBoxTop = "\xe2\x96\x84\xe2\x96\x84\xe2\x96\x84";     // "▄▄▄"
constexpr std::string_view kBoxBottom = "\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80";  // "▀▀▀"
constexpr std::string_view kRule = "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";       // "───"
constexpr std::string_view kFrameTop = "\xe2\x95\xad";                           // "╭"
constexpr std::string_view kFrameBottom = "\xe2\x95\xb0";                        // "╰"
constexpr std::string_view kQueued = "Queued (press";
// The rows its frame draws below the rule: the approval mode and the
// footer's two rows.
constexpr int kRowsBelowRule = 3;
constexpr std::string_view kToolHead = "\xe2\x94\x82 ?";  // "│ ?"
constexpr std::string_view kInnerBottom = "\xe2\x94\x82 \xe2\x95\xb0";  // "│ ╰"

// Read in order; the first that matches gives the reading.
constexpr ScreenRule kRules[] = {
    // Its note under the answered trust question while it starts again:
    // keys typed now are lost.
    {Region::alone, Match::contains, "is restarting to apply the trust changes", ScreenState::loading},
    {Region::alone, Match::contains, "Enter the authorization code:", ScreenState::question, QuestionKind::sign_in},
    // Its dialogs, in the frame that takes the input box's place.
    {Region::dialog, Match::contains, "Do you trust the files in this folder?", ScreenState::question,
     QuestionKind::trust},
    {Region::dialog, Match::contains, "Enter Gemini API Key", ScreenState::question, QuestionKind::sign_in},
    {Region::dialog, Match::contains, "Logging in with Google", ScreenState::question, QuestionKind::sign_in},
    {Region::dialog, Match::contains, "How would you like to authenticate", ScreenState::question,
     QuestionKind::sign_in},
    // The confirmation of a tool call: a file write or edit, a command;
    // each ends with the option that declines it ("No, suggest changes
    // (esc)"), which tells one whose title is not listed.
    {Region::dialog, Match::contains, "Apply this change?", ScreenState::question},
    {Region::dialog, Match::contains, "Allow execution of", ScreenState::question},
    {Region::dialog, Match::contains, "Do you want to proceed?", ScreenState::question},
    {Region::dialog, Match::contains, "No, suggest changes", ScreenState::question},
    // While it resumes a session it draws no input box: keys typed then
    // are lost.
    {Region::status, Match::contains, "Resuming session", ScreenState::loading},
    // The working line; messages queued during a turn keep it working
    // between that turn's end and the next one's start.
    {Region::status, Match::contains, "(esc to cancel", ScreenState::working},
    {Region::status, Match::starts_with, kQueued, ScreenState::working},
    // The banner of a failed turn, up to its "ℹ" hint.
    {Region::last_turn, Match::starts_with, "\xe2\x9c\x95 ", ScreenState::error, QuestionKind::other,
     "\xe2\x84\xb9"},  // "✕ ", "ℹ"
    // Its prompt row, once the frame around it is drawn.
    {Region::box, Match::starts_with, ">", ScreenState::prompt},
};

// The last row at or above `from` that is not empty, or -1.
int drawn_above(const std::vector<std::string_view>& rows, int from) {
  while (from >= 0 && rows[static_cast<std::size_t>(from)].empty()) --from;
  return from;
}

}  // namespace

ScreenFrame GeminiScreen::frame(const pty::ScreenShot& shot) const {
  ScreenFrame frame;
  const auto rows = trimmed_rows(shot);
  const int last = drawn_above(rows, static_cast<int>(rows.size()) - 1);
  if (last < 0) return frame;

  // The input box: the lowest "▄" row with a prompt row under it and the
  // rule at most two rows above it (a user message's box in the transcript
  // has none).
  int top = -1;
  int rule = -1;
  for (int i = last; i > 0 && top < 0; --i) {
    if (!rows[static_cast<std::size_t>(i)].starts_with(kBoxTop) || i + 1 > last ||
        !rows[static_cast<std::size_t>(i) + 1].starts_with(">")) {
      continue;
    }
    for (int r = i - 1; r >= std::max(0, i - 3); --r) {
      if (rows[static_cast<std::size_t>(r)].starts_with(kRule)) {
        top = i;
        rule = r;
        break;
      }
    }
  }
  if (top >= 0) {
    frame[Region::box] = {top, last};
    // The status row just above the rule, and above it the messages sent
    // while it worked, which it runs once the turn ends ("Queued (press ↑
    // to edit):" and the messages, indented).
    int status = drawn_above(rows, rule - 1);
    if (status > 0) {
      int first = drawn_above(rows, status - 1);
      while (first > 0 && !rows[static_cast<std::size_t>(first) - 1].empty()) --first;
      if (first >= 0 && rows[static_cast<std::size_t>(first)].starts_with(kQueued)) status = first;
    }
    frame[Region::status] = {status < 0 ? rule : status, top - 1};
    // What the last turn left: the rows between the bottom of the user's
    // message box and the status row (its answer, the banner and hint of a
    // failure, each a block of its own); all rows above the status row
    // when that box has scrolled away.
    const int above = frame[Region::status].first - 1;
    const int message_end = above >= 0 ? last_row_starting(rows, kBoxBottom, above) : -1;
    if (drawn_above(rows, above) > message_end) frame[Region::last_turn] = {message_end + 1, above};
    // The transcript ends above the message box's bottom row, which (with
    // the box's other rows) tells where the last turn begins.
    frame[Region::transcript] = {0, message_end - 1};
    return frame;
  }

  // A dialog: the rounded frame whose bottom is the lowest drawn row (or
  // just above the note it prints under it), and its top above.
  int bottom = -1;
  for (int i = last; i >= std::max(0, last - 1); --i) {
    if (rows[static_cast<std::size_t>(i)].starts_with(kFrameBottom)) bottom = i;
  }
  if (bottom >= 0) {
    const auto top_of = [&](int end) {
      int open = end - 1;
      while (open >= 0 && !rows[static_cast<std::size_t>(open)].starts_with(kFrameTop)) --open;
      return open;
    };
    // The confirmation of a tool call ("? WriteFile ...", "? Shell ...")
    // shows what it confirms (a diff, a command) in a box of its own inside
    // the frame: its question and options come after that box. -1 for
    // another dialog.
    const auto question_of = [&](int open, int end) {
      if (open < 0 || open + 1 >= end || !rows[static_cast<std::size_t>(open) + 1].starts_with(kToolHead)) return -1;
      for (int i = end - 1; i > open; --i) {
        if (rows[static_cast<std::size_t>(i)].starts_with(kInnerBottom)) return i + 1;
      }
      return -1;
    };
    int open = top_of(bottom);
    int asks = question_of(open, bottom);
    // A confirmation asked before the folder was trusted stands right above
    // the trust question, and keeps the keys: Enter answers it first.
    if (const int end = open > 0 ? drawn_above(rows, open - 1) : -1;
        end >= 0 && rows[static_cast<std::size_t>(end)].starts_with(kFrameBottom)) {
      const int above = top_of(end);
      if (const int q = question_of(above, end); q >= 0) {
        bottom = end;
        open = above;
        asks = q;
      }
    }
    frame[Region::dialog] = {asks >= 0 ? asks : std::max(open, 0), bottom};
    frame[Region::transcript] = {0, open - 1};
  }
  // What it prints alone, below a dialog or without one: its last row.
  if (bottom != last) frame[Region::alone] = {last, last};
  // Its frame without the input box, while it resumes a session: the
  // status row above the rule ("? for shortcuts") and the working line
  // above that ("⠋ Resuming session..."), the footer below.
  if (bottom < 0) {
    const int at = last_row_starting(rows, kRule);
    if (at >= 0 && at >= last - kRowsBelowRule) {
      const int shortcuts = drawn_above(rows, at - 1);
      frame[Region::status] = {std::max(drawn_above(rows, shortcuts - 1), 0), at};
    }
  }
  return frame;
}

ScreenReading GeminiScreen::read(const pty::ScreenShot& shot) const {
  // Nothing drawn yet, or the screen cleared to draw again: keys typed now
  // are lost.
  if (std::ranges::all_of(shot.rows, [](const std::string& row) { return trim_white_space(row).empty(); })) {
    return {ScreenState::loading};
  }
  const ScreenFrame parts = frame(shot);
  auto reading = match_rules(shot, parts, kRules);
  if (!reading) return {};
  // It draws its prompt before it has loaded, with nothing above it; its
  // banner (or the conversation it resumes) comes once it has: keys typed
  // before are lost or held back.
  if (reading->state == ScreenState::prompt && parts[Region::last_turn].empty() &&
      parts[Region::transcript].empty()) {
    const auto rows = trimmed_rows(shot);
    if (std::all_of(rows.begin(), rows.begin() + parts[Region::status].first,
                    [](std::string_view row) { return row.empty(); })) {
      return {ScreenState::loading};
    }
  }
  return *std::move(reading);
}

const ScreenReader* Gemini::own_reader() const {
  static const GeminiScreen reader;
  return &reader;
}

}  // namespace kelvo::adapters::clis
