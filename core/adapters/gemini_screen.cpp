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
#include <optional>
#include <tuple>
#include <utility>

#include "base/unicode.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters::clis {

namespace {

// The reader of its screens (`Gemini::own_reader`).
class GeminiScreen final : public ScreenReader {
 public:
  ScreenReading read(const pty::ScreenShot& shot) const override;
  ScreenFrame frame(const pty::ScreenShot& shot) const override;

 private:
  // The reading its frame and rules give, before what it says of a restart.
  ScreenReading read_frame(const pty::ScreenShot& shot) const;
};

}  // namespace

namespace {

constexpr std::string_view kBoxTop = "\xe2\x96\x84\xe2\x96\x84\xe2\x96\x84";     // "▄▄▄"
constexpr std::string_view kBoxBottom = "\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80";  // "▀▀▀"
constexpr std::string_view kRule = "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";       // "───"
constexpr std::string_view kFrameTop = "\xe2\x95\xad";                           // "╭"
constexpr std::string_view kFrameBottom = "\xe2\x95\xb0";                        // "╰"
constexpr std::string_view kFrameSide = "\xe2\x94\x82";                          // "│"
constexpr std::string_view kQueued = "Queued (press";
constexpr std::string_view kBanner = "\xe2\x9c\x95 ";  // "✕ "
constexpr std::string_view kToolHead = "\xe2\x94\x82 ?";  // "│ ?"
constexpr std::string_view kInnerBottom = "\xe2\x94\x82 \xe2\x95\xb0";  // "│ ╰"
// Its note under the answered trust question as it starts again.
constexpr std::string_view kRestartNote = "is restarting to apply the trust changes";
constexpr std::string_view kChosen = "\xe2\x97\x8f";  // "●", the option the arrows are on

// Read in order; the first that matches gives the reading. Each at the
// column Gemini draws it: its dialogs' rows begin with their frame ("│",
// at column 0, or 1 for the trust question) and hold the title after it.
constexpr ScreenRule kRules[] = {
    // Its note under the answered trust question while it starts again:
    // keys typed now are lost.
    {.region = Region::alone, .match = Match::contains, .text = kRestartNote,
     .state = ScreenState::loading, .column = 1},
    {.region = Region::alone, .match = Match::contains, .text = "Enter the authorization code:",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = 0},
    // A stopped turn: it prints its note, clears its frame and draws it
    // again; an Enter typed before the box is back is lost.
    {.region = Region::alone, .match = Match::starts_with, .text = "\xe2\x84\xb9 Request cancelled.",  // "ℹ"
     .state = ScreenState::loading, .column = 0},
    // Its dialogs, in the frame that takes the input box's place.
    {.region = Region::dialog, .match = Match::contains, .text = "Do you trust the files in this folder?",
     .state = ScreenState::question, .question = QuestionKind::trust, .column = 1},
    {.region = Region::dialog, .match = Match::contains, .text = "Enter Gemini API Key", .state = ScreenState::question,
     .question = QuestionKind::sign_in, .column = 0},
    {.region = Region::dialog, .match = Match::contains, .text = "Logging in with Google",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = 0},
    {.region = Region::dialog, .match = Match::contains, .text = "How would you like to authenticate",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = 0},
    // The confirmation of a tool call: a file write or edit, a command;
    // each ends with the option that declines it ("No, suggest changes
    // (esc)"), which tells one whose title is not listed.
    {.region = Region::dialog, .match = Match::contains, .text = "Apply this change?", .state = ScreenState::question,
     .column = 0},
    {.region = Region::dialog, .match = Match::contains, .text = "Allow execution of", .state = ScreenState::question,
     .column = 0},
    {.region = Region::dialog, .match = Match::contains, .text = "Do you want to proceed?",
     .state = ScreenState::question, .column = 0},
    {.region = Region::dialog, .match = Match::contains, .text = "No, suggest changes", .state = ScreenState::question,
     .column = 0},
    // While it resumes a session it draws no input box: keys typed then
    // are lost.
    {.region = Region::status, .match = Match::contains, .text = "Resuming session", .state = ScreenState::loading,
     .column = 0},
    // The working line; messages queued during a turn keep it working
    // between that turn's end and the next one's start.
    {.region = Region::status, .match = Match::contains, .text = "(esc to cancel", .state = ScreenState::working,
     .column = 1},
    {.region = Region::status, .match = Match::starts_with, .text = kQueued, .state = ScreenState::working,
     .column = 2},
    // The banner of a failed turn, up to its "ℹ" hint; the answer above
    // it indents its lines by two, so a banner it quotes is none.
    {.region = Region::last_turn, .match = Match::starts_with, .text = kBanner, .state = ScreenState::error,
     .banner_end = "\xe2\x84\xb9", .column = 0},  // "ℹ"
    // Its prompt row, once the frame around it is drawn.
    {.region = Region::box, .match = Match::starts_with, .text = ">", .state = ScreenState::prompt, .column = 1},
};

// The last row at or above `from` that is not empty, or -1.
int drawn_above(const std::vector<std::string_view>& rows, int from) {
  while (from >= 0 && rows[static_cast<std::size_t>(from)].empty()) --from;
  return from;
}

// Whether the raw row draws `text` at `column`: only blanks before it.
// Gemini draws every landmark of its frame at a fixed column (box rules,
// its own rule, the dialog's frame at 0, the prompt's ">" at 1); the
// transcript's text is indented under its "✦" or ">" and a landmark it
// quotes sits elsewhere, or not at the screen's bottom.
bool drawn_at(const pty::ScreenShot& shot, int row, int column, std::string_view text) {
  if (row < 0 || row >= static_cast<int>(shot.rows.size())) return false;
  const std::string_view raw = shot.rows[static_cast<std::size_t>(row)];
  const auto col = static_cast<std::size_t>(column);
  if (raw.size() < col || raw.substr(0, col).find_first_not_of(' ') != std::string_view::npos) return false;
  return raw.substr(col).starts_with(text);
}

// Whether the row is one its frame draws under the input box or between
// its rule and the box, whatever their number at the terminal's width: an
// empty row, or one drawn from column 1 (the footer's rows, the menu it
// opens under the box while a command is typed, the approval mode) that is
// no dialog's frame (the trust question's is drawn at column 1 too).
bool frame_row(const pty::ScreenShot& shot, int row) {
  if (row < 0 || row >= static_cast<int>(shot.rows.size())) return false;
  const std::string_view raw = shot.rows[static_cast<std::size_t>(row)];
  if (trim_white_space(raw).empty()) return true;
  const std::optional<std::string_view> rest = adapters::drawn_at(raw, 1);
  return rest && !rest->starts_with(kFrameTop) && !rest->starts_with(kFrameSide) &&
         !rest->starts_with(kFrameBottom);
}

// The first row at or above `from` that its frame does not draw there
// (`frame_row`), or -1.
int above_frame_rows(const pty::ScreenShot& shot, int from) {
  while (from >= 0 && frame_row(shot, from)) --from;
  return from;
}

// The input box anchored at the bottom of the screen, found from there up
// (a narrow terminal wraps the footer, the box and what stands between
// them over more rows): its "▀" row with only the footer under it (and the
// menu a typed command opens), its "▄" row above the prompt row (">" at
// column 1) and the message's further lines, and its rule ("───" at column
// 0) above it with only the approval mode (and, below 80 columns, an empty
// row) between. A user's message box in the transcript has the same
// shape, but never just above the footer, nor right under the rule.
struct Box {
  int top = -1;
  int bottom = -1;
  int rule = -1;
};

std::optional<Box> input_box(const pty::ScreenShot& shot, int last) {
  Box box;
  box.bottom = above_frame_rows(shot, last);
  if (box.bottom < 1 || !drawn_at(shot, box.bottom, 0, kBoxBottom)) return std::nullopt;
  for (int i = box.bottom - 1; i >= 0; --i) {
    if (drawn_at(shot, i, 0, kBoxTop)) {
      box.top = i;
      break;
    }
    // The box's lines start with a blank (an empty line is drawn as none).
    if (!shot.rows[static_cast<std::size_t>(i)].empty() && !drawn_at(shot, i, 0, " ")) return std::nullopt;
  }
  if (box.top < 0 || !drawn_at(shot, box.top + 1, 1, ">")) return std::nullopt;
  box.rule = above_frame_rows(shot, box.top - 1);
  if (!drawn_at(shot, box.rule, 0, kRule)) return std::nullopt;
  return box;
}

// Its placeholder in an empty box.
constexpr std::string_view kPlaceholder = "Type your message or @path/to/file";

// What its input box holds: the rows between its "▄" and "▀" rows, the
// text from column 3 (after " > " on the first, under it on the others),
// each trimmed, joined by line ends. An empty last line is kept: it is an
// Enter the box took as a new line, the message still not sent.
std::pair<BoxState, std::string> box_holds(const pty::ScreenShot& shot, const Box& box) {
  std::string text;
  for (int i = box.top + 1; i < box.bottom; ++i) {
    const std::string_view raw = shot.rows[static_cast<std::size_t>(i)];
    const std::string_view line = trim_white_space(raw.size() > 3 ? raw.substr(3) : std::string_view());
    if (i == box.top + 1 && line == kPlaceholder && box.bottom == box.top + 2) return {BoxState::empty, {}};
    if (i > box.top + 1) text += '\n';
    text += line;
  }
  if (trim_white_space(text).empty()) return {BoxState::empty, {}};
  return {BoxState::holds, std::move(text)};
}

// The words of the user's message whose box opens the last turn (its "▄"
// row at `first`), or nothing when it scrolled away: a failed turn's banner
// stands under its own message.
std::string message_of(const pty::ScreenShot& shot, int first) {
  if (!drawn_at(shot, first, 0, kBoxTop)) return {};
  for (int bottom = first + 1; bottom < static_cast<int>(shot.rows.size()); ++bottom) {
    if (drawn_at(shot, bottom, 0, kBoxBottom)) {
      std::string words = words_of_rows(shot, first + 1, bottom);
      if (words.starts_with("> ")) words.erase(0, 2);  // its prompt sign
      return words;
    }
  }
  return {};
}

// What the process that asked to trust the folder leaves as it starts
// again: its note (at column 1), and the log line it prints as it quits,
// at column 0, or in its box after the prompt sign when its cursor stood
// there (0.61.0).
struct LeftRow {
  Match match;
  std::string_view text;
  int column;
};
constexpr LeftRow kRestartRows[] = {
    {Match::equals, "Gemini CLI is restarting to apply the trust changes...", 1},
    {Match::starts_with, "[SessionSummary]", 0},
    {Match::starts_with, "> [SessionSummary]", 1},
};
// Its banner: the program's name and version beside its logo.
constexpr std::string_view kBannerName = "Gemini CLI v";

// Whether the block above the box (`last`, the last turn's rows: no
// conversation drawn since) shows what the process that asked left as it
// started again, with no banner of the new one drawn under it yet.
bool restarted_before_banner(const pty::ScreenShot& shot, RowRange last) {
  for (int row = last.last; !last.empty() && row >= last.first; --row) {
    const std::string_view raw = shot.rows[static_cast<std::size_t>(row)];
    if (raw.find(kBannerName) != std::string_view::npos) return false;
    for (const LeftRow& left : kRestartRows) {
      if (row_matches(raw, left.match, left.text, left.column)) return true;
    }
  }
  return false;
}

// Whether the dialog's chosen option ("│ ● 4. No, suggest changes (esc)")
// is its "no": Enter on it declines the tool call as Esc does, and the
// turn that asked ends stopped ("Request cancelled.").
bool chooses_no(const pty::ScreenShot& shot, const RowRange& dialog) {
  for (int i = dialog.first; !dialog.empty() && i <= dialog.last; ++i) {
    if (!drawn_at(shot, i, 0, kFrameSide)) continue;
    std::string_view row = shot.rows[static_cast<std::size_t>(i)];
    row = trim_white_space(row.substr(kFrameSide.size()));
    if (!row.starts_with(kChosen)) continue;
    row = trim_white_space(row.substr(kChosen.size()));
    const std::size_t digits = row.find_first_not_of("0123456789");
    return digits != 0 && digits != std::string_view::npos && row.substr(digits).starts_with(". No");
  }
  return false;
}

}  // namespace

ScreenFrame GeminiScreen::frame(const pty::ScreenShot& shot) const {
  ScreenFrame frame;
  const auto rows = trimmed_rows(shot);
  const int last = drawn_above(rows, static_cast<int>(rows.size()) - 1);
  if (last < 0) return frame;

  if (const auto box = input_box(shot, last)) {
    const int top = box->top;
    const int rule = box->rule;
    frame[Region::box] = {top, last};
    // The status row just above the rule, and above it the messages sent
    // while it worked, which it runs once the turn ends ("Queued (press ↑
    // to edit):" at column 2 and the messages under it).
    int status = rule - 1;
    int head = status - 1;
    if (head >= 0 && rows[static_cast<std::size_t>(head)].empty()) --head;
    const int items = head;
    while (head >= 0 && drawn_at(shot, head, 4, "") && !rows[static_cast<std::size_t>(head)].empty() &&
           !drawn_at(shot, head, 4, " ")) {
      --head;
    }
    if (head < items && drawn_at(shot, head, 2, kQueued)) status = head;
    frame[Region::status] = {std::max(status, 0), top - 1};
    // What the last turn left: the rows between the bottom of the user's
    // message box and the status row (its answer, the banner and hint of a
    // failure, each a block of its own); all rows above the status row
    // when that box has scrolled away. The message box it stands under is
    // the last turn's too: a banner is told apart by the message it
    // answers, and work by the message it began on, nothing drawn under
    // that box yet (the turn a stop ran from the queue).
    const int above = frame[Region::status].first - 1;
    int message_end = above;
    while (message_end >= 0 && !drawn_at(shot, message_end, 0, kBoxBottom)) --message_end;
    int message_top = message_end - 1;
    while (message_top >= 0 && !drawn_at(shot, message_top, 0, kBoxTop)) --message_top;
    if (drawn_above(rows, above) > message_end || message_top >= 0) {
      const int first = message_top >= 0 ? message_top : message_end + 1;
      frame[Region::last_turn] = {first, above};
      frame[Region::transcript] = {0, first - 1};
      return frame;
    }
    // No message box above the status row: the transcript ends there.
    frame[Region::transcript] = {0, message_end - 1};
    return frame;
  }

  // A dialog: the rounded frame whose bottom ("╰" at column 0, or 1 for
  // the trust question) is the lowest drawn row (or just above the note it
  // prints under it), its sides ("│") at the same column up to its top
  // ("╭").
  const auto frame_column = [&](int row) {
    for (const int column : {0, 1}) {
      if (drawn_at(shot, row, column, kFrameBottom)) return column;
    }
    return -1;
  };
  int bottom = -1;
  for (int i = last; i >= std::max(0, last - 1); --i) {
    if (frame_column(i) >= 0) bottom = i;
  }
  if (bottom >= 0) {
    const auto top_of = [&](int end) {
      const int column = frame_column(end);
      for (int open = end - 1; open >= 0; --open) {
        if (drawn_at(shot, open, column, kFrameTop)) return open;
        if (!drawn_at(shot, open, column, kFrameSide)) return -1;
      }
      return -1;
    };
    // The confirmation of a tool call ("? WriteFile ...", "? Shell ...")
    // shows what it confirms (a diff, a command) in a box of its own inside
    // the frame: its question and options come after that box. -1 for
    // another dialog.
    const auto question_of = [&](int open, int end) {
      if (open < 0 || open + 1 >= end || !drawn_at(shot, open + 1, 0, kToolHead)) return -1;
      for (int i = end - 1; i > open; --i) {
        if (drawn_at(shot, i, 0, kInnerBottom)) return i + 1;
      }
      return -1;
    };
    int open = top_of(bottom);
    int asks = question_of(open, bottom);
    // A confirmation asked before the folder was trusted stands right above
    // the trust question, and keeps the keys: Enter answers it first.
    if (const int end = open > 0 ? drawn_above(rows, open - 1) : -1; end >= 0 && frame_column(end) >= 0) {
      const int above = top_of(end);
      if (const int q = question_of(above, end); q >= 0) {
        bottom = end;
        open = above;
        asks = q;
      }
    }
    frame[Region::dialog] = {asks >= 0 ? asks : std::max(open, 0), bottom};
    // What it confirms tells one confirmation from the next (each command
    // of a turn asks under the same question).
    if (asks >= 0) frame.whole_dialog = {std::max(open, 0), bottom};
    frame[Region::transcript] = {0, open - 1};
  }
  // What it prints alone, below a dialog or without one: its last row.
  if (bottom != last) frame[Region::alone] = {last, last};
  // Its frame without the input box, while it resumes a session: the
  // status row above the rule ("? for shortcuts") and the working line
  // above that ("⠋ Resuming session..."), the footer below.
  if (bottom < 0) {
    const int at = above_frame_rows(shot, last);
    if (drawn_at(shot, at, 0, kRule)) {
      const int shortcuts = drawn_above(rows, at - 1);
      frame[Region::status] = {std::max(drawn_above(rows, shortcuts - 1), 0), at};
    }
  }
  return frame;
}

ScreenReading GeminiScreen::read_frame(const pty::ScreenShot& shot) const {
  // Nothing drawn yet, or the screen cleared to draw again: keys typed now
  // are lost.
  if (std::ranges::all_of(shot.rows, [](const std::string& row) { return trim_white_space(row).empty(); })) {
    return {ScreenState::loading};
  }
  const ScreenFrame parts = frame(shot);
  auto reading = match_rules(shot, parts, kRules);
  if (!reading) {
    // Neither its input box nor a dialog at the bottom: a screen half
    // drawn. It draws the conversation first and its frame under it last,
    // the box at the end, after clearing the screen to resume a session
    // (the whole conversation again, from the top): keys typed then are
    // lost.
    if (parts[Region::box].empty() && parts[Region::dialog].empty()) {
      return {ScreenState::loading};
    }
    return {};
  }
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
  // Once the folder is trusted it starts again: the process that asked
  // prints its restart note and, as it quits, "[SessionSummary] ...", and
  // the new one draws its box under them (a log of its own between, at
  // times), and its banner and tips above the box only once it has
  // loaded. Text typed before stays in the box, its Enter is lost.
  if (reading->state == ScreenState::prompt && restarted_before_banner(shot, parts[Region::last_turn])) {
    return {.state = ScreenState::loading, .restart = Restart::gone};
  }
  if (reading->state == ScreenState::error || reading->state == ScreenState::working) {
    reading->under = message_of(shot, parts[Region::last_turn].first);
  }
  if (reading->state == ScreenState::question && reading->question == QuestionKind::other) {
    reading->declining = chooses_no(shot, parts[Region::dialog]);
  }
  // (Under a failed turn's banner the box is drawn too: a message typed
  // after it may stand there unsent.)
  if (reading->state == ScreenState::prompt || reading->state == ScreenState::working ||
      reading->state == ScreenState::error) {
    const auto rows = trimmed_rows(shot);
    if (const auto box = input_box(shot, drawn_above(rows, static_cast<int>(rows.size()) - 1))) {
      std::tie(reading->box, reading->box_text) = box_holds(shot, *box);
    }
  }
  return *std::move(reading);
}

ScreenReading GeminiScreen::read(const pty::ScreenShot& shot) const {
  ScreenReading reading = read_frame(shot);
  // While it loads, what it says of its restart once the folder is
  // trusted: its note as the process that asked quits; that process gone,
  // the paste mode it read keys in off (it turns it off only as it quits,
  // and the new process turns it on only once it drew its box).
  if (reading.state == ScreenState::loading && reading.restart == Restart::none) {
    const auto rows = trimmed_rows(shot);
    const int last = drawn_above(rows, static_cast<int>(rows.size()) - 1);
    if (last >= 0 && row_matches(shot.rows[static_cast<std::size_t>(last)], Match::contains, kRestartNote, 1)) {
      reading.restart = Restart::quitting;
    } else if (!shot.bracketed_paste) {
      reading.restart = Restart::gone;
    }
  }
  return reading;
}

const ScreenReader* Gemini::own_reader() const {
  static const GeminiScreen reader;
  return &reader;
}

}  // namespace kelvo::adapters::clis
