// Codex's screens, as its adapter reads them: a frame finder that knows
// where Codex draws its input box, the status row above it, the banner its
// last turn left, and its dialogs, and a table of rules read in those parts
// only. What Codex draws of itself starts at the screen's first column (its
// box "›", its items "•", its banners "■"); the conversation it shows is
// indented or lies above, and no rule reads it.
#include "core/adapters/clis.h"

#include "base/unicode.h"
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
constexpr std::string_view kBanner = "\xe2\x96\xa0";                         // "■"
// The title row of its screen's header ("╭───╮ >_ OpenAI Codex (v0.177.3)").
constexpr std::string_view kHeader = ">_ OpenAI Codex";

// The last rows of Codex's dialogs: where a dialog ends, the box is not drawn.
constexpr std::string_view kDialogFooters[] = {
    "Press enter to confirm or esc to cancel",  // an approval
    "enter select",                             // a choice ("enter select · esc back")
    "enter continue",                           // the folder's trust
    "Press enter to continue",                  // the sign-in's choices
    "Press esc to",                             // the sign-in's other screens
    "Press enter to save",
};

// A row of the box's footer: the model and folder ("gpt-5 high · /repo",
// or "· ~/repo" under the home folder), or its key hints. The screen Codex
// shows while it loads has only "? for shortcuts" there.
bool footer_row(std::string_view row) {
  return row.starts_with("\xe2\x86\x90 ") ||  // "← for agents · ..."
         row == "? for shortcuts" || row.find(" \xc2\xb7 /") != std::string_view::npos ||
         row.find(" \xc2\xb7 ~") != std::string_view::npos;
}

// Dialogs and banners Codex draws, each in its part of the frame. First
// match wins: a dialog over everything, then the working row, then what the
// last turn left.
constexpr ScreenRule kRules[] = {
    // Sign-in screens, most specific first: each is told apart by its title.
    {Region::dialog, Match::contains, "Paste or type your API key", ScreenState::question, QuestionKind::sign_in},
    {Region::dialog, Match::contains, "Finish signing in via your browser", ScreenState::question,
     QuestionKind::sign_in},
    {Region::dialog, Match::contains, "Sign in with ChatGPT", ScreenState::question, QuestionKind::sign_in},
    {Region::dialog, Match::contains, "Sign in another way", ScreenState::question, QuestionKind::sign_in},
    {Region::dialog, Match::starts_with, "Trust this folder?", ScreenState::question, QuestionKind::trust},
    // Its approval of a command the model asks to run.
    {Region::dialog, Match::equals, "Would you like to run the following command?", ScreenState::question,
     QuestionKind::other},
    // Its Ctrl-C during a turn, without a notify program, asks what becomes
    // of the task.
    {Region::dialog, Match::equals, "Task is still running", ScreenState::question, QuestionKind::other},
    // The screen it shows while it loads: keys typed now are lost.
    {Region::box, Match::equals, "? for shortcuts", ScreenState::loading},
    // At work: its working row ("• Working (3s • esc to interrupt)"), or,
    // while an answer streams, its footer.
    {Region::status, Match::contains, "esc to interrupt)", ScreenState::working},
    {Region::box, Match::starts_with, "\xe2\x86\x90 for agents \xc2\xb7 esc to interrupt", ScreenState::working},
    // The user's interruption is not a failure.
    {Region::last_turn, Match::starts_with, "\xe2\x96\xa0 Conversation interrupted", ScreenState::prompt},
    {Region::last_turn, Match::starts_with, kBanner, ScreenState::error},
};

bool starts_at_first_column(std::string_view raw, std::string_view prefix) { return raw.starts_with(prefix); }

// The box's first row: the last row that starts with "›" at the first
// column with a footer row within the three rows below it. -1 without one.
int box_row(const pty::ScreenShot& shot, const std::vector<std::string_view>& rows) {
  const int n = static_cast<int>(rows.size());
  for (int i = n - 1; i >= 0; --i) {
    if (!starts_at_first_column(shot.rows[static_cast<std::size_t>(i)], kBox)) continue;
    // Between its rules (the footer comes a moment later while it loads).
    if (i > 0 && i + 1 < n && rows[static_cast<std::size_t>(i - 1)].starts_with(kRule) &&
        rows[static_cast<std::size_t>(i + 1)].starts_with(kRule)) {
      return i;
    }
    for (int j = i + 1; j <= std::min(n - 1, i + 3); ++j) {
      if (footer_row(rows[static_cast<std::size_t>(j)])) return i;
    }
  }
  return -1;
}

int last_filled(const std::vector<std::string_view>& rows, int from) {
  while (from >= 0 && rows[static_cast<std::size_t>(from)].empty()) --from;
  return from;
}

}  // namespace

ScreenFrame CodexScreen::frame(const pty::ScreenShot& shot) const {
  ScreenFrame frame;
  const auto rows = trimmed_rows(shot);
  const int n = static_cast<int>(rows.size());
  if (n == 0) return frame;
  const int header = last_row_with(shot, kHeader);

  if (const int box = box_row(shot, rows); box >= 0) {
    // Codex 0.177 draws a rule above and below the box; older ones do not.
    const int top = box > 0 && rows[static_cast<std::size_t>(box - 1)].starts_with(kRule) ? box - 1 : box;
    frame[Region::box] = {top, n - 1};
    const int above = last_filled(rows, top - 1);
    if (above < 0 || above <= header) return frame;
    // The last item above the box: its head row at the first column ("•"
    // work or an answer, "■" a banner) and the indented rows that carry on
    // its words. The head is the status row; the item is what the last
    // turn left.
    int first = above;
    while (first > header + 1 && shot.rows[static_cast<std::size_t>(first)].starts_with("  ") &&
           !rows[static_cast<std::size_t>(first - 1)].empty()) {
      --first;
    }
    frame[Region::status] = {first, first};
    frame[Region::last_turn] = {first, above};
    frame[Region::transcript] = {header + 1, first - 2};
    return frame;
  }

  if (header < 0) {
    // A screen of its own (sign-in, the folder's trust, why it quit): all
    // of it.
    frame[Region::dialog] = {0, n - 1};
    frame[Region::alone] = {0, n - 1};
    return frame;
  }
  // No box under the conversation: a dialog, when one of the last rows is
  // one's footer.
  int last = -1;
  for (int i = last_filled(rows, n - 1), seen = 0; i > header && seen < 3 && last < 0; --i) {
    if (rows[static_cast<std::size_t>(i)].empty()) continue;
    ++seen;
    for (std::string_view footer : kDialogFooters) {
      if (rows[static_cast<std::size_t>(i)].starts_with(footer)) last = i;
    }
  }
  if (last < 0) {
    frame[Region::alone] = {0, n - 1};
    return frame;
  }
  // A dialog under the conversation: its rows, up to a gap of three empty
  // rows (its own rows keep at most two between them).
  int first = last;
  for (int i = last, blank = 0; i > header; --i) {
    if (rows[static_cast<std::size_t>(i)].empty()) {
      if (++blank == 3) break;
    } else {
      blank = 0;
      first = i;
    }
  }
  frame[Region::dialog] = {first, n - 1};
  frame[Region::transcript] = {header + 1, first - 4};
  return frame;
}

ScreenReading CodexScreen::read(const pty::ScreenShot& shot) const {
  const ScreenFrame parts = frame(shot);
  if (auto read = match_rules(shot, parts, kRules)) return *read;
  if (const RowRange box = parts[Region::box]; !box.empty()) {
    // Older versions (no rules around the box) show nothing of their work
    // while an answer streams: the answer is the last item, where a
    // finished turn leaves "Worked for ..." or a banner below it.
    const RowRange status = parts[Region::status];
    if (!shot.rows[static_cast<std::size_t>(box.first)].starts_with(kRule) && !status.empty() &&
        shot.rows[static_cast<std::size_t>(status.first)].starts_with("\xe2\x80\xa2 ")) {  // "• "
      return {ScreenState::working};
    }
    // Until the model and folder show below the box, it still loads.
    for (int i = box.first; i <= box.last; ++i) {
      if (footer_row(trim_white_space(shot.rows[static_cast<std::size_t>(i)]))) return {ScreenState::prompt};
    }
    return {ScreenState::loading};
  }
  // A program that quit before its first screen prints why, alone.
  if (const RowRange alone = parts[Region::alone]; !alone.empty()) {
    const auto rows = trimmed_rows(shot);
    if (const int at = last_row_starting(rows, "Error "); at >= 0) {
      return {ScreenState::error, QuestionKind::other, std::string(rows[static_cast<std::size_t>(at)])};
    }
  }
  return {};
}

const ScreenReader* Codex::own_reader() const {
  static const CodexScreen reader;
  return &reader;
}

}  // namespace kelvo::adapters::clis
