// OpenCode's screens, as its adapter reads them.
//
// OpenCode draws one frame: the conversation at the top, each message of
// the user a box of "┃" rows, each turn ended by its footer ("▣  <agent> ·
// <model>"); at the bottom its input box ("┃" rows closed by "╹▀▀▀") and
// under it the status row (a bar of "■"/"⬝" and "esc interrupt" while it
// works or retries). A permission dialog takes the place of the input box
// and the status row. A failed turn leaves a box of the error between the
// turn's last output and its footer, shaped as the user's own message is:
// which box it is tells where it stands.
#include "core/adapters/clis.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters::clis {

namespace {

// The reader of its screens (`OpenCode::own_reader`).
class OpenCodeScreen final : public ScreenReader {
 public:
  ScreenReading read(const pty::ScreenShot& shot) const override;
  ScreenFrame frame(const pty::ScreenShot& shot) const override;
  // The permission dialog marks the option chosen by its background alone.
  pty::Backgrounds backgrounds() const override { return pty::Backgrounds::take; }
};

}  // namespace

namespace {

constexpr std::string_view kBar = "\xe2\x94\x83";         // "┃"
constexpr std::string_view kBoxEnd = "\xe2\x95\xb9\xe2\x96\x80";  // "╹▀"
// Eight of the "▀" that draw the box's bottom edge.
constexpr std::string_view kEdgeRun =
    "\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80";
constexpr std::string_view kFooter = "\xe2\x96\xa3 ";     // "▣ "
constexpr std::string_view kEscAgain = "esc again to interrupt";

// Where the frame's own text starts on a row: toasts are drawn at the right
// of the conversation, far from its left edge.
constexpr std::size_t kLeftEdge = 8;
// A turn's footer, a dialog's title and the text in a box are drawn this
// far right of the box's bars.
constexpr std::size_t kInset = 3;

// The columns the session's view draws at: its boxes' bars, the text in
// them and its footers (three further right), the status row.
constexpr int kBarColumn = 2;
constexpr int kTextColumn = kBarColumn + static_cast<int>(kInset);
constexpr int kStatusColumn = 3;

std::string_view row_at(const pty::ScreenShot& shot, int i) { return shot.rows[static_cast<std::size_t>(i)]; }

// The row's text when it starts near the left edge (where the conversation,
// the input box and the dialogs are drawn), trimmed; empty for a row that
// holds nothing there (a toast alone at the right).
std::string_view left_text(std::string_view row) {
  const std::size_t at = row.find_first_not_of(' ');
  if (at == std::string_view::npos || at > kLeftEdge) return {};
  return trim_white_space(row);
}

// Whether the row draws `text` at `column`, with only blanks before it: the
// frame's landmarks are drawn at fixed columns, and a transcript row that
// quotes one is indented otherwise.
bool shows_at(std::string_view row, std::size_t column, std::string_view text) {
  const std::optional<std::string_view> rest = drawn_at(row, static_cast<int>(column));
  return rest && rest->starts_with(text);
}

// Whether the row is one of a box's drawn at `column` (the input box's): an
// answer that quotes a "┃" is indented further.
bool is_bar(std::string_view row, std::size_t column) { return shows_at(row, column, kBar); }

// Whether the row is a turn's footer under the boxes drawn at `column`.
bool is_footer(std::string_view row, std::size_t column) { return shows_at(row, column + kInset, kFooter); }

// The first row of the run of bar rows that ends at `last`.
int bar_run_top(const pty::ScreenShot& shot, int last, std::size_t column) {
  int first = last;
  while (first > 0 && is_bar(row_at(shot, first - 1), column)) --first;
  return first;
}

// The nearest row at or above `from` with text near the left edge, or -1.
int text_above(const pty::ScreenShot& shot, int from) {
  while (from >= 0 && left_text(row_at(shot, from)).empty()) --from;
  return from;
}

// A toast standing at the top right of the screen, over the
// conversation's first rows. OpenCode tells a failure there at once, and
// draws the turn's error box a frame later (a frame whose turn looks ended
// and well); nothing else it did in any case captured shows a toast. A
// toast is a box: each of its rows ends with a "┃" at the right, with
// another "┃" left of it at the same column on each row, and a blank or
// the message padded with blanks between them; at least two such rows, so
// that a row of the conversation cannot pass for one.
struct Toast {
  RowRange rows;
  std::string words;  // the message inside, its rows joined by single spaces
};

std::optional<Toast> toast_above(const pty::ScreenShot& shot, int above) {
  // Each row that looks like one of a toast's: where its left bar stands,
  // and the words inside.
  struct Candidate {
    int row;
    std::size_t column;
    std::string_view words;
  };
  std::vector<Candidate> candidates;
  for (int i = 0; i < std::min(above, 12); ++i) {
    const std::string_view row = row_at(shot, i);
    if (!row.ends_with(kBar)) continue;
    const std::size_t right = row.size() - kBar.size();
    const std::size_t left = row.rfind(kBar, right - 1);
    if (left == std::string_view::npos || right - left < kBar.size() + 4) continue;
    const std::string_view inside = row.substr(left + kBar.size(), right - left - kBar.size());
    if (!inside.starts_with("  ") || !inside.ends_with("  ")) continue;
    // Right of the conversation's bars: on a narrow terminal the toast
    // covers all but the first few columns of the conversation.
    const std::size_t at = char_count(row.substr(0, left));
    if (at > static_cast<std::size_t>(kBarColumn)) candidates.push_back({i, at, trim_white_space(inside)});
  }
  // The toast's rows share the column most of them stand at; a row of the
  // conversation that looks like one stands at its own.
  std::size_t column = 0;
  int most = 0;
  for (const Candidate& c : candidates) {
    const int n = static_cast<int>(std::count_if(candidates.begin(), candidates.end(),
                                                 [&](const Candidate& o) { return o.column == c.column; }));
    if (n > most || (n == most && c.column > column)) {
      most = n;
      column = c.column;
    }
  }
  if (most < 2) return std::nullopt;
  Toast toast;
  for (const Candidate& c : candidates) {
    if (c.column != column) continue;
    if (toast.rows.empty()) toast.rows.first = c.row;
    toast.rows.last = c.row;
    if (c.words.empty()) continue;
    if (!toast.words.empty()) toast.words += ' ';
    toast.words += c.words;
  }
  return toast;
}

bool toast_stands(const pty::ScreenShot& shot, int above) { return toast_above(shot, above).has_value(); }

// What the last turn left between its output and its footer: the rows
// that tell whether its last box is an error (from the first of them on,
// nothing is transcript), and the error box's rows between its top and
// bottom bars when it is one.
struct TurnEnd {
  int first = 0;
  RowRange error;
  // Nothing of the turn but the user's own message above its footer.
  bool bare = false;
};

// Whether two rows' first characters are drawn in the same colour; not
// when the shot does not say.
bool drawn_alike(const pty::ScreenShot& shot, int a, int b) {
  const auto& colours = shot.lead_colours;
  const auto at = [](int i) { return static_cast<std::size_t>(i); };
  return at(std::max(a, b)) < colours.size() && colours[at(a)] == colours[at(b)];
}

// Whether a box's first text is a command still running: its spinner (a
// braille pattern, U+2800 to U+28FF) and the command. OpenCode draws its
// stop of one in pieces, a frame with that box over a bare footer and no
// work in the status row coming before the command's output.
bool opens_running_command(std::string_view opening) {
  return opening.size() > 4 && opening[0] == '\xe2' && static_cast<unsigned char>(opening[1]) >= 0xa0 &&
         static_cast<unsigned char>(opening[1]) <= 0xa3 && opening[3] == ' ';
}

// The box right above a footer is the user's own message when nothing of
// the turn came before it (the turn stopped or failed before any output:
// the previous footer or the top of the screen is above it, or another of
// the user's messages), a command's when it opens with the command ("$
// ...", or its spinner while it runs), a file the turn wrote when it opens
// with its title ("# Wrote hello.txt": a turn cut after it, or one that
// ended with it and no words), and the error otherwise.
TurnEnd turn_end(const pty::ScreenShot& shot, int footer, std::size_t column) {
  const int last = text_above(shot, footer - 1);
  // A stopped turn has no error box, whatever it left above its footer
  // (after a turn that did not end well, the user's message follows that
  // turn's output with no footer between).
  if (left_text(row_at(shot, footer)).find("interrupted") != std::string_view::npos) {
    return {last < 0 ? 0 : last, {}, true};
  }
  if (last < 0) return {0, {}};
  if (!is_bar(row_at(shot, last), column)) return {last, {}};
  const int first = bar_run_top(shot, last, column);
  const int before = text_above(shot, first - 1);
  if (before < 0) return {0, {}, true};
  if (is_footer(row_at(shot, before), column)) return {before, {}, true};
  // Messages sent while OpenCode retried a request it could not make, each
  // stopped, stand one under another with no footer between, the footer
  // under the last. An error box has the shape of a message: only its
  // colour (the theme's error colour, not the agent's) tells it from one.
  if (is_bar(row_at(shot, before), column) && drawn_alike(shot, before, first)) return {before, {}, true};
  RowRange inside{first, last};
  // The bars alone above and below the text.
  while (inside.first <= inside.last && left_text(row_at(shot, inside.first)) == kBar) ++inside.first;
  while (inside.last >= inside.first && left_text(row_at(shot, inside.last)) == kBar) --inside.last;
  if (inside.empty()) return {before, {}};
  const std::string_view opening = trim_white_space(left_text(row_at(shot, inside.first)).substr(kBar.size()));
  if (opening.starts_with("$ ") || opening.starts_with("# ") || opens_running_command(opening)) return {before, {}};
  return {before, inside};
}

// Titles, status rows and banners, each read only in its part of the frame,
// at the column it is drawn at.
constexpr ScreenRule kRules[] = {
    // A dialog's rows are bars with its text right of them.
    {.region = Region::dialog, .match = Match::contains, .text = "Permission required", .state = ScreenState::question,
     .column = kBarColumn},
    // "Allow always" asks to confirm the patterns it will allow.
    {.region = Region::dialog, .match = Match::contains, .text = "Always allow", .state = ScreenState::question,
     .column = kBarColumn},
    {.region = Region::status, .match = Match::contains, .text = "esc interrupt", .state = ScreenState::working,
     .column = kStatusColumn},
    {.region = Region::status, .match = Match::contains, .text = kEscAgain, .state = ScreenState::working,
     .column = kStatusColumn},
    {.region = Region::status, .match = Match::starts_with, .text = "\xe2\x96\xa0", .state = ScreenState::working,
     .column = kStatusColumn},  // "■"
    {.region = Region::status, .match = Match::starts_with, .text = "\xe2\xac\x9d", .state = ScreenState::working,
     .column = kStatusColumn},  // "⬝"
    {.region = Region::last_turn, .match = Match::starts_with, .text = kBar, .state = ScreenState::error,
     .column = kBarColumn},
    // A turn with nothing but the user's message ends "· interrupted" when
    // stopped, and with an error box when it failed. A bare footer under it
    // with no work in the status row is the prompt too: a turn stopped while
    // OpenCode retried a failed request keeps it for good (no "·
    // interrupted" is ever drawn then), and one stopped before its answer
    // began shows it a moment before "· interrupted". A failure's bare
    // footer comes with its toast, which holds the reading (`toast_stands`)
    // until the error box is drawn.
    {.region = Region::last_turn, .match = Match::contains, .text = "interrupted", .state = ScreenState::prompt,
     .column = kTextColumn},
    {.region = Region::last_turn, .match = Match::starts_with, .text = kFooter, .state = ScreenState::prompt,
     .column = kTextColumn},
    // A configuration it cannot read stops it before its first screen.
    {.region = Region::alone, .match = Match::contains, .text = "is not valid JSON", .state = ScreenState::error,
     .column = 0},
};

}  // namespace

ScreenFrame OpenCodeScreen::frame(const pty::ScreenShot& shot) const {
  ScreenFrame frame;
  const int rows = static_cast<int>(shot.rows.size());
  int bottom = rows - 1;
  while (bottom >= 0 && trim_white_space(row_at(shot, bottom)).empty()) --bottom;
  if (bottom < 0) return frame;

  // A dialog in the input box's place: the run of bar rows at the bottom.
  // Else the input box, closed by "╹▀▀▀", with the status rows below it:
  // at most three that are not empty in a session, five on its first
  // screen on a narrow terminal (a tip and its folder, each over two rows).
  int top = -1;            // the first row of the frame's own part at the bottom
  std::size_t column = 0;  // where its boxes draw their bars
  int box_end = -1;
  for (int i = bottom, below = 0; i >= 0 && below <= 5 && box_end < 0; --i) {
    // The box's bottom edge, under the box's last bar at the same column.
    // On a terminal too short for its first screen, OpenCode draws its
    // folder and version over that edge, which keeps only its run of "▀"
    // between them.
    const std::string_view row = row_at(shot, i);
    const std::size_t at = row.find_first_not_of(' ');
    if (at == std::string_view::npos) continue;
    const std::string_view above = i > 0 ? row_at(shot, i - 1) : std::string_view();
    const std::size_t bar = above.find_first_not_of(' ');
    if (bar != std::string_view::npos && is_bar(above, bar) &&
        ((bar == at && shows_at(row, at, kBoxEnd)) || row.find(kEdgeRun) != std::string_view::npos)) {
      box_end = i;
    }
    // A status row too long for the terminal (1.18.31 retrying a
    // connection) wraps its hint at the right edge, a few letters a row:
    // those rows are no status rows of their own.
    if (!left_text(row).empty() || box_end == i) ++below;
  }
  if (shot.alternate && left_text(row_at(shot, bottom)).starts_with(kBar)) {
    column = row_at(shot, bottom).find_first_not_of(' ');
    top = bar_run_top(shot, bottom, column);
    frame[Region::dialog] = {top, rows - 1};
  } else if (box_end >= 0) {
    column = row_at(shot, box_end - 1).find_first_not_of(' ');
    top = bar_run_top(shot, box_end, column);
    frame[Region::box] = {top, box_end};
    if (box_end < rows - 1) frame[Region::status] = {box_end + 1, rows - 1};
  } else {
    if (!shot.alternate) frame[Region::alone] = {0, rows - 1};
    return frame;
  }
  // The last turn's footer, and what it left above it.
  int transcript_end = top;
  // Its first screen (the box in the middle) shows no conversation.
  for (int i = column > kLeftEdge ? -1 : top - 1; i >= 0; --i) {
    if (!is_footer(row_at(shot, i), column)) continue;
    const TurnEnd end = turn_end(shot, i, column);
    frame[Region::last_turn] = end.bare ? RowRange{i, i} : end.error;
    transcript_end = end.first;
    break;
  }
  // The rows a toast stands over are the toast's: what shows of the
  // conversation there is cut by it.
  const std::optional<Toast> toast = toast_above(shot, top);
  const int from = toast ? toast->rows.last + 1 : 0;
  if (transcript_end > from) frame[Region::transcript] = {from, transcript_end - 1};
  return frame;
}

namespace {

// What the input box holds. It draws its rows as: a blank bar row, the
// text's rows (one empty row when it holds nothing; an empty last row when
// an Enter made a new line), a blank bar row, the agent and model row, and
// its bottom edge. The text is read upward from its last row through the
// rows that hold text, up to the blank bar row on top: a row of bars above
// the box is the conversation's, whatever it holds. (A blank line inside
// the text ends what is read of it.) Its first screen shows a placeholder
// ("Ask anything…"; 1.18.25 writes the ellipsis as three dots) when the
// box is empty.
void read_box(const pty::ScreenShot& shot, const RowRange& box, ScreenReading& read) {
  const int last = box.last - 3;
  if (last <= box.first) return;
  const std::size_t column = row_at(shot, box.last).find_first_not_of(' ');
  auto text_of = [&](int i) {
    const std::string_view row = row_at(shot, i);
    return trim_white_space(row.substr(std::min(row.size(), column + kBar.size())));
  };
  int first = last;
  while (first - 1 > box.first && is_bar(row_at(shot, first - 1), column) && !text_of(first - 1).empty()) --first;
  std::string text;
  for (int i = first; i <= last; ++i) {
    if (i > first) text += '\n';
    text += text_of(i);
  }
  const bool placeholder =
      first == last && (text.starts_with("Ask anything\xe2\x80\xa6") || text.starts_with("Ask anything..."));
  if (text.empty() || placeholder) {
    read.box = BoxState::empty;
  } else {
    read.box = BoxState::holds;
    read.box_text = std::move(text);
  }
}

// The words of the last turn the conversation shows ended, above the input
// box: its footer ("▣  Build · <model> · 18.4s", or "· interrupted") and
// the row with text right above it (the end of its answer, its error box,
// or the message it stopped under), both below the transcript; empty when
// none is drawn (its first screen, or a message drawn with no footer yet).
// A taken message OpenCode has not begun leaves them as they were: it
// draws nothing of its turn until it starts (seen 7.6 s on a loaded
// machine).
std::string last_turn_words(const pty::ScreenShot& shot, const RowRange& box) {
  const std::size_t column = row_at(shot, box.last).find_first_not_of(' ');
  for (int i = box.first - 1; i >= 0; --i) {
    if (!is_footer(row_at(shot, i), column)) continue;
    const int above = text_above(shot, i - 1);
    std::string words = above < 0 ? std::string() : std::string(left_text(row_at(shot, above))) + "\n";
    return words + std::string(left_text(row_at(shot, i)));
  }
  return {};
}

// A stream the service broke with an error event is drawn as that event's
// body, raw JSON: the user is told its message, as OpenCode itself tells
// the same error given as an answer's status ("Overloaded.").
std::string error_message(std::string what) {
  if (!what.starts_with('{')) return what;
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(what, ec);
  if (ec || !body.is_object()) return what;
  const boost::json::object* at = &body.as_object();
  if (const auto* inner = at->if_contains("error"); inner && inner->is_object()) at = &inner->as_object();
  const auto* message = at->if_contains("message");
  if (!message || !message->is_string() || message->as_string().empty()) return what;
  return std::string(message->as_string());
}

// Whether the permission dialog has its "Reject" chosen (the arrow keys
// move the choice, Enter takes it): the option chosen is drawn on a
// background of its own, the others on one they share; their words stay
// the same.
bool chooses_reject(const pty::ScreenShot& shot, const RowRange& dialog) {
  for (int i = dialog.first; !dialog.empty() && i <= dialog.last; ++i) {
    const std::string_view row = row_at(shot, i);
    const std::size_t once = row.find("Allow once");
    const std::size_t always = row.find("Allow always");
    const std::size_t reject = row.find("Reject");
    if (once == std::string_view::npos || always == std::string_view::npos || reject == std::string_view::npos) continue;
    const auto drawn_on = [&](std::size_t at) {
      return shot.background_at(i, static_cast<int>(char_count(row.substr(0, at))));
    };
    const auto on_once = drawn_on(once);
    const auto on_always = drawn_on(always);
    const auto on_reject = drawn_on(reject);
    return on_once && on_always && on_reject && *on_once == *on_always && *on_reject != *on_once;
  }
  return false;
}

}  // namespace

ScreenReading OpenCodeScreen::read(const pty::ScreenShot& shot) const {
  const ScreenFrame parts = frame(shot);
  std::optional<ScreenReading> read = match_rules(shot, parts, kRules);
  const RowRange box = parts[Region::box];
  if (read && read->state == ScreenState::question) {
    read->declining = chooses_reject(shot, parts[Region::dialog]);
    return *read;
  }
  if (read && read->state == ScreenState::working) {
    if (!box.empty() && shot.cursor_visible) read_box(shot, box, *read);
    // The first Esc of the two that stop a turn shows as its ask for the
    // second: the core presses that once it shows (two that reach OpenCode
    // in one read count as one).
    const RowRange status = parts[Region::status];
    for (int i = status.first; !status.empty() && i <= status.last; ++i) {
      if (row_at(shot, i).find(kEscAgain) != std::string_view::npos) read->what = std::string(kEscAgain);
    }
    return *read;
  }
  // It hides the cursor while it draws a frame and shows it again in its
  // input box once the frame is whole: until then the rows may still be
  // the last frame's, or half drawn (the status row cleared before the
  // error box is drawn), and tell nothing yet of how the turn ended.
  if (!box.empty() && (!shot.cursor_visible || !box.contains(shot.cursor_row))) return {ScreenState::loading};
  // A failure told in a toast while the turn's end, under its footer, does
  // not show it yet: the error box is drawn next.
  if (!box.empty() && (!read || read->state != ScreenState::error) && toast_stands(shot, box.first)) {
    return {ScreenState::loading};
  }
  if (read) {
    // The box's bars between its rows are no words of the error.
    const std::string bar = " " + std::string(kBar) + " ";
    for (std::size_t at; (at = read->what.find(bar)) != std::string::npos;) read->what.replace(at, bar.size(), " ");
    if (read->state == ScreenState::error) {
      // An error of many rows may stand beside the toast that tells it
      // too, whose box hides the end of each of its rows: the toast then
      // holds its words whole.
      const RowRange error = parts[Region::last_turn];
      const std::optional<Toast> toast = toast_above(shot, box.empty() ? static_cast<int>(shot.rows.size()) : box.first);
      if (toast && !toast->words.empty() && !error.empty() && toast->rows.first <= error.last &&
          error.first <= toast->rows.last) {
        read->what = toast->words;
      }
      read->what = error_message(std::move(read->what));
    }
    if (read->state == ScreenState::prompt && !box.empty()) {
      read_box(shot, box, *read);
      read->last_turn = last_turn_words(shot, box);
    }
    return *read;
  }
  if (!box.empty()) {
    // Its first screen draws the box in the middle, under its name, with
    // a placeholder ("Ask anything…"); a message in it there is the
    // prompt it was started with, which it is about to send.
    const bool first_screen = row_at(shot, box.last).find_first_not_of(' ') > kLeftEdge;
    if (first_screen) {
      bool placeholder = false;
      for (int i = box.first; i <= box.last; ++i) placeholder = placeholder || row_at(shot, i).find("Ask anything") != std::string_view::npos;
      if (!placeholder) return {ScreenState::loading};
    }
    ScreenReading at_prompt{ScreenState::prompt};
    read_box(shot, box, at_prompt);
    at_prompt.last_turn = last_turn_words(shot, box);
    return at_prompt;
  }
  // Drawn on its own screen but without its input box yet: it loads, and
  // keys typed now are lost.
  if (shot.alternate && parts[Region::dialog].empty()) return {ScreenState::loading};
  return {};
}

const ScreenReader* OpenCode::own_reader() const {
  static const OpenCodeScreen reader;
  return &reader;
}

}  // namespace kelvo::adapters::clis
