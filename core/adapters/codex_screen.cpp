// Codex's screens, as its adapter reads them: a frame finder that knows
// where Codex draws its input box, the status row above it, the banner its
// last turn left, and its dialogs, and a table of rules read in those parts
// only. Codex draws its box, footer and dialogs at the screen's bottom
// edge: the frame is found from there, upwards, and every landmark is
// matched at the column Codex draws it (its box "›", items "•" and banners
// "■" at the first column; dialogs' and footers' text at the third). What
// lies above the frame is the conversation, whatever it holds, and no
// rule reads it: a message of two rows whose second names a folder is no
// box footer, an answer quoting a banner is no banner. Where the frame shows
// only the prompt, the state Codex announced of itself last
// (`ScreenShot::announced`) tells whether its turn still owes work.
#include "core/adapters/clis.h"

#include <algorithm>
#include <optional>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters::clis {

namespace {

// The reader of its screens (`Codex::own_reader`).
class CodexScreen final : public ScreenReader {
 public:
  ScreenReading read(const pty::ScreenShot& shot) const override;
  ScreenFrame frame(const pty::ScreenShot& shot) const override;
};

}  // namespace

namespace {

constexpr std::string_view kRule = "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";  // "───"
constexpr std::string_view kBox = "\xe2\x80\xba";                            // "›"
// The title row of its screen's header ("╭───╮ >_ OpenAI Codex (v0.177.3)"),
// drawn at the third column.
constexpr std::string_view kHeader = ">_ OpenAI Codex";
constexpr std::string_view kWaitingForStartup = "Waiting for startup";

// Codex draws its own items at the first column ("›" the box and the
// user's messages, "•" work and answers, "■" banners, "───" the box's
// rules), its dialogs' and footers' text at the third; what the
// conversation carries on (an answer's next rows) is indented further or
// at the third column, never at the first.
constexpr int kOwn = 0;
constexpr int kText = 2;

// The last rows of Codex's dialogs, at the third column: where a dialog
// ends, the box is not drawn.
constexpr std::string_view kDialogFooters[] = {
    "Press enter to confirm or esc to cancel",  // an approval
    "enter select",                             // a choice ("enter select · esc back")
    "enter continue",                           // the folder's trust
    "Press enter to continue",                  // the sign-in's choices
    "Press esc to",                             // the sign-in's other screens
    "Press enter to save",
};

std::string_view raw(const pty::ScreenShot& shot, int i) { return shot.rows[static_cast<std::size_t>(i)]; }

bool blank(const pty::ScreenShot& shot, int i) { return is_blank(raw(shot, i)); }

bool own_item(const pty::ScreenShot& shot, int i, std::string_view head) {
  return row_matches(raw(shot, i), Match::starts_with, head, kOwn);
}

bool rule_row(const pty::ScreenShot& shot, int i) { return own_item(shot, i, kRule); }

// The marks that open each item of the conversation, at the first column:
// "›" a message, "•" work or an answer, "■" a banner, "▸" the summary of a
// turn's work, "✔" and "✗" a command approved or declined. An item's next
// rows carry on its words, indented, except a banner's: its words wrap at
// the first column, whatever they begin with (a JSON body wraps within its
// text). Only a mark tells an item's first row.
constexpr std::string_view kItemMarks[] = {
    "\xe2\x80\xba ", "\xe2\x80\xa2 ", "\xe2\x96\xa0 ", "\xe2\x96\xb8 ", "\xe2\x9c\x94 ", "\xe2\x9c\x97 ",
};

bool item_head(const pty::ScreenShot& shot, int i) {
  return std::ranges::any_of(kItemMarks, [&](std::string_view mark) { return own_item(shot, i, mark); });
}

// A row of the box's footer, at the third column: the model and folder
// ("gpt-5 high · /repo", or "· ~/repo" under the home folder), or its key
// hints. The screen Codex shows while it loads has only "? for shortcuts"
// there; older versions keep it as their only hint ("? for shortcuts" and,
// at the right edge, "⚠ 2 warnings"). While the user types, the hints give way and only the notes at
// the right edge ("⚠ 2 warnings · f2 to view") stay. A message sent while
// it still starts is held in the box over "Waiting for startup · esc
// cancel".
bool footer_row(const pty::ScreenShot& shot, int i) {
  const std::string_view row = raw(shot, i);
  if (const auto text = drawn_at(row, kText)) {
    return text->starts_with("\xe2\x86\x90 ") ||  // "← for agents · ..."
           text->starts_with("? for shortcuts") || text->starts_with(kWaitingForStartup) ||
           text->find(" \xc2\xb7 /") != std::string_view::npos ||
           text->find(" \xc2\xb7 ~") != std::string_view::npos;
  }
  // Only a note at the right edge: nothing drawn up to the footer's text
  // column, and the note's end at the screen's right edge (Codex keeps
  // its last column free), however wide the terminal was made: at 80
  // columns the note begins at the 55th, at 50 at the 25th.
  const std::string_view trimmed = trim_white_space(row);
  return !trimmed.empty() && static_cast<int>(char_count(row) - char_count(trimmed)) > kText &&
         static_cast<int>(char_count(row)) >= shot.cols - 1;
}

// The footer's model and folder row ("gpt-5 high · /repo · the task's
// title"), drawn right under the box's bottom rule (older versions: under
// an empty row).
bool model_row(const pty::ScreenShot& shot, int i) {
  const auto text = drawn_at(raw(shot, i), kText);
  if (!text || (text->find(" \xc2\xb7 /") == std::string_view::npos && text->find(" \xc2\xb7 ~") == std::string_view::npos)) {
    return false;
  }
  return i > 0 && (rule_row(shot, i - 1) || blank(shot, i - 1));
}

// The first row above the box's footer, found from the screen's bottom
// edge: its hint rows, and its model and folder row, which a long folder
// and the task's title make wider than the screen: it carries on in the
// rows under it, at the third column.
int above_footer(const pty::ScreenShot& shot, int last) {
  // More rows than the widest folder and title take.
  constexpr int kCarriedOn = 4;
  int r = last;
  while (r >= 0) {
    if (footer_row(shot, r)) {
      --r;
      continue;
    }
    int k = r;
    while (k >= 0 && r - k < kCarriedOn && drawn_at(raw(shot, k), kText) && !footer_row(shot, k)) --k;
    if (k == r || k < 0 || !model_row(shot, k)) break;
    r = k - 1;
  }
  return r;
}

int last_filled(const pty::ScreenShot& shot, int from) {
  while (from >= 0 && blank(shot, from)) --from;
  return from;
}

struct Box {
  int top = -1;        // its first row (the rule above it, or its "›" row)
  bool rules = false;  // drawn between rules (Codex 0.177), not as older ones
  int first = -1;      // its text's rows: the "›" row ...
  int last = -1;       // ... to the last row of the typed text
};

// The box, found from the screen's bottom edge, where Codex draws it: its
// footer rows last, and right above them the box, between its rules or
// (older versions) its "›" rows and an empty row. While it loads the
// footer may not be drawn yet: then the bottom rule ends the screen.
// Anything higher up (a user's message of two rows whose second names a
// folder) is transcript, even when it looks like a box.
std::optional<Box> find_box(const pty::ScreenShot& shot, int last) {
  int r = above_footer(shot, last);
  if (rule_row(shot, r)) {
    // Between its rules: the "›" row and the typed text's next rows.
    for (int i = r - 1; i >= 0 && i >= r - 12; --i) {
      if (rule_row(shot, i)) {
        if (i + 1 < r && own_item(shot, i + 1, kBox)) return Box{i, true, i + 1, r - 1};
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  if (r == last) return std::nullopt;  // no footer and no rule: no box
  if (r >= 0 && blank(shot, r)) --r;
  // Older versions: the "›" row, then the typed text's next rows indented.
  for (int i = r; i >= 0 && i >= r - 10; --i) {
    if (own_item(shot, i, kBox)) return Box{i, false, i, r};
    if (drawn_at(raw(shot, i), kOwn)) return std::nullopt;  // another item of its own
  }
  return std::nullopt;
}

// What the box holds. Codex draws a placeholder in an empty box ("Ask
// Codex to do anything", or another suggestion) with the cursor right
// after "› "; typed text moves the cursor past it. The text: the "›" row
// after "› ", the next rows as drawn, trimmed, joined by line ends (an
// Enter taken as a new line leaves an empty last row, kept).
void read_box(const pty::ScreenShot& shot, const Box& box, ScreenReading& reading) {
  if (box.first < 0 || box.last < box.first) return;
  constexpr int kAfterMark = 2;  // "› "
  if (box.first == box.last && shot.cursor_row == box.first && shot.cursor_col == kAfterMark) {
    reading.box = BoxState::empty;
    return;
  }
  std::string text;
  for (int i = box.first; i <= box.last; ++i) {
    std::string_view row = raw(shot, i);
    if (i == box.first) row = row.substr(std::min(row.size(), kBox.size()));
    if (i > box.first) text += '\n';
    text += trim_white_space(row);
  }
  // The typed text ends where the cursor is: rows under it are the box's
  // own padding, not empty lines the user typed.
  if (shot.cursor_row >= box.first && shot.cursor_row < box.last) {
    std::size_t cut = 0;
    for (int i = box.first; i <= shot.cursor_row; ++i) cut = text.find('\n', cut) + 1;
    if (cut > 0) text.resize(cut - 1);
  }
  reading.box = BoxState::holds;
  reading.box_text = std::move(text);
}

// Its header's title, the topmost one: a resumed conversation's messages
// come below it.
int header_row(const pty::ScreenShot& shot) {
  for (int i = 0; i < static_cast<int>(shot.rows.size()); ++i) {
    if (row_matches(raw(shot, i), Match::starts_with, kHeader, kText)) return i;
  }
  return -1;
}

// Dialogs and banners Codex draws, each in its part of the frame and at
// its column. First match wins: a dialog over everything, then the working
// row, then what the last turn left.
constexpr ScreenRule kRules[] = {
    // Sign-in screens, most specific first: each is told apart by its title.
    {.region = Region::dialog, .match = Match::contains, .text = "Paste or type your API key",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = kText},
    {.region = Region::dialog, .match = Match::starts_with, .text = "Finish signing in via your browser",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = kText},
    // The first choice, selected ("> 1.") or not.
    {.region = Region::dialog, .match = Match::contains, .text = "Sign in with ChatGPT",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = kOwn},
    {.region = Region::dialog, .match = Match::contains, .text = "Sign in with ChatGPT",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = kText},
    {.region = Region::dialog, .match = Match::equals, .text = "Sign in another way",
     .state = ScreenState::question, .question = QuestionKind::sign_in, .column = kText},
    {.region = Region::dialog, .match = Match::starts_with, .text = "Trust this folder?",
     .state = ScreenState::question, .question = QuestionKind::trust, .column = kText},
    // Its approval of a command the model asks to run.
    {.region = Region::dialog, .match = Match::equals, .text = "Would you like to run the following command?",
     .state = ScreenState::question, .question = QuestionKind::other, .column = kText},
    // Its Ctrl-C during a turn, without a notify program, asks what becomes
    // of the task.
    {.region = Region::dialog, .match = Match::equals, .text = "Task is still running",
     .state = ScreenState::question, .question = QuestionKind::other, .column = kText},
    // The screen it shows while it loads: keys typed now are lost.
    {.region = Region::box, .match = Match::equals, .text = "? for shortcuts", .state = ScreenState::loading,
     .column = kText},
    // A message sent while it loads: it holds the message in the box until
    // it has started, then takes it as its first turn.
    {.region = Region::box, .match = Match::starts_with, .text = kWaitingForStartup, .state = ScreenState::loading,
     .column = kText},
    // At work: its working row ("• Working (3s • esc to interrupt)"), or,
    // while an answer streams, its footer.
    {.region = Region::status, .match = Match::contains, .text = "esc to interrupt)", .state = ScreenState::working,
     .column = kOwn},
    {.region = Region::box, .match = Match::starts_with, .text = "\xe2\x86\x90 for agents \xc2\xb7 esc to interrupt",
     .state = ScreenState::working, .column = kText},
    // ... and while the user types during the stream, the hints that take
    // its place: the box holds a message to queue, the answer streams on.
    {.region = Region::box, .match = Match::starts_with, .text = "tab to queue message \xc2\xb7 esc to interrupt",
     .state = ScreenState::working, .column = kText},
    // The user's interruption is not a failure.
    {.region = Region::last_turn, .match = Match::starts_with, .text = "\xe2\x96\xa0 Conversation interrupted",
     .state = ScreenState::prompt, .column = kOwn},
    {.region = Region::last_turn, .match = Match::starts_with, .text = "\xe2\x96\xa0",  // "■"
     .state = ScreenState::error, .column = kOwn},
};

}  // namespace

ScreenFrame CodexScreen::frame(const pty::ScreenShot& shot) const {
  ScreenFrame frame;
  const int n = static_cast<int>(shot.rows.size());
  const int last = last_filled(shot, n - 1);
  if (last < 0) return frame;
  const int header = header_row(shot);

  if (const auto box = find_box(shot, last)) {
    frame[Region::box] = {box->top, n - 1};
    const int above = last_filled(shot, box->top - 1);
    if (above < 0 || above <= header) return frame;
    // The last item above the box: its head row, with its mark at the
    // first column ("•" work or an answer, "■" a banner), and the rows that
    // carry on its words, however many (a banner's at the first column
    // too). The head is the status row; the item is what the last turn
    // left. Items stand apart by an empty row.
    int first = above;
    while (first > header + 1 && !item_head(shot, first) && !blank(shot, first - 1)) --first;
    frame[Region::status] = {first, first};
    frame[Region::last_turn] = {first, above};
    frame[Region::transcript] = {header + 1, first - 2};
    return frame;
  }

  // No box at the bottom: a dialog, when one of its last rows is a
  // dialog's footer at the third column.
  int footer = -1;
  for (int i = last, seen = 0; i > header && seen < 3 && footer < 0; --i) {
    if (blank(shot, i)) continue;
    ++seen;
    for (std::string_view f : kDialogFooters) {
      if (row_matches(raw(shot, i), Match::starts_with, f, kText)) footer = i;
    }
  }
  if (footer < 0) {
    frame[Region::alone] = {0, n - 1};
    return frame;
  }
  if (header < 0) {
    // A screen of its own (sign-in, the folder's trust): all of it.
    frame[Region::dialog] = {0, n - 1};
    frame[Region::alone] = {0, n - 1};
    return frame;
  }
  // A dialog under the conversation: its rows, up to a gap of three empty
  // rows (its own rows keep at most two between them).
  int first = footer;
  for (int i = footer, gap = 0; i > header; --i) {
    if (blank(shot, i)) {
      if (++gap == 3) break;
    } else {
      gap = 0;
      first = i;
    }
  }
  frame[Region::dialog] = {first, n - 1};
  frame[Region::transcript] = {header + 1, first - 4};
  return frame;
}

namespace {

ScreenReading read_state(const pty::ScreenShot& shot, const ScreenFrame& parts);

// Whether the last thing above the box is the picture Codex draws under
// its header as it starts, before any conversation: rows of braille dots
// (U+2800 to U+28FF) and spaces, nothing else. No item of a conversation
// is drawn in those alone: a message, work, an answer and a banner all
// start with their mark at the first column.
bool start_picture(const pty::ScreenShot& shot, const ScreenFrame& parts) {
  const RowRange picture = parts[Region::last_turn];
  if (picture.empty()) return false;
  for (int i = picture.first; i <= picture.last; ++i) {
    const std::string_view row = raw(shot, i);
    for (std::size_t at = 0; at < row.size();) {
      const char32_t c = next_char(row, at);
      if (c != U' ' && (c < 0x2800 || c > 0x28ff)) return false;
    }
  }
  return true;
}

// Whether the option the dialog has chosen declines it: the numbered row
// Codex marks with "›" at the first column is its "No" ("› 3. No, and
// tell Codex what to do differently (esc)"). Enter there cancels the
// command as Esc does, and the turn that asked ends interrupted. (A
// message's "›" above the dialog is no option.)
bool chooses_no(const pty::ScreenShot& shot, const RowRange& dialog) {
  for (int i = dialog.first; !dialog.empty() && i <= dialog.last; ++i) {
    if (!own_item(shot, i, kBox)) continue;
    std::string_view row = trim_white_space(raw(shot, i).substr(kBox.size()));
    const std::size_t digits = row.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || !row.substr(digits).starts_with(". ")) continue;
    return row.substr(digits).starts_with(". No");
  }
  return false;
}

}  // namespace

ScreenReading CodexScreen::read(const pty::ScreenShot& shot) const {
  const ScreenFrame parts = frame(shot);
  ScreenReading reading = read_state(shot, parts);
  if (reading.state == ScreenState::question && reading.question == QuestionKind::other) {
    reading.declining = chooses_no(shot, parts[Region::dialog]);
  }
  // Codex announces its turn's work ("state=working", until "done", "idle"
  // or "error") beside frames that show nothing of it but the prompt's
  // hints: the hints row drawn empty as each key typed during the turn is
  // drawn, a message it holds for the turn under way ("Messages to be
  // submitted after next tool call", "Queued follow-up inputs") above an
  // empty box. Work owed is no prompt. But older versions also announce
  // "working" a moment as they start, before any message, while their
  // start picture still stands above the box: no turn is under way there,
  // and the picture goes once a message is taken.
  if (reading.state == ScreenState::prompt && shot.announced == "working" && !start_picture(shot, parts)) {
    reading.state = ScreenState::working;
  }
  if (reading.state == ScreenState::prompt || reading.state == ScreenState::working) {
    if (const auto box = find_box(shot, last_filled(shot, static_cast<int>(shot.rows.size()) - 1))) {
      read_box(shot, *box, reading);
    }
  }
  return reading;
}

namespace {

ScreenReading read_state(const pty::ScreenShot& shot, const ScreenFrame& parts) {
  if (auto read = match_rules(shot, parts, kRules)) return *read;
  if (const RowRange box = parts[Region::box]; !box.empty()) {
    // Older versions (no rules around the box) show nothing of their work
    // while an answer streams: the answer is the last item, where a
    // finished turn leaves "Worked for ..." or a banner below it.
    const RowRange status = parts[Region::status];
    if (!rule_row(shot, box.first) && !status.empty() && own_item(shot, status.first, "\xe2\x80\xa2 ")) {  // "• "
      return {ScreenState::working};
    }
    // Until the model and folder show below the box, it still loads.
    for (int i = box.first; i <= box.last; ++i) {
      if (footer_row(shot, i) && drawn_at(raw(shot, i), kText)) return {ScreenState::prompt};
    }
    return {ScreenState::loading};
  }
  // A program that quit before its first screen prints why, alone.
  if (const RowRange alone = parts[Region::alone]; !alone.empty()) {
    for (int i = alone.last; i >= alone.first; --i) {
      if (const auto text = drawn_at(raw(shot, i), kOwn); text && text->starts_with("Error ")) {
        return {ScreenState::error, QuestionKind::other, std::string(trim_white_space(*text))};
      }
    }
  }
  return {};
}

}  // namespace

const ScreenReader* Codex::own_reader() const {
  static const CodexScreen reader;
  return &reader;
}

}  // namespace kelvo::adapters::clis
