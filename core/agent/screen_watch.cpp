#include "core/agent/screen_watch.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/checkpoints/checkpoints.h"
#include "core/pty/proc.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/sessions/sessions.h"

namespace kelvo::agent {

using namespace std::chrono_literals;
using adapters::ScreenState;
using sessions::Signal;
using Clock = std::chrono::steady_clock;

namespace {

// How long a burst of output gets to arrive whole before the screen is
// read: a redraw split over two reads would otherwise be read half done.
constexpr auto kSettle = 40ms;
// The least time between two looks while output keeps coming.
constexpr auto kLookGap = 250ms;
// How long a message waits for a loading program's first screen.
constexpr auto kLoading = 5s;
// The least time between a message's text and its submit keys.
constexpr auto kKeysAfterText = 150ms;

// What the screen shows up to its cursor, at most the last `max` bytes:
// where an agent judged by its prompt pattern draws that prompt.
std::string text_to_cursor(const pty::ScreenShot& shot, std::size_t max) {
  std::string text;
  const int last = std::min<int>(shot.cursor_row, static_cast<int>(shot.rows.size()) - 1);
  for (int i = 0; i <= last; ++i) {
    if (i > 0) text += '\n';
    text += shot.rows[static_cast<std::size_t>(i)];
  }
  std::string_view tail = trim_white_space_end(text);
  return std::string(utf8_tail(tail, max));
}

std::shared_ptr<re2::RE2> compiled(const std::optional<std::string>& pattern) {
  if (!pattern) return nullptr;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(*pattern, options);
  if (!re->ok()) return nullptr;  // a broken pattern is dropped silently
  return re;
}

Clock::duration quiet_time(const adapters::Heuristics& h) {
  // At least a second; a huge setting means "never" without overflowing a timer.
  return std::chrono::seconds(std::clamp<std::uint64_t>(h.idle_seconds, 1, 1'000'000'000));
}

// Waits until the terminal printed something after a write and then stayed
// still a moment (the program took the bytes and redrew), or until `limit`.
boost::asio::awaitable<void> taken(pty::WatchReceiver& rx, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  bool seen = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return;
    const auto wait = seen ? std::min<Clock::duration>(kSettle, deadline - now) : deadline - now;
    auto next = co_await rx.recv_within(wait);
    if (!next) {
      if (seen) co_return;
      continue;
    }
    if (std::holds_alternative<runtime::Closed>(*next)) co_return;
    seen = true;
  }
}

}  // namespace

AgentScreen::AgentScreen(std::shared_ptr<sessions::Sessions> sessions,
                         std::shared_ptr<checkpoints::Checkpoints> checkpoints, std::string id,
                         std::shared_ptr<pty::Proc> proc, std::shared_ptr<const adapters::Registry> adapters,
                         const adapters::AgentAdapter& adapter)
    : sessions_(std::move(sessions)),
      checkpoints_(std::move(checkpoints)),
      id_(std::move(id)),
      proc_(std::move(proc)),
      reads_screen_(adapter.reads_screen()),
      feed_(pty::ScreenFeed::start(proc_, reads_screen_)),
      adapters_(std::move(adapters)),
      adapter_(adapter),
      hooks_(adapter.capabilities().hooks),
      heuristics_(adapter.uses_heuristics()),
      prompt_pattern_(compiled(adapter.heuristics().prompt_regex)),
      quiet_(quiet_time(adapter.heuristics())),
      last_change_(Clock::now()) {}

std::shared_ptr<AgentScreen> AgentScreen::start(std::shared_ptr<sessions::Sessions> sessions,
                                                std::shared_ptr<checkpoints::Checkpoints> checkpoints,
                                                std::string id, std::shared_ptr<pty::Proc> proc,
                                                std::shared_ptr<const adapters::Registry> adapters,
                                                const adapters::AgentAdapter& adapter) {
  std::shared_ptr<AgentScreen> screen(new AgentScreen(std::move(sessions), std::move(checkpoints), std::move(id),
                                                      std::move(proc), std::move(adapters), adapter));
  // The first look comes at once: an agent that prints nothing is still
  // judged after its first quiet period.
  screen->sessions_->tasks().spawn(run(screen), "agent screen");
  return screen;
}

pty::ScreenShot AgentScreen::shot() {
  feed_->catch_up();
  return feed_->shot();
}

bool AgentScreen::at_prompt() {
  if (!reads_screen_) return true;  // nothing on its screen tells otherwise
  const pty::ScreenShot now = shot();
  const adapters::ScreenReading reading = adapter_.read_screen(now);
  if (reading.state != ScreenState::unknown) return reading.state == ScreenState::prompt;
  if (!prompt_pattern_) return true;
  return RE2::PartialMatch(text_to_cursor(now, 400), *prompt_pattern_);
}

adapters::ScreenReading AgentScreen::reading() {
  std::lock_guard lock(mu_);
  return reading_;
}

boost::asio::awaitable<void> AgentScreen::wait_ended(Clock::duration limit) {
  {
    std::lock_guard lock(mu_);
    if (done_) co_return;
  }
  using namespace runtime::operators;
  co_await (ended_.notified() || runtime::sleep_for(limit));
}

boost::asio::awaitable<void> AgentScreen::run(std::shared_ptr<AgentScreen> self) {
  for (;;) {
    // A redraw gets its moment to arrive whole; under streaming output the
    // looks are spaced out, and what the screen missed meanwhile is
    // rendered again from the scrollback instead of byte by byte.
    const auto spaced = self->last_look_ + kLookGap - Clock::now();
    co_await runtime::sleep_for(std::max<Clock::duration>(kSettle, spaced));
    self->last_look_ = Clock::now();
    if (self->look()) {
      {
        std::lock_guard lock(self->mu_);
        self->done_ = true;
      }
      self->ended_.notify_one();
      co_return;
    }
    const auto deadline = self->quiet_deadline();
    if (!deadline) {
      // Still: no task until the screen moves again.
      self->park(self);
      co_return;
    }
    std::weak_ptr<AgentScreen> weak = self;
    self->feed_->on_news([weak] {
      if (auto s = weak.lock()) s->news_.notify_one();
    });
    using namespace runtime::operators;
    const auto woke = co_await (self->news_.notified() || runtime::sleep_for(*deadline - Clock::now()));
    if (woke.index() == 1) self->went_quiet();
  }
}

void AgentScreen::park(std::shared_ptr<AgentScreen> self) {
  // The callback holds the screen while it waits, and hands the next look
  // to a task of the core's group; a stopping core (its group closed) lets
  // it go.
  feed_->on_news([self = std::move(self)]() mutable {
    sessions::Sessions& sessions = *self->sessions_;
    sessions.tasks().spawn(run(std::move(self)), "agent screen");
  });
}

bool AgentScreen::look() {
  const bool ended = feed_->catch_up();
  bool changed = false;
  adapters::ScreenReading reading;
  if (reads_screen_) {
    const pty::ScreenShot shot = feed_->shot();
    std::string text = shot.text();
    changed = text != last_text_;
    if (changed) last_text_ = std::move(text);
    reading = adapter_.read_screen(shot);
  } else {
    // No screen is kept: any output is a change, and the adapter reads
    // nothing (`reads_screen`).
    const std::uint64_t version = feed_->version();
    changed = version != last_version_;
    last_version_ = version;
  }
  if (changed) last_change_ = Clock::now();
  {
    std::lock_guard lock(mu_);
    reading_ = reading;
  }
  act(reading, changed);
  return ended;
}

void AgentScreen::act(const adapters::ScreenReading& reading, bool changed) {
  sessions::Sessions& self = *sessions_;
  const ScreenState before = last_state_;
  last_state_ = reading.state;
  switch (reading.state) {
    case ScreenState::working:
      told_dialog_.clear();
      worked_ = true;
      active_ = false;
      self.observe(id_, *proc_, Signal::ScreenWorking);
      return;
    case ScreenState::prompt:
      told_dialog_.clear();
      active_ = false;
      seen_prompt_ = true;
      if (before == ScreenState::prompt) return;
      if (self.observe(id_, *proc_, Signal::ScreenPrompt) && !hooks_) {
        checkpoints_->checkpoint_later(id_, "Agent went quiet");
      }
      return;
    case ScreenState::question: {
      active_ = false;
      // The same dialog, still drawn (a key moved its selection, or the
      // answer is on its way): the user was told; the session still waits.
      const bool told = reading.what == told_dialog_;
      told_dialog_ = reading.what;
      self.observe(id_, *proc_, Signal::Question);
      if (!told && self.waits_for_user(id_)) {
        self.attention(id_, types::AttentionKind::needs_input, std::string(adapters::question_notice(reading.question)));
      }
      return;
    }
    case ScreenState::error: {
      told_dialog_.clear();
      active_ = false;
      const bool asked = asked_.exchange(false);
      if (!seen_prompt_ && !worked_ && !asked) {
        // The first prompt this screen shows, with an earlier turn's banner
        // above it: the agent waits, with nothing new to tell.
        seen_prompt_ = true;
        told_error_ = reading.what;
        if (before != ScreenState::error) self.observe(id_, *proc_, Signal::ScreenPrompt);
        return;
      }
      seen_prompt_ = true;
      if (reading.what == told_error_ && !worked_ && !asked) return;  // the banner already reported
      told_error_ = reading.what;
      worked_ = false;
      if (self.observe(id_, *proc_, Signal::ScreenError, reading.what)) {
        self.attention(id_, types::AttentionKind::error, reading.what);
      }
      return;
    }
    case ScreenState::loading:
      // The program is starting: nothing to judge until its first screen.
      return;
    case ScreenState::unknown:
      break;
  }
  if (!heuristics_ || !changed) return;
  // Judged by quiet time: a change of what the screen shows is work.
  if (!active_) {
    active_ = true;
    self.observe(id_, *proc_, Signal::Output);
  }
}

void AgentScreen::asked() { asked_.store(true); }

std::optional<Clock::time_point> AgentScreen::quiet_deadline() const {
  if (!heuristics_ || !active_) return std::nullopt;
  return last_change_ + quiet_;
}

void AgentScreen::went_quiet() {
  // The screen may have changed meanwhile: only a look tells.
  if (Clock::now() < last_change_ + quiet_ || !active_) return;
  active_ = false;
  const bool prompt = prompt_pattern_ && RE2::PartialMatch(text_to_cursor(feed_->shot(), 400), *prompt_pattern_);
  if (sessions_->observe(id_, *proc_, prompt ? Signal::QuietAsking : Signal::Quiet)) {
    checkpoints_->checkpoint_later(id_, "Agent went quiet");
  }
}

boost::asio::awaitable<Result<void>> AgentScreen::submit(std::string text, std::string keys) {
  auto guard = co_await input_mu_.lock();
  if (adapter_.knows_its_prompt()) {
    // A program still loading (or starting again after a question) loses
    // the keys typed into it: the message waits for a screen it reads.
    pty::Subscription sub = proc_->subscribe();
    const auto deadline = Clock::now() + kLoading;
    for (ScreenState state; (state = adapter_.read_screen(shot()).state) == ScreenState::unknown ||
                            state == ScreenState::loading;) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      auto next = co_await sub.receiver.recv_within(deadline - now);
      if (!next || std::holds_alternative<runtime::Closed>(*next)) break;
      co_await runtime::sleep_for(kSettle);
    }
  }
  if (!text.empty()) {
    std::string bytes;
    if (shot().bracketed_paste) {
      // The end marker inside the text would end the paste early and turn
      // the rest into typed keys.
      std::string inner = text;
      for (std::size_t at; (at = inner.find("\x1b[201~")) != std::string::npos;) inner.erase(at, 6);
      bytes = "\x1b[200~" + inner + "\x1b[201~";
    } else {
      bytes = text;
    }
    pty::Subscription sub = proc_->subscribe();
    const auto sent = Clock::now();
    auto written = proc_->write_queued(std::move(bytes));
    if (!written) co_return std::move(written).error();
    co_await taken(sub.receiver, 2s);
    // Gemini takes an Enter that it handles within 40 ms of a paste as a new
    // line, timed when it handles the keys: the keys keep a margin over that.
    if (const auto since = Clock::now() - sent; since < kKeysAfterText) {
      co_await runtime::sleep_for(kKeysAfterText - since);
    }
  }
  pty::Subscription sub = proc_->subscribe();
  auto written = proc_->write_queued(std::move(keys));
  if (!written) co_return std::move(written).error();
  asked();
  // The next message waits until this one is seen submitted.
  co_await taken(sub.receiver, 2s);
  co_return ok();
}

}  // namespace kelvo::agent
