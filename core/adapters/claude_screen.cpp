// Claude Code's screens, as its adapter reads them: its frame (the input
// box between two rules with its footer below, the last turn above it, or
// a dialog drawn under a rule where the box was), and tables of rules tied
// to the parts of that frame.
#include "core/adapters/claude.h"

#include "base/unicode.h"

namespace kelvo::adapters::claude {

namespace {

// The reader of its screens (`ClaudeCode::own_reader`).
class ClaudeCodeScreen final : public ScreenReader {
 public:
  ScreenReading read(const pty::ScreenShot& shot) const override;
  ScreenFrame frame(const pty::ScreenShot& shot) const override;
};

}  // namespace

namespace {

using S = ScreenState;
using Q = QuestionKind;

constexpr std::string_view kRule = "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";  // "───"
constexpr std::string_view kPrompt = "\xe2\x9d\xaf";                         // "❯"
// The most rows a message typed into the box takes before the box scrolls.
constexpr int kBoxRows = 24;

// What it shows for itself, most specific first: its dialogs (each told
// apart by its title), the screen it quits with when it cannot reach its
// service, and its working line.
constexpr ScreenRule kScreen[] = {
    {Region::dialog, Match::contains, "Do you want to use this API key?", S::question, Q::sign_in},
    {Region::dialog, Match::contains, "Select login method:", S::question, Q::sign_in},
    {Region::dialog, Match::contains, "How do you want to sign in?", S::question, Q::sign_in},
    // Its current wording of the trust question first: the older one is
    // also in the answer it offers ("Yes, I trust this folder").
    {Region::dialog, Match::contains, "Is this a project you created or one you trust?", S::question, Q::trust},
    {Region::dialog, Match::contains, "Do you trust the files in this folder", S::question, Q::trust},
    {Region::dialog, Match::contains, "trust this folder", S::question, Q::trust},
    // The same questions on a screen without its frame (drawn before it).
    {Region::alone, Match::contains, "Do you want to use this API key?", S::question, Q::sign_in},
    {Region::alone, Match::contains, "Select login method:", S::question, Q::sign_in},
    {Region::alone, Match::contains, "How do you want to sign in?", S::question, Q::sign_in},
    {Region::alone, Match::contains, "Is this a project you created or one you trust?", S::question, Q::trust},
    {Region::alone, Match::contains, "Do you trust the files in this folder", S::question, Q::trust},
    {Region::alone, Match::contains, "trust this folder", S::question, Q::trust},
    // A tool's permission: a command, an edit, a file to create, a fetch.
    {Region::dialog, Match::starts_with, "Do you want to proceed?", S::question, Q::other},
    {Region::dialog, Match::starts_with, "Do you want to create", S::question, Q::other},
    {Region::dialog, Match::starts_with, "Do you want to make this edit", S::question, Q::other},
    {Region::dialog, Match::starts_with, "Do you want to", S::question, Q::other},
    {Region::alone, Match::contains, "Unable to connect to Anthropic services", S::error},
    // Its footer while it works; a message typed meanwhile hides that, and
    // then only its working line above the box says so ("✢ Cooking… (3s",
    // "✻ 529 Overloaded. · retrying in 3s").
    {Region::box, Match::contains, "esc to interrupt", S::working},
    {Region::status, Match::contains, "\xe2\x80\xa6 (", S::working},  // "… ("
    {Region::status, Match::contains, " \xc2\xb7 retrying in ", S::working},  // " · retrying in "
};

// After a failed turn its empty box says so instead of being blank.
constexpr ScreenRule kFailedBox[] = {
    {Region::box, Match::contains, "Once fixed, resend your message", S::error},
    {Region::box, Match::contains, "Resend your message to try again", S::error},
};

// Why, in what the failed turn left above the box: a banner ("∷ ...", its
// wrapped rows with it) or a result line ("⎿ ..."); else what its footer
// says.
constexpr ScreenRule kWhy[] = {
    {Region::last_turn, Match::starts_with, "\xe2\x88\xb7 ", S::error},  // "∷ "
    {Region::last_turn, Match::starts_with, "\xe2\x8e\xbf ", S::error},  // "⎿ "
};
constexpr std::string_view kStatusWhy[] = {"Not logged in \xc2\xb7 run /login"};

// Its rules start at the left edge, where no row of the conversation does.
bool is_rule(std::string_view row) { return row.starts_with(kRule); }

// The marks its working line starts with (a spinner's frames), where no
// row of the conversation starts.
bool is_working_line(std::string_view row) {
  for (std::string_view mark : {"\xc2\xb7 ", "\xe2\x9c\xa2 ", "\xe2\x9c\xb3 ", "\xe2\x9c\xb6 ", "\xe2\x9c\xbb ",
                                "\xe2\x9c\xbd ", "* "}) {  // "· ", "✢ ", "✳ ", "✶ ", "✻ ", "✽ ", "* "
    if (row.starts_with(mark)) return true;
  }
  return false;
}

}  // namespace

ScreenFrame ClaudeCodeScreen::frame(const pty::ScreenShot& shot) const {
  const auto rows = trimmed_rows(shot);
  ScreenFrame frame;
  int last = static_cast<int>(rows.size()) - 1;
  while (last >= 0 && rows[static_cast<std::size_t>(last)].empty()) --last;
  if (last < 0) return frame;
  const auto row = [&](int i) { return rows[static_cast<std::size_t>(i)]; };
  const auto rule = [&](int i) { return is_rule(shot.rows[static_cast<std::size_t>(i)]); };
  int bottom = last;
  while (bottom >= 0 && !rule(bottom)) --bottom;
  if (bottom < 0) {
    // Its first screen, or the one it quits with: no frame yet.
    frame[Region::alone] = {0, last};
    return frame;
  }
  // The box: a "❯" row right under a rule, its bottom rule `bottom`.
  int top = -1;
  for (int i = bottom - 1; i >= 0 && bottom - i <= kBoxRows + 1; --i) {
    if (!rule(i)) continue;
    if (row(i + 1).starts_with(kPrompt)) top = i;
    break;
  }
  if (top < 0) {
    // A dialog, drawn under a rule where the box was.
    frame[Region::dialog] = {bottom, last};
    frame[Region::transcript] = {0, bottom - 1};
    return frame;
  }
  frame[Region::box] = {top, last};
  // A dialog may stand above the box, under its own rule: a message typed
  // while it asks brings the box back under it.
  for (int i = top - 1; i >= 0 && !shot.rows[static_cast<std::size_t>(i)].starts_with(kPrompt); --i) {
    if (!rule(i)) continue;
    frame[Region::dialog] = {i, top - 1};
    frame[Region::transcript] = {0, i - 1};
    return frame;
  }
  // Its working line: the block just above the box, when it starts with a
  // spinner's mark at the left edge.
  int block = top - 1;
  while (block >= 0 && row(block).empty()) --block;
  int first = block;
  while (first > 0 && !row(first - 1).empty()) --first;
  if (block >= 0 && is_working_line(shot.rows[static_cast<std::size_t>(first)])) frame[Region::status] = {first, block};
  // The last turn: from the user's message (a "❯" at the left edge) down
  // to the box; without one, the block of rows just above the box.
  int turn = top - 1;
  while (turn >= 0 && !shot.rows[static_cast<std::size_t>(turn)].starts_with(kPrompt)) --turn;
  if (turn < 0) {
    turn = top - 1;
    while (turn > 0 && row(turn).empty()) --turn;
    while (turn > 0 && !row(turn - 1).empty()) --turn;
  }
  frame[Region::last_turn] = {turn, top - 1};
  frame[Region::transcript] = {0, turn - 1};
  return frame;
}

ScreenReading ClaudeCodeScreen::read(const pty::ScreenShot& shot) const {
  const ScreenFrame parts = frame(shot);
  if (auto reading = match_rules(shot, parts, kScreen)) {
    const RowRange alone = parts[Region::alone];
    if (reading->state == S::error && !alone.empty()) {
      // It quits with this, and why a row or two below.
      const auto rows = trimmed_rows(shot);
      for (int i = last_row_with(shot, reading->what) + 1; i > 0 && i <= alone.last; ++i) {
        if (rows[static_cast<std::size_t>(i)].empty()) continue;
        reading->what += ": ";
        reading->what.append(rows[static_cast<std::size_t>(i)]);
        break;
      }
    }
    return *reading;
  }
  if (parts[Region::box].empty()) return {};
  if (auto failed = match_rules(shot, parts, kFailedBox)) {
    // A result line that tells of the user's own interruption is no reason.
    if (auto why = match_rules(shot, parts, kWhy); why && !why->what.ends_with("interrupted")) return *why;
    const RowRange footer = parts[Region::box];
    for (int i = footer.first; i <= footer.last; ++i) {
      for (std::string_view text : kStatusWhy) {
        if (row_matches(shot.rows[static_cast<std::size_t>(i)], Match::contains, text)) {
          return {S::error, Q::other, std::string(text)};
        }
      }
    }
    // The hint itself.
    for (const ScreenRule& rule : kFailedBox) {
      if (failed->what.find(rule.text) != std::string::npos) return {S::error, Q::other, std::string(rule.text)};
    }
    return *failed;
  }
  return {S::prompt};
}

const ScreenReader* ClaudeCode::own_reader() const {
  static const ClaudeCodeScreen reader;
  return &reader;
}

}  // namespace kelvo::adapters::claude
