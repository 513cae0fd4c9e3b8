// A terminal's screen as a terminal shows it: the rows of text, the cursor,
// whether the program switched to the alternate screen and asked for paste
// brackets, rendered from the program's output by libvterm.
//
// Agents are full-screen programs that redraw, animate and move the cursor;
// what they mean (working, waiting at their prompt, asking, failing) is what
// their screen shows, which the byte stream only says after rendering.
//
//   auto feed = ScreenFeed::start(proc);   // before the program prints
//   feed->catch_up();                      // everything printed so far
//   ScreenShot shot = feed->shot();        // rows, cursor, modes
//
// `Screen` is the renderer alone (no locks; one owner). `ScreenFeed` keeps
// one beside a process: it takes the process's output through a watcher's
// receiver (`Proc::subscribe`), which never holds the terminal back, and
// renders it whenever someone asks (`catch_up`), so rendering costs nothing
// on the terminal's own read path. A watcher that fell behind the output
// renders the scrollback again from a fresh subscription, which has no gap.
// The screen follows the terminal's size (`Proc::size`).
//
// A feed started without keeping its screen (for a program whose screen
// nobody reads) holds no cells: `catch_up` only takes the output, counting
// it in `version`, and `shot` renders the scrollback into a screen made for
// that call alone.
//
// Thread safety: every member of `ScreenFeed` may be called from any
// thread; one mutex guards the screen and the receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  bool alternate = false;        // the program drew on the alternate screen
  bool bracketed_paste = false;  // the program asked for paste brackets
  bool cursor_visible = true;    // the program shows the cursor (it may hide it while it draws)

  // The rows joined by line feeds, trailing blank rows left out.
  std::string text() const;
};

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
  ScreenShot shot() const;
  // Counts every change of the screen's cells, the cursor or its modes.
  std::uint64_t version() const { return version_; }

 private:
  void bump() { ++version_; }

  VTerm* vt_;
  VTermScreen* screen_;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::string held_;  // the start of a character the next read completes
  std::uint64_t version_ = 0;
  bool alternate_ = false;
  bool bracketed_paste_ = false;
  bool cursor_visible_ = true;
  friend struct ScreenCallbacks;
};

class ScreenFeed {
 public:
  // Starts following `proc`'s output: call before it prints, or the screen
  // begins with its scrollback (the snapshot of the subscription).
  static std::shared_ptr<ScreenFeed> start(const std::shared_ptr<Proc>& proc, bool keep_screen = true);

  // Renders what the process printed since the last call, at most about
  // `kMaxRenderedPerCatchUp` bytes (output that streams faster than it
  // renders never holds the caller; the rest is rendered by later calls,
  // or again from the scrollback once the feed fell behind). True when the
  // output has ended (the process exited and its terminal is drained) and
  // everything is rendered.
  static constexpr std::size_t kMaxRenderedPerCatchUp = std::size_t{1} << 20;  // 1 MiB
  bool catch_up();
  // The screen after `catch_up`.
  ScreenShot shot();
  // Counts the screen's changes; without a kept screen, the reads taken.
  std::uint64_t version();
  // Calls `fn` once, as soon as there is output to render or the output
  // ended (at once when there is already), on whichever thread brings it:
  // `fn` must be cheap, never block and never call into the feed itself
  // (hand the work to a task). A later call replaces it.
  void on_news(std::function<void()> fn);

 private:
  ScreenFeed(std::shared_ptr<Proc> proc, Subscription sub, bool keep_screen);
  // Holding mu_.
  void render(std::string_view bytes);
  void follow_size();

  std::mutex mu_;
  std::weak_ptr<Proc> proc_;      // the size to follow; the output comes through rx_
  WatchReceiver rx_;              // guarded by mu_
  std::unique_ptr<Screen> screen_;  // null when not kept; guarded by mu_
  std::uint32_t size_;              // cols << 16 | rows; guarded by mu_
  std::uint64_t taken_ = 0;         // reads taken without a kept screen; guarded by mu_
  bool ended_ = false;              // guarded by mu_
};

}  // namespace kelvo::pty
