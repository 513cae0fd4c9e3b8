#include "core/pty/screen.h"

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "core/pty/proc.h"
#include "core/runtime/task.h"

namespace kelvo::pty {

std::string ScreenShot::text() const {
  std::size_t used = rows.size();
  while (used > 0 && rows[used - 1].empty()) --used;
  std::string out;
  for (std::size_t i = 0; i < used; ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

std::optional<std::uint32_t> ScreenShot::background_at(int row, int column) const {
  if (row < 0 || column < 0 || static_cast<std::size_t>(row) >= backgrounds.size()) return std::nullopt;
  const auto& runs = backgrounds[static_cast<std::size_t>(row)];
  std::optional<std::uint32_t> colour;
  for (const BackgroundRun& run : runs) {
    if (run.column > column) break;
    colour = run.colour;
  }
  return colour;
}

struct ScreenCallbacks {
  // Cells drawn, erased or scrolled (a scroll damages the rows it
  // exposes; a reset, all of them): the program drew on the screen.
  static int damage(VTermRect, void* user) {
    auto* self = static_cast<Screen*>(user);
    self->cut_by_resize_ = false;
    self->bump();
    return 1;
  }
  static int moverect(VTermRect, VTermRect, void* user) {
    static_cast<Screen*>(user)->bump();
    return 1;
  }
  static int movecursor(VTermPos, VTermPos, int, void* user) {
    static_cast<Screen*>(user)->bump();
    return 1;
  }
  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Screen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alternate_ = value->boolean != 0;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = value->boolean != 0;
    self->bump();
    return 1;
  }
  // Replies to the program's queries (cursor position, device attributes)
  // are the attached terminal's to give: the screen here only watches, and
  // a second reply would reach the program as typed keys.
  static void output(const char* bytes, std::size_t len, void* user) {
    auto* into = static_cast<std::string*>(user);
    if (into) into->append(bytes, len);
  }

  static constexpr VTermScreenCallbacks kScreen = {
      &damage, &moverect, &movecursor, &settermprop, nullptr, nullptr, nullptr, nullptr,
  };
};

Screen::Screen(std::uint16_t cols, std::uint16_t rows)
    : vt_(vterm_new(std::max<int>(rows, 1), std::max<int>(cols, 1))), cols_(cols), rows_(rows) {
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &ScreenCallbacks::output, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &ScreenCallbacks::kScreen, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

Screen::~Screen() { vterm_free(vt_); }

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 character that the
// next read completes.
std::size_t cut_character(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// What a program announces of itself: `ESC ] 7501 ; FIELDS` up to BEL or
// ST, FIELDS "key=value" joined by ':'.
constexpr std::string_view kAnnounce = "\x1b]7501;";
// An unended announcement longer than this is no announcement: it is not
// held for a next read.
constexpr std::size_t kMaxAnnouncement = 256;

// The WORD of the field "state=WORD" among an announcement's fields.
std::optional<std::string> announced_state(std::string_view fields) {
  while (!fields.empty()) {
    const std::size_t colon = fields.find(':');
    const std::string_view field = fields.substr(0, colon);
    if (field.starts_with("state=")) return std::string(field.substr(6));
    if (colon == std::string_view::npos) break;
    fields.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

void Screen::announce(std::string state) {
  if (state == announced_) return;
  announced_ = std::move(state);
  bump();
}

// Read here rather than from libvterm's callback for commands it does not
// know: the libvterm of this platform hands that callback only the part of
// a command in the last write, so a command cut between two reads would
// lose its start.
void Screen::take_announcements(std::string_view bytes) {
  std::string joined;
  if (!announcing_.empty()) {
    joined = std::move(announcing_) + std::string(bytes);
    announcing_.clear();
    bytes = joined;
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    const void* esc = memchr(bytes.data() + at, 0x1b, bytes.size() - at);
    if (!esc) return;
    const auto start = static_cast<std::size_t>(static_cast<const char*>(esc) - bytes.data());
    const std::string_view rest = bytes.substr(start);
    if (rest.size() < kAnnounce.size()) {
      if (kAnnounce.starts_with(rest)) announcing_.assign(rest);
      return;
    }
    if (!rest.starts_with(kAnnounce)) {
      at = start + 1;
      continue;
    }
    const std::size_t end = rest.find_first_of("\x07\x1b", kAnnounce.size());
    if (end == std::string_view::npos) {
      if (rest.size() <= kMaxAnnouncement) announcing_.assign(rest);
      return;
    }
    if (auto state = announced_state(rest.substr(kAnnounce.size(), end - kAnnounce.size()))) {
      announce(std::move(*state));
    }
    at = start + end;  // the BEL, or the ESC that begins ST
    if (rest[end] == '\x07') ++at;
  }
}

void Screen::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  take_announcements(bytes);
  // libvterm takes a character cut between two writes for a broken one:
  // the start of it waits here for the rest.
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    held_.clear();
    bytes = joined;
  }
  const std::size_t cut = cut_character(bytes);
  held_.assign(bytes.substr(bytes.size() - cut));
  bytes.remove_suffix(cut);
  vterm_input_write(vt_, bytes.data(), bytes.size());
  // Paste brackets are a mode of the terminal's state that libvterm keeps
  // but does not report: a paste started on it says whether it brackets.
  std::string probe;
  vterm_output_set_callback(vt_, &ScreenCallbacks::output, &probe);
  vterm_keyboard_start_paste(vt_);
  vterm_keyboard_end_paste(vt_);
  vterm_output_set_callback(vt_, &ScreenCallbacks::output, nullptr);
  const bool brackets = !probe.empty();
  if (brackets != bracketed_paste_) {
    bracketed_paste_ = brackets;
    bump();
  }
}

void Screen::resize(std::uint16_t cols, std::uint16_t rows) {
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(vt_, std::max<int>(rows, 1), std::max<int>(cols, 1));
  // (After the size is set: the terminal's own cut is no drawing.)
  cut_by_resize_ = true;
  bump();
}

void Screen::reset() {
  vterm_screen_reset(screen_, 1);
  held_.clear();
  alternate_ = false;
  bracketed_paste_ = false;
  cursor_visible_ = true;
  announced_.clear();
  announcing_.clear();
  bump();
}

std::vector<ScreenShot::BackgroundRun> Screen::background_runs(int row, int cols) const {
  std::vector<ScreenShot::BackgroundRun> runs;
  VTermScreenCell cell{};
  for (int col = 0; col < cols;) {
    VTermRect run{row, row + 1, col, cols};
    if (vterm_screen_get_attrs_extent(screen_, &run, VTermPos{row, col}, VTERM_ATTR_BACKGROUND_MASK) == 0 ||
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell) == 0) {
      break;
    }
    // The right half of a wide character keeps no colour of its own (and
    // ends every extent): it is drawn in its left half's.
    if (cell.chars[0] == static_cast<std::uint32_t>(-1)) {
      ++col;
      continue;
    }
    vterm_screen_convert_color_to_rgb(screen_, &cell.bg);
    const std::uint32_t bg =
        (std::uint32_t{cell.bg.rgb.red} << 16) | (std::uint32_t{cell.bg.rgb.green} << 8) | cell.bg.rgb.blue;
    if (runs.empty() || runs.back().colour != bg) runs.push_back({col, bg});
    // The extent ends at the run's last cell (inclusive).
    col = std::max(col + std::max(1, static_cast<int>(cell.width)), run.end_col + 1);
  }
  return runs;
}

ScreenShot Screen::shot(Backgrounds backgrounds) const {
  ScreenShot shot;
  int rows = 0;
  int cols = 0;
  vterm_get_size(vt_, &rows, &cols);
  shot.rows.reserve(static_cast<std::size_t>(rows));
  shot.lead_colours.reserve(static_cast<std::size_t>(rows));
  if (backgrounds == Backgrounds::take) shot.backgrounds.reserve(static_cast<std::size_t>(rows));
  // Each cell holds at most a few characters of up to four bytes each.
  std::string buffer(static_cast<std::size_t>(cols) * 4 * VTERM_MAX_CHARS_PER_CELL, '\0');
  for (int row = 0; row < rows; ++row) {
    const VTermRect rect{row, row + 1, 0, cols};
    const std::size_t n = vterm_screen_get_text(screen_, buffer.data(), buffer.size(), rect);
    std::string_view line(buffer.data(), std::min(n, buffer.size()));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0')) line.remove_suffix(1);
    shot.rows.emplace_back(line);
    // Only blanks come before the first character, each one cell wide: its
    // column is their count.
    const std::size_t lead = line.find_first_not_of(' ');
    std::uint32_t colour = 0;
    VTermScreenCell cell{};
    if (lead != std::string_view::npos &&
        vterm_screen_get_cell(screen_, VTermPos{row, static_cast<int>(lead)}, &cell) != 0) {
      vterm_screen_convert_color_to_rgb(screen_, &cell.fg);
      colour = (std::uint32_t{cell.fg.rgb.red} << 16) | (std::uint32_t{cell.fg.rgb.green} << 8) | cell.fg.rgb.blue;
    }
    shot.lead_colours.push_back(colour);
    if (backgrounds == Backgrounds::take) shot.backgrounds.push_back(background_runs(row, cols));
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
  shot.cursor_row = cursor.row;
  shot.cursor_col = cursor.col;
  shot.cols = cols;
  shot.alternate = alternate_;
  shot.bracketed_paste = bracketed_paste_;
  shot.cursor_visible = cursor_visible_;
  shot.cut_by_resize = cut_by_resize_;
  shot.announced = announced_;
  return shot;
}

// ---- The end of the output a screen needs -----------------------------------

namespace {

constexpr std::string_view kRedraws[] = {"\x1b" "c", "\x1b[2J", "\x1b[?1049h"};
constexpr std::string_view kAlternateOn[] = {"\x1b[?1049h", "\x1b[?1047h", "\x1b[?47h"};
constexpr std::string_view kAlternateOff[] = {"\x1b[?1049l", "\x1b[?1047l", "\x1b[?47l"};

// Whether every mark is an escape sequence: `last_of` looks only at ESC.
constexpr bool escapes(std::span<const std::string_view> marks) {
  return std::all_of(marks.begin(), marks.end(), [](std::string_view m) { return m.starts_with('\x1b'); });
}
static_assert(escapes(kRedraws) && escapes(kAlternateOn) && escapes(kAlternateOff));

// Where the last of `marks` (escape sequences) starts in `text` (npos for
// none). Only the ESC bytes are tried, from the end: a look far behind
// searches the whole scrollback, which under a flood of plain lines holds
// none, and a search that compares a mark at every byte (the library's
// `rfind`) made each such look cost tens of milliseconds on the one
// thread every agent's screen renders on.
std::size_t last_of(std::string_view text, std::span<const std::string_view> marks) {
  for (std::size_t end = text.size(); end > 0;) {
    const void* esc = memrchr(text.data(), 0x1b, end);
    if (!esc) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(esc) - text.data());
    const std::string_view rest = text.substr(at);
    for (const std::string_view mark : marks) {
      if (rest.starts_with(mark)) return at;
    }
    end = at;
  }
  return std::string_view::npos;
}

// Which of two sets of marks comes last in `text`: true for `on`, false
// for `off`, nothing when neither is there.
std::optional<bool> last_mode(std::string_view text, std::span<const std::string_view> on,
                              std::span<const std::string_view> off) {
  const std::size_t set = last_of(text, on);
  const std::size_t unset = last_of(text, off);
  if (set == std::string_view::npos && unset == std::string_view::npos) return std::nullopt;
  if (unset == std::string_view::npos) return true;
  if (set == std::string_view::npos) return false;
  return set > unset;
}

// Whether `text` only prints, scrolls and restyles: text, line ends,
// colours, erasing, moves along the line, modes other than the screen
// switch, titles. Anything that moves the cursor up or to a place, sets a
// scrolling region or switches screens makes the rows it leaves depend on
// what came before.
bool only_prints(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x0b || c == 0x0c || c == 0x0e || c == 0x0f) return false;  // VT, FF, shifts
    if (c != 0x1b) continue;
    if (i + 1 >= text.size()) return true;
    const char kind = text[i + 1];
    if (kind == ']') {  // a title or link, to BEL or ST
      const std::size_t end = text.find_first_of("\x07\x1b", i + 2);
      if (end == std::string_view::npos) return true;
      i = text[end] == '\x1b' ? end + 1 : end;
      continue;
    }
    if (kind != '[') return false;
    std::size_t j = i + 2;
    while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
           static_cast<unsigned char>(text[j]) <= 0x3f) {
      ++j;
    }
    if (j >= text.size()) return true;
    const std::string_view params = text.substr(i + 2, j - i - 2);
    const char final = text[j];
    if (std::string_view("mKJCDGXP@").find(final) != std::string_view::npos) {
      i = j;
      continue;
    }
    if (final == 'h' || final == 'l') {
      if (params == "?1049" || params == "?1047" || params == "?47") return false;
      i = j;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

ScreenTail screen_tail(std::string_view output, std::uint16_t rows, std::size_t max) {
  const std::size_t window = output.size() > max ? output.size() - max : 0;
  ScreenTail tail;
  tail.from = window;
  const std::size_t redraw = last_of(output, kRedraws);
  if (redraw != std::string_view::npos && redraw >= window) {
    tail.from = redraw;
    tail.whole = true;
  } else if (window > 0) {
    const std::size_t line = output.find('\n', window);
    if (line != std::string_view::npos) tail.from = line + 1;
  }
  // The start of the last 2 x rows lines.
  std::size_t at = output.size();
  int lines = 0;
  const int wanted = 2 * std::max<int>(rows, 1);
  while (lines < wanted && at > tail.from) {
    const std::size_t lf = output.rfind('\n', at - 1);
    if (lf == std::string_view::npos || lf < tail.from) break;
    at = lf;
    ++lines;
  }
  if (lines == wanted && at + 1 > tail.from && only_prints(output.substr(at + 1))) {
    tail.from = at + 1;
    tail.whole = true;
  }
  const std::string_view before = output.substr(0, tail.from);
  tail.alternate = last_mode(before, kAlternateOn, kAlternateOff);
  constexpr std::string_view kPasteOn[] = {"\x1b[?2004h"};
  constexpr std::string_view kPasteOff[] = {"\x1b[?2004l"};
  static_assert(escapes(kPasteOn) && escapes(kPasteOff));
  tail.bracketed_paste = last_mode(before, kPasteOn, kPasteOff);
  constexpr std::string_view kAnnounces[] = {kAnnounce};
  if (const std::size_t at = last_of(before, kAnnounces); at != std::string_view::npos) {
    const std::string_view fields = before.substr(at + kAnnounce.size());
    if (const std::size_t end = fields.find_first_of("\x07\x1b"); end != std::string_view::npos) {
      tail.announced = announced_state(fields.substr(0, end));
    }
  }
  return tail;
}

// ---- ScreenFeed --------------------------------------------------------------

namespace {

std::uint32_t packed_size(std::uint16_t cols, std::uint16_t rows) {
  return (static_cast<std::uint32_t>(cols) << 16) | rows;
}

// The modes a tail is rendered after: at most this long.
constexpr std::string_view kAlternateMode = "\x1b[?1049h";
constexpr std::string_view kPasteMode = "\x1b[?2004h";
constexpr std::size_t kModesBytes = kAlternateMode.size() + kPasteMode.size();

}  // namespace

std::shared_ptr<ScreenFeed> ScreenFeed::start(const std::shared_ptr<Proc>& proc, bool keep_screen,
                                              Backgrounds backgrounds) {
  Subscription sub = proc->subscribe();
  std::shared_ptr<ScreenFeed> feed(new ScreenFeed(proc, std::move(sub), keep_screen, backgrounds));
  return feed;
}

ScreenFeed::ScreenFeed(std::shared_ptr<Proc> proc, Subscription sub, bool keep_screen, Backgrounds backgrounds)
    : proc_(proc),
      backgrounds_(backgrounds),
      rx_(std::move(sub.receiver)),
      screen_(keep_screen ? std::make_unique<Screen>(proc->size().cols, proc->size().rows) : nullptr),
      size_(packed_size(proc->size().cols, proc->size().rows)) {
  if (screen_) {
    render_tail(sub.snapshot, kMaxRenderedPerPiece);
  } else if (!sub.snapshot.empty()) {
    ++taken_;
  }
}

void ScreenFeed::follow_size() {
  auto proc = proc_.lock();
  if (!proc) return;
  const TermSize now = proc->size();
  const std::uint32_t packed = packed_size(now.cols, now.rows);
  if (packed == size_) return;
  size_ = packed;
  screen_->resize(now.cols, now.rows);
}

void ScreenFeed::render(std::string_view bytes) {
  follow_size();
  screen_->feed(bytes);
}

std::size_t ScreenFeed::render_tail(const std::string& output, std::size_t budget) {
  // The screen's modes stand unless the skipped output changed them.
  const bool alternate = screen_->alternate();
  const bool paste = screen_->bracketed_paste();
  std::string announced = screen_->announced();
  follow_size();
  const std::size_t room = budget > kModesBytes ? budget - kModesBytes : 0;
  const ScreenTail tail = screen_tail(output, screen_->rows(), room);
  screen_->reset();
  std::size_t rendered = 0;
  if (tail.alternate.value_or(alternate)) {
    screen_->feed(kAlternateMode);
    rendered += kAlternateMode.size();
  }
  if (tail.bracketed_paste.value_or(paste)) {
    screen_->feed(kPasteMode);
    rendered += kPasteMode.size();
  }
  screen_->announce(tail.announced ? *tail.announced : std::move(announced));
  const std::string_view rest = std::string_view(output).substr(tail.from);
  screen_->feed(rest);
  return rendered + rest.size();
}

std::optional<std::size_t> ScreenFeed::render_again(std::size_t budget, bool only_whole) {
  auto proc = proc_.lock();
  if (!proc) return std::nullopt;
  // The scrollback and a receiver of what follows it, without a gap.
  Subscription fresh = proc->subscribe();
  if (only_whole) {
    follow_size();
    const std::size_t room = budget > kModesBytes ? budget - kModesBytes : 0;
    // The fresh receiver is dropped: the output goes on from the old one.
    if (!screen_tail(fresh.snapshot, screen_->rows(), room).whole) return std::nullopt;
  }
  // A callback waiting for news goes over to the new receiver.
  std::function<void()> parked = rx_.take_on_news();
  rx_ = std::move(fresh.receiver);
  if (parked) rx_.on_news(std::move(parked));
  rest_.reset();
  rest_at_ = 0;
  return render_tail(fresh.snapshot, budget);
}

std::size_t ScreenFeed::waiting() const {
  const std::size_t unread = rx_.unread_bytes();
  if (behind_ || unread == SIZE_MAX) return SIZE_MAX;
  return unread + (rest_ ? rest_->size() - rest_at_ : 0);
}

std::size_t ScreenFeed::catch_up(std::size_t& owed, bool first) {
  if (!screen_) {
    // Nothing to render: the reads only say that output came.
    while (!ended_) {
      auto next = rx_.try_recv();
      if (std::holds_alternative<Chunk>(next) || std::holds_alternative<runtime::Lagged>(next)) {
        ++taken_;
      } else if (std::holds_alternative<runtime::Closed>(next)) {
        ended_ = true;
      } else {
        break;
      }
    }
    owed = 0;
    return 0;
  }
  const std::size_t budget = kMaxRenderedPerPiece;
  std::size_t rendered = 0;
  if (!ended_ && owed > 0) {
    const std::size_t waits = waiting();
    if (waits == SIZE_MAX) {
      // Reads were dropped for us: the scrollback's end is all that is
      // left of them.
      if (auto again = render_again(budget, false)) rendered += *again;
      behind_ = false;
      owed = 0;
    } else if (first && waits > budget) {
      // Far behind: where the scrollback's end alone gives the screen (a
      // full redraw, or lines that scrolled every earlier row away), it is
      // rendered instead of every byte on the way there. A program that
      // draws only what changed in its frame is rendered byte by byte, in
      // pieces: skipping any of it leaves the screen wrong until it redraws
      // whole.
      if (auto again = render_again(budget, true)) {
        rendered += *again;
        owed = 0;
      }
    }
  }
  while (!ended_ && rendered < budget) {
    if (rest_) {
      if (owed == 0) break;  // printed after the look began: the next look's
      const std::size_t n = std::min({rest_->size() - rest_at_, budget - rendered, owed});
      render(std::string_view(*rest_).substr(rest_at_, n));
      rendered += n;
      owed -= n;
      rest_at_ += n;
      if (rest_at_ == rest_->size()) {
        rest_.reset();
        rest_at_ = 0;
      }
      continue;
    }
    auto next = rx_.try_recv();
    if (auto* chunk = std::get_if<Chunk>(&next)) {
      rest_ = std::move(*chunk);
      rest_at_ = 0;
    } else if (std::holds_alternative<runtime::Lagged>(next)) {
      // Reads were dropped for us while this look rendered: rendered
      // again now, or by the next look when this one has too little left.
      behind_ = true;
      if (budget - rendered <= kModesBytes) break;
      if (auto again = render_again(budget - rendered, false)) rendered += *again;
      behind_ = false;
      owed = 0;
    } else if (std::holds_alternative<runtime::Closed>(next)) {
      ended_ = true;
    } else {
      owed = 0;  // Empty: everything printed so far is rendered
      break;
    }
  }
  return rendered;
}

ScreenShot ScreenFeed::shot() {
  if (screen_) return screen_->shot(backgrounds_);
  // Nobody reads this screen often: it is made from the end of the
  // scrollback for this one look and let go.
  auto proc = proc_.lock();
  if (!proc) return ScreenShot{};
  const TermSize size = proc->size();
  Screen once(size.cols, size.rows);
  const std::string output = proc->recent_output();
  const ScreenTail tail = screen_tail(output, size.rows, kMaxRenderedPerPiece - kModesBytes);
  if (tail.alternate.value_or(false)) once.feed(kAlternateMode);
  if (tail.bracketed_paste.value_or(false)) once.feed(kPasteMode);
  once.announce(tail.announced.value_or(""));
  once.feed(std::string_view(output).substr(tail.from));
  return once.shot(backgrounds_);
}

ScreenLook ScreenFeed::piece(bool with_shot, std::optional<std::size_t>& owed, bool& done) {
  std::lock_guard lock(mu_);
  // A look renders what was printed before it began, and what comes while
  // it renders only as far as that: a program printing faster than its
  // screen renders never holds a look for good.
  const bool first = !owed;
  if (first) owed = waiting();
  ScreenLook look;
  look.rendered = catch_up(*owed, first);
  done = *owed == 0 || ended_;
  look.ended = ended_;
  if (done && with_shot) look.shot = shot();
  look.version = screen_ ? screen_->version() : taken_;
  return look;
}

ScreenLook ScreenFeed::look_now(bool with_shot) {
  std::optional<std::size_t> owed;
  std::size_t rendered = 0;
  for (;;) {
    bool done = false;
    ScreenLook look = piece(with_shot, owed, done);
    rendered += look.rendered;
    if (done) {
      look.rendered = rendered;
      return look;
    }
  }
}

boost::asio::awaitable<ScreenLook> ScreenFeed::look(bool with_shot) {
  // Piece by piece, each a job of its own on the compute thread: the other
  // screens' looks get their turn between two pieces of a long one.
  std::optional<std::size_t> owed;
  std::size_t rendered = 0;
  for (;;) {
    bool done = false;
    auto job = [self = shared_from_this(), with_shot, &owed, &done] { return self->piece(with_shot, owed, done); };
    ScreenLook look = co_await runtime::spawn_compute(job);
    rendered += look.rendered;
    if (done) {
      look.rendered = rendered;
      co_return look;
    }
  }
}

std::uint64_t ScreenFeed::version() {
  std::lock_guard lock(mu_);
  return screen_ ? screen_->version() : taken_;
}

void ScreenFeed::on_news(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Output a look left unrendered is news already: it may be the last the
  // program prints for a while.
  if (screen_ && !ended_ && (rest_ || behind_)) {
    fn();
    return;
  }
  rx_.on_news(std::move(fn));
}

}  // namespace kelvo::pty
