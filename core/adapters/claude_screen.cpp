// Claude Code's screens, as its adapter reads them: its frame, found from
// the bottom of what it drew (the input box between two rules with its
// footer below, or a dialog drawn under a rule where the box was), the
// last turn above the box, and tables of rules tied to the parts of that
// frame, each at the column Claude draws its text at.
//
// What Claude draws, by column (the same in every version the fixtures
// hold):
//   col 0  its rules, rows of "─" and nothing else; the box's first row,
//          "❯" followed by a no-break space and the box's text (the user's
//          message echoed in the transcript has an ordinary space); its
//          working line, a spinner's mark and the verb ("✻ Cooking… (3s");
//          a turn's banner ("∷ API Error: ..."; "● ..." before it had one)
//   col 1  a permission dialog's rows (" Do you want to proceed?"), the
//          trust question's
//   col 2  the box's other rows, its footer ("  ⏵⏵ auto mode on ... · esc
//          to interrupt"), a result line ("  ⎿  Not logged in"), the
//          sign-in dialogs' rows, an answer's rows after its first
// Whatever lies above the frame is the transcript, however it reads.
#include "core/adapters/claude.h"

#include <optional>
#include <tuple>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"

namespace kelvo::adapters::claude {

namespace {

// The reader of its screens (`ClaudeCode::own_reader`).
class ClaudeCodeScreen final : public ScreenReader {
 public:
  ScreenReading read(const pty::ScreenShot& shot) const override;
  ScreenFrame frame(const pty::ScreenShot& shot) const override;
};

using S = ScreenState;
using Q = QuestionKind;

constexpr std::string_view kRuleChar = "\xe2\x94\x80";  // "─"
constexpr std::string_view kPrompt = "\xe2\x9d\xaf";    // "❯"
constexpr std::string_view kNoBreakSpace = "\xc2\xa0";
// The most rows its footer takes under the box (wrapped onto a second one
// at 60 columns).
constexpr int kFooterRows = 2;
// The most rows between a dialog's rule and its last row, when it stands
// above the box.
constexpr int kDialogRows = 40;

// What it shows for itself, most specific first: its dialogs (each told
// apart by its title), the screen it quits with when it cannot reach its
// service, and its working line.
constexpr ScreenRule kScreen[] = {
    {.region = Region::dialog, .match = Match::contains, .text = "Do you want to use this API key?",
     .state = S::question, .question = Q::sign_in, .column = 2},
    {.region = Region::dialog, .match = Match::contains, .text = "Select login method:", .state = S::question,
     .question = Q::sign_in, .column = 2},
    {.region = Region::dialog, .match = Match::contains, .text = "How do you want to sign in?", .state = S::question,
     .question = Q::sign_in, .column = 2},
    // Offered as it starts to a user whose settings keep manual mode; its
    // first option, chosen already, would change those settings: a message
    // typed at it must not reach it.
    {.region = Region::dialog, .match = Match::contains, .text = "Make auto mode your default permission mode?",
     .state = S::question, .column = 2},
    // Older versions (2.1.312) draw its title at a tool permission's column.
    {.region = Region::dialog, .match = Match::contains, .text = "Make auto mode your default permission mode?",
     .state = S::question, .column = 1},
    // Its current wording of the trust question first: the older one is
    // also in the answer it offers ("Yes, I trust this folder").
    {.region = Region::dialog, .match = Match::contains, .text = "Is this a project you created or one you trust?",
     .state = S::question, .question = Q::trust, .column = 1},
    {.region = Region::dialog, .match = Match::contains, .text = "Do you trust the files in this folder",
     .state = S::question, .question = Q::trust, .column = 1},
    // "❯ Yes, I trust this folder" selected, "  Yes, ..." not.
    {.region = Region::dialog, .match = Match::contains, .text = "trust this folder", .state = S::question,
     .question = Q::trust, .column = 1},
    {.region = Region::dialog, .match = Match::contains, .text = "trust this folder", .state = S::question,
     .question = Q::trust, .column = 3},
    // The same questions on a screen without its frame (drawn before it,
    // or by an older version): with no frame there is no transcript, and
    // every row is the program's, at whatever column that version drew it.
    {.region = Region::alone, .match = Match::contains, .text = "Do you want to use this API key?",
     .state = S::question, .question = Q::sign_in},
    {.region = Region::alone, .match = Match::contains, .text = "Select login method:", .state = S::question,
     .question = Q::sign_in},
    {.region = Region::alone, .match = Match::contains, .text = "How do you want to sign in?", .state = S::question,
     .question = Q::sign_in},
    {.region = Region::alone, .match = Match::contains, .text = "Is this a project you created or one you trust?",
     .state = S::question, .question = Q::trust},
    {.region = Region::alone, .match = Match::contains, .text = "Do you trust the files in this folder",
     .state = S::question, .question = Q::trust},
    {.region = Region::alone, .match = Match::contains, .text = "trust this folder", .state = S::question,
     .question = Q::trust},
    // A tool's permission: a command, an edit, a file to create, a fetch.
    {.region = Region::dialog, .match = Match::starts_with, .text = "Do you want to proceed?", .state = S::question,
     .column = 1},
    {.region = Region::dialog, .match = Match::starts_with, .text = "Do you want to create", .state = S::question,
     .column = 1},
    {.region = Region::dialog, .match = Match::starts_with, .text = "Do you want to make this edit",
     .state = S::question, .column = 1},
    {.region = Region::dialog, .match = Match::starts_with, .text = "Do you want to", .state = S::question,
     .column = 1},
    // A permission dialog taller than the screen (a command of many
    // lines): its rule scrolled off the top, it is all the screen shows.
    {.region = Region::alone, .match = Match::starts_with, .text = "Do you want to proceed?", .state = S::question,
     .column = 1},
    {.region = Region::alone, .match = Match::starts_with, .text = "Do you want to create", .state = S::question,
     .column = 1},
    {.region = Region::alone, .match = Match::starts_with, .text = "Do you want to make this edit",
     .state = S::question, .column = 1},
    {.region = Region::alone, .match = Match::starts_with, .text = "Do you want to", .state = S::question,
     .column = 1},
    {.region = Region::alone, .match = Match::contains, .text = "Unable to connect to Anthropic services",
     .state = S::error},
};

// Its working line above the box ("✢ Cooking… (3s", "✻ 529 Overloaded. ·
// retrying in 3s", or the verb alone as the turn starts, "· Booping…");
// a message typed meanwhile hides the footer's "esc to interrupt", so the
// line alone says so then. (The line a turn ends with says how long it
// took: "✻ Worked for 9s · done".)
constexpr ScreenRule kWorking[] = {
    {.region = Region::status, .match = Match::contains, .text = "\xe2\x80\xa6 (", .state = S::working,
     .column = 0},  // "… ("
    {.region = Region::status, .match = Match::ends_with, .text = "\xe2\x80\xa6", .state = S::working,
     .column = 0},  // "…"
    {.region = Region::status, .match = Match::contains, .text = " \xc2\xb7 retrying in ", .state = S::working,
     .column = 0},  // " · retrying in "
};
// Its footer, below the box's lower rule, while it works.
constexpr ScreenRule kWorkingFooter[] = {
    {.region = Region::box, .match = Match::contains, .text = "esc to interrupt", .state = S::working, .column = 2},
};

// After a failed turn its empty box says so instead of being blank: the
// box's first row is the hint and nothing else.
constexpr ScreenRule kFailedBox[] = {
    {.region = Region::box, .match = Match::equals, .text = "\xe2\x9d\xaf\xc2\xa0Once fixed, resend your message",
     .state = S::error, .column = 0},
    {.region = Region::box, .match = Match::equals, .text = "\xe2\x9d\xaf\xc2\xa0Resend your message to try again",
     .state = S::error, .column = 0},
};

// What its empty box shows in grey, which is no text of the user's.
constexpr std::string_view kPlaceholders[] = {
    "Once fixed, resend your message",
    "Resend your message to try again",
    "Press up to edit queued messages",
};

// The last row of the dialog that stands above the box once a message was
// typed while it asks.
constexpr std::string_view kDialogOverBox = "Send or clear your message to answer";

// The starts of a failed turn's banner, at their columns: "∷ API Error:
// ..." (its wrapped rows follow at col 2), before that an answer's "● ",
// and a result line ("  ⎿  Not logged in · Please run /login").
struct BannerMark {
  std::string_view mark;
  int column;
};
constexpr BannerMark kBannerMarks[] = {
    {"\xe2\x88\xb7 ", 0},  // "∷ "
    {"\xe2\x97\x8f ", 0},  // "● "
    {"\xe2\x8e\xbf ", 2},  // "⎿ "
};
// What it draws under a turn the user stopped, by an interrupt or by
// declining a dialog with any of its keys ("  ⎿  Interrupted · What should
// Claude do instead?", or after "∷ " where a stream was cut).
constexpr std::string_view kStoppedTurn = "Interrupted \xc2\xb7 What should Claude do instead?";
constexpr BannerMark kStoppedMarks[] = {
    {"\xe2\x8e\xbf", 2},  // "⎿"
    {"\xe2\x88\xb7", 0},  // "∷"
};
// What its footer says when that is the reason.
constexpr std::string_view kStatusWhy[] = {"Not logged in \xc2\xb7 run /login"};

std::string_view raw(const pty::ScreenShot& shot, int i) { return shot.rows[static_cast<std::size_t>(i)]; }

// One of its rules: "─" from the left edge to the end, nothing else.
bool is_rule(std::string_view row) {
  if (row.size() < 3 * kRuleChar.size()) return false;
  for (std::size_t at = 0; at < row.size(); at += kRuleChar.size()) {
    if (row.substr(at, kRuleChar.size()) != kRuleChar) return false;
  }
  return true;
}

// The box's first row: "❯" at the left edge, alone or followed by a
// no-break space.
// The column of the first character drawn on `row` (a blank row's is
// past its end).
int indent(std::string_view row) {
  int column = 0;
  for (std::size_t at = 0; at < row.size();) {
    if (!is_white_space(next_char(row, at))) return column;
    ++column;
  }
  return column + 1000;
}

bool is_box_row(std::string_view row) {
  if (!row.starts_with(kPrompt)) return false;
  const std::string_view rest = row.substr(kPrompt.size());
  return rest.empty() || rest.starts_with(kNoBreakSpace);
}

// The user's message in the transcript: "❯ " at the left edge.
bool is_message_row(std::string_view row) {
  return row.starts_with(kPrompt) && row.substr(kPrompt.size()).starts_with(' ');
}

// The marks its working line starts with at the left edge (a spinner's
// frames).
bool is_working_line(std::string_view row) {
  for (std::string_view mark : {"\xc2\xb7 ", "\xe2\x9c\xa2 ", "\xe2\x9c\xb3 ", "\xe2\x9c\xb6 ", "\xe2\x9c\xbb ",
                                "\xe2\x9c\xbd ", "* "}) {  // "· ", "✢ ", "✳ ", "✶ ", "✻ ", "✽ ", "* "
    if (row.starts_with(mark)) return true;
  }
  return false;
}

// Where the bottom of the screen puts its frame.
struct Layout {
  int last = -1;    // the last row that holds text
  int bottom = -1;  // the lowest rule: the box's lower one, or a dialog's
  bool box = false;  // the input box stands above `bottom`
  int top = -1;     // the box's upper rule; -1 when scrolled off the top
};

Layout layout(const pty::ScreenShot& shot) {
  Layout at;
  at.last = static_cast<int>(shot.rows.size()) - 1;
  while (at.last >= 0 && is_blank(raw(shot, at.last))) --at.last;
  at.bottom = at.last;
  while (at.bottom >= 0 && !is_rule(raw(shot, at.bottom))) --at.bottom;
  if (at.bottom < 0) return at;
  // The box: its first row right under the rule above, the others drawn
  // from col 2 (or blank), as many as the text typed into it takes.
  for (int i = at.bottom - 1; i >= 0; --i) {
    const std::string_view row = raw(shot, i);
    if (is_rule(row)) {
      if (i + 1 < at.bottom && is_box_row(raw(shot, i + 1))) {
        at.box = true;
        at.top = i;
      }
      break;
    }
    if (is_box_row(row) || indent(row) >= 2) {
      // Taller than the screen, the box scrolled its upper rule and first
      // rows off the top: it is every row above its lower rule, and under
      // that rule only its footer stands (drawn from col 2, a row or two
      // as wide as the terminal is), where a dialog has its many rows.
      if (i == 0 && at.bottom < at.last && at.last - at.bottom <= kFooterRows &&
          indent(raw(shot, at.bottom + 1)) == 2) {
        at.box = true;
      }
      continue;
    }
    break;  // something drawn at the left edge: no row of the box
  }
  return at;
}

}  // namespace

ScreenFrame ClaudeCodeScreen::frame(const pty::ScreenShot& shot) const {
  ScreenFrame frame;
  const Layout at = layout(shot);
  if (at.last < 0) return frame;
  if (at.bottom < 0) {
    // Its first screen, or the one it quits with: no frame yet.
    frame[Region::alone] = {0, at.last};
    return frame;
  }
  if (!at.box) {
    // A dialog, drawn under a rule where the box was.
    frame[Region::dialog] = {at.bottom, at.last};
    frame[Region::transcript] = {0, at.bottom - 1};
    return frame;
  }
  if (at.top < 0) {
    // The box fills the screen above its footer.
    frame[Region::box] = {0, at.last};
    return frame;
  }
  const int top = at.top;
  frame[Region::box] = {top, at.last};
  // A dialog may stand above the box, under its own rule: a message typed
  // while it asks brings the box back under it, with a hint as the
  // dialog's last row.
  int above = top - 1;
  while (above >= 0 && is_blank(raw(shot, above))) --above;
  if (above >= 0) {
    if (const auto hint = drawn_at(raw(shot, above), 2); hint && hint->starts_with(kDialogOverBox)) {
      for (int i = above - 1; i >= 0 && above - i <= kDialogRows; --i) {
        if (!is_rule(raw(shot, i))) continue;
        frame[Region::dialog] = {i, top - 1};
        frame[Region::transcript] = {0, i - 1};
        return frame;
      }
    }
  }
  // Its working line: the last row above the box drawn at the left edge,
  // when a spinner's mark starts it, with the rows it wraps onto (drawn
  // further right) below it.
  if (above >= 0) {
    int line = above;
    while (line > 0 && indent(raw(shot, line)) >= 2 && !is_blank(raw(shot, line))) --line;
    if (is_working_line(raw(shot, line))) frame[Region::status] = {line, above};
  }
  // The last turn: from the user's message (a "❯ " at the left edge) down
  // to the box; without one, the block of rows just above the box.
  int turn = top - 1;
  while (turn >= 0 && !is_message_row(raw(shot, turn))) --turn;
  if (turn < 0) {
    turn = std::max(above, 0);
    while (turn > 0 && !is_blank(raw(shot, turn - 1))) --turn;
  }
  frame[Region::last_turn] = {turn, top - 1};
  frame[Region::transcript] = {0, turn - 1};
  return frame;
}

namespace {

// What the box holds: its rows' text from col 2, joined by line ends;
// empty when it shows only a hint.
std::pair<BoxState, std::string> box_content(const pty::ScreenShot& shot, const Layout& at) {
  std::string text;
  for (int i = at.top + 1; i < at.bottom; ++i) {
    std::string_view row = raw(shot, i);
    if (i == at.top + 1 && at.top >= 0) {
      row.remove_prefix(kPrompt.size());
      if (row.starts_with(kNoBreakSpace)) row.remove_prefix(kNoBreakSpace.size());
    } else {
      for (int n = 0; n < 2 && row.starts_with(' '); ++n) row.remove_prefix(1);
    }
    if (i > at.top + 1) text += '\n';
    text.append(trim_white_space_end(row));
  }
  const std::string_view held = trim_white_space(text);
  for (std::string_view hint : kPlaceholders) {
    if (held == hint) return {BoxState::empty, {}};
  }
  if (held.empty()) return {BoxState::empty, {}};
  return {BoxState::holds, std::string(held)};
}

// The banner the failed turn left, the lowest in the last turn (a message
// of the user's echoed above it may hold the same marks), its wrapped rows
// with it, without its mark.
std::optional<std::string> failed_turn_why(const pty::ScreenShot& shot, const RowRange& turn) {
  if (turn.empty()) return std::nullopt;
  for (int i = turn.last; i >= turn.first; --i) {
    for (const BannerMark& m : kBannerMarks) {
      const auto drawn = drawn_at(raw(shot, i), m.column);
      if (!drawn || !drawn->starts_with(m.mark)) continue;
      std::string words(trim_white_space(drawn->substr(m.mark.size())));
      for (int j = i + 1; j <= turn.last; ++j) {
        // Its wrapped rows: drawn further right, up to a blank row.
        const std::string_view next = raw(shot, j);
        if (is_blank(next) || indent(next) <= m.column) break;
        words += ' ';
        words.append(trim_white_space(next));
      }
      return words;
    }
  }
  return std::nullopt;
}

bool is_stopped_mark(std::string_view row) {
  for (const BannerMark& m : kStoppedMarks) {
    const auto drawn = drawn_at(row, m.column);
    if (drawn && drawn->starts_with(m.mark) && trim_white_space(drawn->substr(m.mark.size())) == kStoppedTurn) {
      return true;
    }
  }
  return false;
}

// The rows [first, last] of the block of rows that ends at or above `below`
// (blank rows between skipped), within the turn.
RowRange block_above(const pty::ScreenShot& shot, const RowRange& turn, int below) {
  int last = below;
  while (last > turn.first && is_blank(raw(shot, last))) --last;
  int first = last;
  while (first > turn.first + 1 && !is_blank(raw(shot, first - 1))) --first;
  return {first, last};
}

// Whether the last turn shows it was stopped by the user: the last row of
// its last block (the program's own; the answer's rows above may say
// anything) is the mark. (An older version draws its closing line below
// the mark, where it reads as an answer's row: not read.)
bool turn_shows_stopped(const pty::ScreenShot& shot, const RowRange& turn) {
  if (turn.empty()) return false;
  const RowRange last = block_above(shot, turn, turn.last);
  return last.first > turn.first && is_stopped_mark(raw(shot, last.last));
}

// A dialog's own words: its rows down to the one that asks (the command or
// the file it asks about, and its question). The options and key hints
// under that row are redrawn piece by piece as the user moves the choice
// ("❯ 4. No"), and a frame caught between two pieces is still the same
// dialog, not another under the same title.
std::string asking_words(const pty::ScreenShot& shot, const RowRange& dialog, std::string_view asks) {
  for (int i = dialog.first; i <= dialog.last; ++i) {
    if (raw(shot, i).find(asks) != std::string_view::npos) return words_of_rows(shot, dialog.first, i + 1);
  }
  return words_of_rows(shot, dialog.first, dialog.last + 1);
}

// Whether the option chosen in the dialog is its "No" ("❯ 4. No", "❯ 3. No,
// and tell Claude what to do differently").
bool chooses_no(const pty::ScreenShot& shot, const RowRange& dialog) {
  for (int i = dialog.first; i <= dialog.last; ++i) {
    std::string_view row = trim_white_space(raw(shot, i));
    if (!row.starts_with(kPrompt)) continue;
    row = trim_white_space(row.substr(kPrompt.size()));
    std::size_t digits = 0;
    while (digits < row.size() && row[digits] >= '0' && row[digits] <= '9') ++digits;
    if (digits == 0 || !row.substr(digits).starts_with(". No")) return false;
    const std::string_view rest = row.substr(digits + 4);
    return rest.empty() || rest.starts_with(',') || rest.starts_with(' ');
  }
  return false;
}

}  // namespace

ScreenReading ClaudeCodeScreen::read(const pty::ScreenShot& shot) const {
  const ScreenFrame parts = frame(shot);
  const Layout at = layout(shot);
  ScreenReading out;
  if (auto reading = match_rules(shot, parts, kScreen)) {
    const RowRange alone = parts[Region::alone];
    if (reading->state == S::error && !alone.empty()) {
      // It quits with this, and why a row or two below.
      for (int i = last_row_with(shot, reading->what) + 1; i > 0 && i <= alone.last; ++i) {
        if (is_blank(raw(shot, i))) continue;
        reading->what += ": ";
        reading->what.append(trim_white_space(raw(shot, i)));
        break;
      }
    }
    out = std::move(*reading);
    if (out.state == S::question) {
      const RowRange dialog = parts[Region::dialog].empty() ? parts[Region::alone] : parts[Region::dialog];
      out.dialog = asking_words(shot, dialog, out.what);
      out.declining = chooses_no(shot, dialog);
    }
  } else if (parts[Region::box].empty()) {
    return {};
  } else {
    ScreenFrame footer;
    footer[Region::box] = {at.bottom + 1, at.last};
    if (match_rules(shot, parts, kWorking) || match_rules(shot, footer, kWorkingFooter)) {
      out.state = S::working;
    } else if (match_rules(shot, parts, kFailedBox)) {
      out.state = S::error;
      // A result line that tells of the user's own interruption is no reason.
      if (auto why = failed_turn_why(shot, parts[Region::last_turn]); why && !why->ends_with("interrupted")) {
        out.what = std::move(*why);
      } else {
        for (int i = footer[Region::box].first; i <= footer[Region::box].last && out.what.empty(); ++i) {
          for (std::string_view text : kStatusWhy) {
            if (row_matches(raw(shot, i), Match::contains, text)) out.what = text;
          }
        }
      }
      // The box's hint is no banner: without one, the words stay untold.
    } else {
      out.state = S::prompt;
      out.turn_stopped = turn_shows_stopped(shot, parts[Region::last_turn]);
    }
  }
  if (at.box) std::tie(out.box, out.box_text) = box_content(shot, at);
  return out;
}

const ScreenReader* ClaudeCode::own_reader() const {
  static const ClaudeCodeScreen reader;
  return &reader;
}

}  // namespace kelvo::adapters::claude
