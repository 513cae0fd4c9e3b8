// A terminal's screen as a terminal shows it: the rows of text, the cursor,
// whether the program switched to the alternate screen and asked for paste
// brackets, and the state the program last announced of itself, rendered
// from the program's output by libvterm.
//
// Agents are full-screen programs that redraw, animate and move the cursor;
// what they mean (working, waiting at their prompt, asking, failing) is what
// their screen shows, which the byte stream only says after rendering.
//
//   auto feed = ScreenFeed::start(proc);   // before the program prints
//   ScreenLook now = co_await feed->look();  // everything printed so far, rendered
//
// `Screen` is the renderer alone (no locks; one owner). `ScreenFeed` keeps
// one beside a process: it takes the process's output through a watcher's
// receiver (`Proc::subscribe`), which never holds the terminal back, and
// renders it whenever someone looks, so rendering costs nothing on the
// terminal's own read path. Rendering is slow (some 100 ms a megabyte of
// scrolling lines), so a look renders on the runtime's compute thread
// (`runtime::spawn_compute`), never on an io thread, in pieces of at most
// `kMaxRenderedPerPiece` bytes, each a job of its own, so that one screen
// far behind does not hold every other screen's look. A look renders
// every byte printed before it began: a program that draws only what
// changed in its frame (most agents) leaves a wrong screen for as long as
// any of its output is skipped. Only where the scrollback's end alone
// gives the screen (`ScreenTail::whole`: a full redraw, or lines that
// scrolled every earlier row away, as a flooding log prints) does a look
// far behind render that end instead. A feed that fell behind so far that
// reads were dropped for it renders again from the end of the scrollback
// (`screen_tail`), from a fresh subscription, which has no gap: the
// nearest it can come. The screen follows the terminal's size
// (`Proc::size`).
//
// A feed started without keeping its screen (for a program whose screen
// nobody reads) holds no cells: a look only takes the output, counting it
// in `version`, and a shot asked for is rendered from the end of the
// scrollback into a screen made for that look alone.
//
// Thread safety: every member of `ScreenFeed` may be called from any
// thread; one mutex guards the screen and the receiver, held while a
// piece of a look renders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/pty/output.h"

struct VTerm;
struct VTermScreen;

namespace kelvo::pty {

class Proc;

// What the screen shows at one moment.
struct ScreenShot {
  // Every visible row as UTF-8 text, trailing blanks removed; a wide
  // character counts once.
  std::vector<std::string> rows;
  int cursor_row = 0;
  int cursor_col = 0;
  // The screen's width in cells (a resized terminal's new one); 0 for a
  // shot made of text alone.
  int cols = 0;
  bool alternate = false;        // the program drew on the alternate screen
  bool bracketed_paste = false;  // the program asked for paste brackets
  bool cursor_visible = true;    // the program shows the cursor (it may hide it while it draws)
  // The terminal was resized and the program has drawn nothing since: the
  // rows are its last frame as the terminal cut it to the new size (rows
  // below the new bottom edge gone, each row cut at the new width), not a
  // screen the program drew. A program asks where its cursor is before it
  // draws again, and waits for the answer a while when no terminal gives
  // one (Codex: 2 s).
  bool cut_by_resize = false;
  // The colour each row's first character is drawn in (0xRRGGBB; 0 for a
  // blank row), one per row; empty for a shot made of text alone. Programs
  // draw boxes of the same shape in their own colours: what is whose may
  // only show so.
  std::vector<std::uint32_t> lead_colours;
  // Where each row's background colour changes: the cell column from which
  // it is drawn in `colour` (0xRRGGBB), the first run at column 0; one list
  // per row, empty for a shot taken without them (`Backgrounds::skip`) or
  // made of text alone. A dialog marks the option it has chosen only so,
  // with the words of every option unchanged.
  struct BackgroundRun {
    int column = 0;
    std::uint32_t colour = 0;
  };
  std::vector<std::vector<BackgroundRun>> backgrounds;
  // The state the program last announced of itself with `ESC ] 7501 ;
  // state=WORD[:...] BEL` (or ST): WORD ("idle", "working", "done",
  // "blocked", "error", "clear"), empty when it announced none. Such a
  // sequence draws nothing: it tells what the rows may not (work goes on
  // under a frame that shows only the prompt's hints). Only readers that
  // know their program prints it give it a meaning.
  std::string announced;

  // The rows joined by line feeds, trailing blank rows left out.
  std::string text() const;
  // The background colour the cell at (row, column) is drawn in; nothing
  // for a shot without backgrounds, or a cell off the screen.
  std::optional<std::uint32_t> background_at(int row, int column) const;
};

// Whether a shot takes each row's background colours: they cost a shot
// about as much again as its text, and every look of every agent takes a
// shot, so only a reader that needs them asks.
enum class Backgrounds : bool { skip, take };

class Screen {
 public:
  Screen(std::uint16_t cols, std::uint16_t rows);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Renders `bytes` of output, as a terminal would; a sequence cut between
  // two calls is completed by the next.
  void feed(std::string_view bytes);
  // The terminal's new size: the screen keeps what fits.
  void resize(std::uint16_t cols, std::uint16_t rows);
  // An empty screen of the same size, as a terminal that was just opened.
  void reset();
  ScreenShot shot(Backgrounds backgrounds = Backgrounds::skip) const;
  // Counts every change of the screen's cells, the cursor or its modes.
  std::uint64_t version() const { return version_; }
  std::uint16_t rows() const { return rows_; }
  bool alternate() const { return alternate_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  const std::string& announced() const { return announced_; }
  // The announced state as the skipped output left it, for a screen
  // rendered from the end of its output (`ScreenTail::announced`).
  void announce(std::string state);

 private:
  void bump() { ++version_; }
  // Takes the announcements (`ScreenShot::announced`) in `bytes`; one cut
  // between two reads waits in `announcing_` for its end.
  void take_announcements(std::string_view bytes);
  // Row `row`'s runs of one background (`ScreenShot::backgrounds`).
  std::vector<ScreenShot::BackgroundRun> background_runs(int row, int cols) const;

  VTerm* vt_;
  VTermScreen* screen_;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::string held_;  // the start of a character the next read completes
  std::uint64_t version_ = 0;
  bool alternate_ = false;
  bool bracketed_paste_ = false;
  bool cursor_visible_ = true;
  bool cut_by_resize_ = false;  // resized, nothing drawn since (`ScreenShot::cut_by_resize`)
  std::string announced_;
  std::string announcing_;
  friend struct ScreenCallbacks;
};

// Where to start rendering the end of a terminal's `output` into an empty
// screen of `rows` rows so that it shows what rendering all of it shows,
// reading at most the last `max` bytes, and the modes in force there:
// - from the last full redraw among them (a reset, the whole screen
//   erased, the alternate screen entered), where the screen is what
//   follows;
// - else, once the last 2 x `rows` lines only print, scroll and restyle
//   text (no cursor moves up or to a place, no scrolling region, no screen
//   switch), from the first of them: every row the program had drawn over
//   before them has scrolled away;
// - else from the first line start within the `max` bytes, the nearest a
//   screen of cursor-drawn frames comes to the full render.
// The screen switch, paste brackets and the announced state are read from
// what comes before: unset when nothing there sets them.
struct ScreenTail {
  std::size_t from = 0;
  // The screen rendered from `from` is the whole output's whatever came
  // before (a full redraw, or lines that scrolled every earlier row away);
  // false when `from` is only the nearest line start.
  bool whole = false;
  std::optional<bool> alternate;
  std::optional<bool> bracketed_paste;
  // The last state announced before `from` (`ScreenShot::announced`).
  std::optional<std::string> announced;
};
ScreenTail screen_tail(std::string_view output, std::uint16_t rows, std::size_t max);

// What one look at a feed gave.
struct ScreenLook {
  // The screen, everything taken so far rendered; without a kept screen,
  // made from the end of the scrollback when asked for, else empty.
  ScreenShot shot;
  // The output has ended (the process exited and its terminal is drained)
  // and all of it is rendered.
  bool ended = false;
  // Counts the screen's changes; without a kept screen, the reads taken.
  std::uint64_t version = 0;
  // Bytes of output this look rendered.
  std::size_t rendered = 0;
};

class ScreenFeed : public std::enable_shared_from_this<ScreenFeed> {
 public:
  // Starts following `proc`'s output: call before it prints, or the screen
  // begins with its scrollback (its end, as a look far behind renders it).
  // Its shots take the backgrounds when `backgrounds` says so.
  static std::shared_ptr<ScreenFeed> start(const std::shared_ptr<Proc>& proc, bool keep_screen = true,
                                           Backgrounds backgrounds = Backgrounds::skip);

  // The most one piece of a look renders: about 12 ms of rendering.
  static constexpr std::size_t kMaxRenderedPerPiece = std::size_t{128} << 10;  // 128 KiB

  // Renders what the process printed since the last look and gives the
  // screen (`with_shot`), on the compute thread of the runtime that runs
  // the calling task, piece by piece. Output printed while it renders is
  // left to the next look.
  boost::asio::awaitable<ScreenLook> look(bool with_shot = true);
  // The same on the calling thread: for code off the runtime's io threads
  // (tests, tools).
  ScreenLook look_now(bool with_shot = true);
  // The count of the last look (see `ScreenLook::version`).
  std::uint64_t version();
  // Calls `fn` once, as soon as there is output to render or the output
  // ended (at once when there is already, a look's leftover among it), on whichever thread brings it:
  // `fn` must be cheap, never block and never call into the feed itself
  // (hand the work to a task). A later call replaces it.
  void on_news(std::function<void()> fn);

 private:
  ScreenFeed(std::shared_ptr<Proc> proc, Subscription sub, bool keep_screen, Backgrounds backgrounds);
  // One piece of a look: `owed` is what the look still has to render
  // (set by its first piece); `done` once it rendered all of it.
  ScreenLook piece(bool with_shot, std::optional<std::size_t>& owed, bool& done);
  // Holding mu_:
  // Renders at most a piece of the `owed` bytes, less what it renders;
  // the `first` piece of a look may skip to the scrollback's end.
  std::size_t catch_up(std::size_t& owed, bool first);
  // The bytes waiting to be rendered; SIZE_MAX when some were dropped.
  std::size_t waiting() const;
  // Renders the end of a fresh subscription's scrollback, at most `budget`
  // bytes; nothing when the process is gone, or, `only_whole`, when that
  // end alone would not give the screen.
  std::optional<std::size_t> render_again(std::size_t budget, bool only_whole);
  std::size_t render_tail(const std::string& output, std::size_t budget);
  void render(std::string_view bytes);
  void follow_size();
  ScreenShot shot();

  std::mutex mu_;
  std::weak_ptr<Proc> proc_;      // the size to follow; the output comes through rx_
  const Backgrounds backgrounds_;
  WatchReceiver rx_;              // guarded by mu_
  std::unique_ptr<Screen> screen_;  // null when not kept; guarded by mu_
  Chunk rest_;                      // a read a look did not render whole; guarded by mu_
  std::size_t rest_at_ = 0;         // how much of it was rendered; guarded by mu_
  std::uint32_t size_;              // cols << 16 | rows; guarded by mu_
  std::uint64_t taken_ = 0;         // reads taken without a kept screen; guarded by mu_
  bool ended_ = false;              // guarded by mu_
  bool behind_ = false;  // reads were dropped and not rendered again yet; guarded by mu_
};

}  // namespace kelvo::pty
