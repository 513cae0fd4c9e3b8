// A program's screen read by a table of rules, each tied to a part of the
// program's own frame, so that text in the transcript (an answer quoting
// "esc to interrupt", the user's own message) never changes the reading.
//
// Each program has a frame finder, which knows how its program draws its
// screen (where its input box, its status row, a dialog's frame and the
// block its last turn left are), and a table of `ScreenRule`s: titles of
// dialogs, working lines, banners and footers, each with the part it may
// be read in. `match_rules` reads the table in order and gives the first
// rule that matches; the reader then decides what a screen that matched
// no rule is (usually its prompt when the input box is drawn, `unknown`
// else).
//
// Pure: any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/adapters/screen_reading.h"

namespace kelvo::adapters {

// The parts of a program's screen. `transcript` is what the program shows
// of the conversation: no rule reads it; tests put other states' words
// there and expect the reading to hold.
enum class Region {
  dialog,     // a dialog's frame: its title, text and options
  status,     // the working line or status row(s)
  box,        // the input box and the rows below it (its footer)
  last_turn,  // the block the last turn left just above the input box
  alone,      // what a screen without the program's frame shows (its first screen, or an exit)
  transcript, // the conversation: read by no rule
};
inline constexpr std::size_t kRegions = 6;

// Rows [first, last] of the screen; empty when `first` < 0 or `last` < `first`.
struct RowRange {
  int first = -1;
  int last = -1;
  bool empty() const { return first < 0 || last < first; }
  bool contains(int row) const { return !empty() && row >= first && row <= last; }
};

// Where a program's frame puts each part on one screen. A part the screen
// does not show stays empty.
struct ScreenFrame {
  std::array<RowRange, kRegions> parts{};
  // All of the dialog's rows, where its rules read only some (Gemini's
  // confirmation shows what it confirms, a command or a diff, above its
  // question): the words that tell it from the next one. The `dialog` part
  // when empty.
  RowRange whole_dialog{};
  RowRange& operator[](Region r) { return parts[static_cast<std::size_t>(r)]; }
  const RowRange& operator[](Region r) const { return parts[static_cast<std::size_t>(r)]; }
};

// How a rule's text is matched on a row, at the rule's `column`:
enum class Match {
  contains,     // the row's drawn text begins at the column and holds the text somewhere
  starts_with,  // the text is drawn at the column
  equals,       // the text is drawn at the column and is all the row holds
  ends_with,    // the row's drawn text begins at the column and ends with the text (blanks after it aside)
};

// A rule's `column` before its table is anchored: the row is then read
// trimmed, wherever its text lies. Every rule is to be anchored: a trimmed
// row cannot tell the program's own landmark from the same words the
// transcript indents (an answer quoting a banner), so this stays only until
// each program's table gives its columns.
inline constexpr int kUnanchored = -1;

// One rule of a program's table; written with designated initializers
// (`{.region = Region::box, .match = Match::equals, .text = "...", .state =
// ScreenState::prompt, .column = 0}`), so that a field added later cannot
// shift the others.
struct ScreenRule {
  Region region;
  Match match;
  std::string_view text;
  ScreenState state;
  QuestionKind question = QuestionKind::other;
  // For an error, the rows of the banner after the matched one that belong
  // to it: up to the end of the region, or up to an empty row or one that
  // starts with `banner_end` when given.
  std::string_view banner_end = {};
  // The column at which the program draws the text on the raw row,
  // counted in characters as `ScreenShot::rows` holds them (a wide
  // character counts once): only blanks before it, then the text there
  // (`starts_with`, `equals`), or the row's drawn text starting there and
  // holding the text (`contains`, for a row whose words move, such as a
  // working row with its timer). No trimming: the same words one column
  // off are someone else's.
  int column = kUnanchored;
};

// The first rule of `rules` whose text shows in its part of `frame`, as a
// reading: a question tells its dialog by the rule's text, with the words
// of the part it was read in as the dialog's (of `whole_dialog` for a
// dialog that has it); an error gives
// the banner's words (the matched row and the rows after it that belong to
// it, joined by single spaces, with a `starts_with` rule's text removed
// from the front). Nothing when no rule matches.
std::optional<ScreenReading> match_rules(const pty::ScreenShot& shot, const ScreenFrame& frame,
                                         std::span<const ScreenRule> rules);

// Whether `row` matches `text` as `how` says, at `column` (a raw row, as
// `ScreenShot::rows` holds it), or trimmed when `column` is `kUnanchored`.
bool row_matches(std::string_view row, Match how, std::string_view text, int column = kUnanchored);

// The rest of `row` from character `column` on, when only blanks come
// before it and a character other than a blank is drawn there; nothing
// else (a row drawn at another column, or too short).
std::optional<std::string_view> drawn_at(std::string_view row, int column);

// One program's own reader: its frame finder and what its rules make of a
// screen. Stateless; any thread.
class ScreenReader {
 public:
  virtual ~ScreenReader() = default;
  virtual ScreenReading read(const pty::ScreenShot& shot) const = 0;
  virtual ScreenFrame frame(const pty::ScreenShot& shot) const = 0;
  // Whether its shots must hold the cells' backgrounds (`ScreenShot::
  // backgrounds`): only a reader that tells something by them asks.
  virtual pty::Backgrounds backgrounds() const { return pty::Backgrounds::skip; }
};

}  // namespace kelvo::adapters
