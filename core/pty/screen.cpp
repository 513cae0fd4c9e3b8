#include "core/pty/screen.h"

#include <vterm.h>

#include <algorithm>
#include <variant>

#include "core/pty/proc.h"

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

struct ScreenCallbacks {
  static int damage(VTermRect, void* user) {
    static_cast<Screen*>(user)->bump();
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

}  // namespace

void Screen::feed(std::string_view bytes) {
  if (bytes.empty()) return;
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
  bump();
}

void Screen::reset() {
  vterm_screen_reset(screen_, 1);
  held_.clear();
  alternate_ = false;
  bracketed_paste_ = false;
  cursor_visible_ = true;
  bump();
}

ScreenShot Screen::shot() const {
  ScreenShot shot;
  int rows = 0;
  int cols = 0;
  vterm_get_size(vt_, &rows, &cols);
  shot.rows.reserve(static_cast<std::size_t>(rows));
  // Each cell holds at most a few characters of up to four bytes each.
  std::string buffer(static_cast<std::size_t>(cols) * 4 * VTERM_MAX_CHARS_PER_CELL, '\0');
  for (int row = 0; row < rows; ++row) {
    const VTermRect rect{row, row + 1, 0, cols};
    const std::size_t n = vterm_screen_get_text(screen_, buffer.data(), buffer.size(), rect);
    std::string_view line(buffer.data(), std::min(n, buffer.size()));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0')) line.remove_suffix(1);
    shot.rows.emplace_back(line);
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
  shot.cursor_row = cursor.row;
  shot.cursor_col = cursor.col;
  shot.alternate = alternate_;
  shot.bracketed_paste = bracketed_paste_;
  shot.cursor_visible = cursor_visible_;
  return shot;
}

// ---- ScreenFeed --------------------------------------------------------------

namespace {

std::uint32_t packed_size(std::uint16_t cols, std::uint16_t rows) {
  return (static_cast<std::uint32_t>(cols) << 16) | rows;
}

}  // namespace

std::shared_ptr<ScreenFeed> ScreenFeed::start(const std::shared_ptr<Proc>& proc, bool keep_screen) {
  Subscription sub = proc->subscribe();
  std::shared_ptr<ScreenFeed> feed(new ScreenFeed(proc, std::move(sub), keep_screen));
  return feed;
}

ScreenFeed::ScreenFeed(std::shared_ptr<Proc> proc, Subscription sub, bool keep_screen)
    : proc_(proc),
      rx_(std::move(sub.receiver)),
      screen_(keep_screen ? std::make_unique<Screen>(proc->size().cols, proc->size().rows) : nullptr),
      size_(packed_size(proc->size().cols, proc->size().rows)) {
  render(sub.snapshot);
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
  if (!screen_) {
    if (!bytes.empty()) ++taken_;
    return;
  }
  follow_size();
  screen_->feed(bytes);
}

bool ScreenFeed::catch_up() {
  std::lock_guard lock(mu_);
  // Output that streams faster than it renders would keep this loop going
  // for good: it renders at most a bound's worth per call, and what it
  // left falls behind and comes back as the scrollback.
  std::size_t rendered = 0;
  while (!ended_ && rendered < kMaxRenderedPerCatchUp) {
    auto next = rx_.try_recv();
    if (const auto* chunk = std::get_if<Chunk>(&next)) {
      rendered += (*chunk)->size();
      render(**chunk);
    } else if (std::holds_alternative<runtime::Lagged>(next) && !screen_) {
      ++taken_;  // output came; there is no screen to render again
    } else if (std::holds_alternative<runtime::Lagged>(next)) {
      // Reads were dropped for us: the screen is rendered again from the
      // scrollback, which a new subscription hands over without a gap.
      auto proc = proc_.lock();
      if (!proc) continue;  // nothing to render again from: go on with what is left
      Subscription fresh = proc->subscribe();
      rx_ = std::move(fresh.receiver);
      screen_->reset();
      rendered += fresh.snapshot.size();
      render(fresh.snapshot);
    } else if (std::holds_alternative<runtime::Closed>(next)) {
      ended_ = true;
    } else {
      break;  // Empty: everything printed so far is rendered
    }
  }
  return ended_;
}

ScreenShot ScreenFeed::shot() {
  std::lock_guard lock(mu_);
  if (screen_) return screen_->shot();
  // Nobody reads this screen often: it is made from the scrollback for
  // this one look and let go.
  auto proc = proc_.lock();
  if (!proc) return ScreenShot{};
  const TermSize size = proc->size();
  Screen once(size.cols, size.rows);
  once.feed(proc->recent_output());
  return once.shot();
}

std::uint64_t ScreenFeed::version() {
  std::lock_guard lock(mu_);
  return screen_ ? screen_->version() : taken_;
}

void ScreenFeed::on_news(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  rx_.on_news(std::move(fn));
}

}  // namespace kelvo::pty
