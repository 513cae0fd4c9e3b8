#include "core/agent/screen_watch.h"

#include <algorithm>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/chat/turn_end.h"
#include "core/checkpoints/checkpoints.h"
#include "core/log/log.h"
#include "core/pty/proc.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/sessions/errors.h"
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
// How long a banner stands still before it is told: one drawn over two
// looks would otherwise be told cut short.
constexpr auto kBannerSettle = 800ms;
// How long a press of the interrupt key gets to show what it did before
// the next one.
constexpr auto kPressShown = 2s;

constexpr std::string_view kTarget = "kelvo_core::agent";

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
  if (!re->ok()) return nullptr;  // kelvo.toml refuses one; an adapter's own compiles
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
      heuristics_(adapter.uses_heuristics() || adapter.knows_its_prompt()),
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

boost::asio::awaitable<pty::ScreenShot> AgentScreen::shot() {
  pty::ScreenLook look = co_await feed_->look();
  co_return std::move(look.shot);
}

boost::asio::awaitable<bool> AgentScreen::at_prompt() {
  if (!reads_screen_) co_return true;  // nothing on its screen tells otherwise
  const pty::ScreenShot now = co_await shot();
  const adapters::ScreenReading reading = read(now);
  if (reading.state != ScreenState::unknown) co_return reading.state == ScreenState::prompt;
  if (!prompt_pattern_) co_return true;
  co_return RE2::PartialMatch(text_to_cursor(now, 400), *prompt_pattern_);
}

adapters::ScreenReading AgentScreen::reading() {
  std::lock_guard lock(mu_);
  return reading_;
}

adapters::ScreenReading AgentScreen::read(const pty::ScreenShot& shot) const {
  adapters::ScreenReading reading = adapter_.read_screen(shot);
  if (reading.state == ScreenState::unknown && adapter_.knows_its_prompt() && shot.text().empty()) {
    reading.state = ScreenState::loading;
  }
  return reading;
}

boost::asio::awaitable<std::optional<std::string>> AgentScreen::exit_error() {
  const pty::ScreenShot last = co_await shot();
  adapters::ScreenReading reading = adapter_.read_screen(last);
  if (reading.state == ScreenState::unknown) {
    int prompt_row = -1;
    if (const adapters::RowRange box = adapter_.screen_frame(last)[adapters::Region::box]; !box.empty()) {
      prompt_row = box.last;
    } else if (prompt_pattern_) {
      for (std::size_t i = 0; i < last.rows.size(); ++i) {
        if (RE2::PartialMatch(last.rows[i], *prompt_pattern_)) prompt_row = static_cast<int>(i);
      }
    }
    reading = adapters::exit_error_from_rows(last, prompt_row);
  }
  if (reading.state != ScreenState::error || reading.what.empty()) co_return std::nullopt;
  co_return reading.what;
}

boost::asio::awaitable<adapters::ScreenReading> AgentScreen::read_now() {
  if (!reads_screen_) co_return adapters::ScreenReading{};
  const pty::ScreenShot now = co_await shot();
  co_return read(now);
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
    if (co_await self->look()) {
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
    if (woke.index() == 1) co_await self->went_quiet();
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

boost::asio::awaitable<bool> AgentScreen::look() {
  const pty::ScreenLook now = co_await feed_->look(reads_screen_);
  const bool ended = now.ended;
  bool changed = false;
  adapters::ScreenReading reading;
  if (reads_screen_) {
    const pty::ScreenShot& shot = now.shot;
    std::string text = shot.text();
    changed = text != last_text_;
    if (changed) last_text_ = std::move(text);
    reading = read(shot);
  } else {
    // No screen is kept: any output is a change, and the adapter reads
    // nothing (`reads_screen`).
    const std::uint64_t version = now.version;
    changed = version != last_version_;
    last_version_ = version;
  }
  if (changed) last_change_ = Clock::now();
  {
    std::lock_guard lock(mu_);
    reading_ = reading;
  }
  act(reading, changed);
  co_return ended;
}

void AgentScreen::act(const adapters::ScreenReading& reading, bool changed) {
  sessions::Sessions& self = *sessions_;
  const ScreenState before = last_state_;
  last_state_ = reading.state;
  if (pending_error_ && reading.state != ScreenState::error) {
    // The banner gave way before it stood still: told as it was, unless the
    // turn went on working.
    if (reading.state == ScreenState::working) {
      pending_error_.reset();
    } else {
      settle_error();
    }
  }
  if (reading.state == ScreenState::working || reading.state == ScreenState::question ||
      reading.state == ScreenState::error) {
    awaiting_work_.store(false);
    prompt_held_ = false;
  }
  switch (reading.state) {
    case ScreenState::working: {
      told_dialog_.clear();
      worked_ = true;
      in_turn_ = true;
      active_ = false;
      {
        std::lock_guard lock(mu_);
        held_ = false;  // the queued message's turn is at work
      }
      self.observe(id_, *proc_, Signal::ScreenWorking);
      return;
    }
    case ScreenState::prompt: {
      told_dialog_.clear();
      active_ = false;
      seen_prompt_ = true;
      if (awaiting_work_.load()) {
        // Started with a prompt, the program draws it in its box a moment
        // before it works on it: no turn has ended yet. A prompt that stands
        // for the quiet time is taken after all (`went_quiet`).
        prompt_held_ = true;
        return;
      }
      if (before == ScreenState::prompt) return;
      const bool ended = std::exchange(in_turn_, false);
      bool between_turns = false;
      {
        std::lock_guard lock(mu_);
        if (queued_ > 0 || held_) {
          // A message waits in the program's queue: this prompt is between
          // two turns, not the session's turn end. Without hooks the
          // screen's turn end is the one that counts; with them, the hook's.
          between_turns = true;
          if (!hooks_ && ended && !held_) {
            --queued_;
            held_ = true;
          }
        }
      }
      if (between_turns) {
        check_held_later();
        return;
      }
      const bool stopped = stopping_.exchange(false);
      if (self.observe(id_, *proc_, Signal::ScreenPrompt) && !hooks_) {
        // Without hooks, the screen is what tells a turn's end.
        if (ended && !stopped) {
          chat::announce_turn_end(self, *checkpoints_, id_, chat::TurnEnd{});
        } else {
          checkpoints_->checkpoint_later(id_, "Agent went quiet");
        }
      }
      return;
    }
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
      in_turn_ = false;
      stopping_.store(false);
      // Told once it stands still (`went_quiet`): the banner may still be
      // drawing.
      if (!pending_error_) {
        before_error_ = before;
        pending_error_ = reading;
      } else if (!pending_error_->what.starts_with(reading.what)) {
        // Drawn further: the longer banner is the one told. A redraw that
        // cut it keeps the whole.
        pending_error_ = reading;
      }
      return;
    }
    case ScreenState::loading:
      // The program is starting: nothing to judge until its first screen.
      active_ = false;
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

void AgentScreen::settle_error() {
  sessions::Sessions& self = *sessions_;
  const adapters::ScreenReading reading = std::move(*pending_error_);
  pending_error_.reset();
  const bool asked = asked_.exchange(false);
  if (!seen_prompt_ && !worked_ && !asked) {
    // The first prompt this screen shows, with an earlier turn's banner
    // above it: the agent waits, with nothing new to tell.
    seen_prompt_ = true;
    told_error_ = reading.what;
    if (before_error_ != ScreenState::error) self.observe(id_, *proc_, Signal::ScreenPrompt);
    return;
  }
  seen_prompt_ = true;
  if (before_error_ == ScreenState::error && reading.what == told_error_) {
    // The banner read before, still standing when a message went in (Codex
    // draws the message below it a moment later): nothing new.
    if (asked) asked_.store(true);
    return;
  }
  if (!worked_ && !asked && !told_error_.empty()) {
    // The banner already told, or drawn again in part (a redraw that cut
    // it): nothing new. Drawn whole after a part was told, it is the
    // session's message, still without a second notice.
    if (told_error_.starts_with(reading.what)) return;
    if (reading.what.starts_with(told_error_)) {
      told_error_ = reading.what;
      self.observe(id_, *proc_, Signal::ScreenError, reading.what);
      return;
    }
  }
  told_error_ = reading.what;
  worked_ = false;
  if (self.observe(id_, *proc_, Signal::ScreenError, reading.what) && claim_error_notice()) {
    self.attention(id_, types::AttentionKind::error, reading.what);
  }
}

bool AgentScreen::claim_error_notice() {
  std::lock_guard lock(mu_);
  return !std::exchange(error_told_, true);
}

boost::asio::awaitable<ReportedEnd> AgentScreen::turn_end_reported() {
  // Read now: the hook may come before the watch's next look at a dialog
  // drawn with the turn's end.
  const adapters::ScreenReading now = co_await read_now();
  if (now.state == ScreenState::question) co_return ReportedEnd::question;
  {
    std::lock_guard lock(mu_);
    if (queued_ == 0) co_return ReportedEnd::tell;
    --queued_;
    held_ = true;
  }
  check_held_later();
  co_return ReportedEnd::queued;
}

void AgentScreen::prompted() { awaiting_work_.store(true); }

void AgentScreen::prompt_taken() {
  std::lock_guard lock(mu_);
  if (queued_ > 0) {
    --queued_;
  } else {
    held_ = false;
  }
}

void AgentScreen::check_held_later() {
  {
    std::lock_guard lock(mu_);
    if (!held_ && queued_ == 0) return;
    if (std::exchange(checking_, true)) return;
  }
  sessions_->tasks().spawn(check_held(shared_from_this()), "held turn end");
}

boost::asio::awaitable<void> AgentScreen::check_held(std::shared_ptr<AgentScreen> self) {
  // A program that took the queued message into the turn under way (or
  // dropped it) gives no second turn end: its prompt standing for the
  // quiet time ends the turn.
  for (;;) {
    co_await runtime::sleep_for(self->quiet_);
    const ScreenState now = (co_await self->read_now()).state;
    {
      std::lock_guard lock(self->mu_);
      // (An agent that exited has told its end.)
      if ((!self->held_ && self->queued_ == 0) || self->proc_->exit_code()) {
        self->checking_ = false;
        co_return;
      }
      if (now != ScreenState::prompt) continue;
      self->held_ = false;
      self->queued_ = 0;
      self->checking_ = false;
    }
    if (self->sessions_->observe(self->id_, *self->proc_, Signal::ScreenPrompt)) {
      chat::announce_turn_end(*self->sessions_, *self->checkpoints_, self->id_, chat::TurnEnd{});
    }
    co_return;
  }
}

void AgentScreen::asked() {
  asked_.store(true);
  std::lock_guard lock(mu_);
  error_told_ = false;
}

void AgentScreen::stopping() {
  // At work, or at a dialog the key declines (the user's "no" ends the
  // turn that asked, as the API's interrupt does).
  const adapters::ScreenReading now = reading();
  if (now.state == ScreenState::working ||
      (now.state == ScreenState::question && now.question == adapters::QuestionKind::other)) {
    stopped_turn();
  }
}

void AgentScreen::stopped_turn() {
  stopping_.store(true);
  // The programs give a queued message back to the input box when a turn
  // is stopped.
  std::lock_guard lock(mu_);
  queued_ = 0;
  held_ = false;
}

std::optional<Clock::time_point> AgentScreen::quiet_deadline() const {
  std::optional<Clock::time_point> at;
  if (pending_error_) at = last_change_ + kBannerSettle;
  if (prompt_held_ && (!at || last_change_ + quiet_ < *at)) at = last_change_ + quiet_;
  if (heuristics_ && active_ && (!at || last_change_ + quiet_ < *at)) at = last_change_ + quiet_;
  return at;
}

boost::asio::awaitable<void> AgentScreen::went_quiet() {
  // The screen may have changed meanwhile: only a look tells.
  if (pending_error_ && Clock::now() >= last_change_ + kBannerSettle) settle_error();
  if (prompt_held_ && Clock::now() >= last_change_ + quiet_) {
    // The program given a message never showed work, and stands at its
    // prompt: the turn was over before a look saw it.
    prompt_held_ = false;
    awaiting_work_.store(false);
    in_turn_ = false;
    if (last_state_ == ScreenState::prompt) {
      // (The session may never have read as working: the end is told
      // whether or not the status changes.)
      const bool stopped = stopping_.exchange(false);
      if (sessions_->observe(id_, *proc_, Signal::ScreenPrompt) || !hooks_) {
        if (!hooks_ && !stopped) {
          chat::announce_turn_end(*sessions_, *checkpoints_, id_, chat::TurnEnd{});
        } else {
          checkpoints_->checkpoint_later(id_, "Agent went quiet");
        }
      }
    }
  }
  if (Clock::now() < last_change_ + quiet_ || !active_) co_return;
  active_ = false;
  if (last_state_ == ScreenState::unknown && adapter_.knows_its_prompt()) log_unrecognised();
  bool prompt = false;
  if (prompt_pattern_) {
    const pty::ScreenShot now = co_await shot();
    prompt = RE2::PartialMatch(text_to_cursor(now, 400), *prompt_pattern_);
  }
  if (sessions_->observe(id_, *proc_, prompt ? Signal::QuietAsking : Signal::Quiet)) {
    checkpoints_->checkpoint_later(id_, "Agent went quiet");
  }
}

boost::asio::awaitable<Result<void>> AgentScreen::submit(std::string text, std::string keys) {
  auto guard = co_await input_mu_.lock();
  adapters::ScreenReading now = co_await read_now();
  if (now.state == ScreenState::loading) {
    // A program still loading (or starting again after a question) loses
    // the keys typed into it: the message waits until it has drawn
    // something else. A screen the reader does not know is no reason to
    // wait: the program may well be at its prompt.
    pty::Subscription sub = proc_->subscribe();
    const auto deadline = Clock::now() + kLoading;
    for (;;) {
      now = co_await read_now();
      if (now.state != ScreenState::loading) break;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto next = co_await sub.receiver.recv_within(left);
      if (!next || std::holds_alternative<runtime::Closed>(*next)) break;
      co_await runtime::sleep_for(kSettle);
    }
  }
  // Any key typed into a dialog answers it: the message waits for the user
  // to answer it in the terminal.
  if (now.state == ScreenState::question) co_return sessions::conflict(std::string(kAgentAsking));
  // Sent while the agent works, the message waits in its program's queue.
  const bool queued = now.state == ScreenState::working;
  if (!text.empty()) {
    std::string bytes;
    const pty::ScreenShot before = co_await shot();
    if (before.bracketed_paste) {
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
    // A dialog drawn while the text went in (the turn under way asks)
    // would take the submit keys as its answer: they are not sent.
    const adapters::ScreenReading after = co_await read_now();
    if (after.state == ScreenState::question) co_return sessions::conflict(std::string(kAgentAsking));
  }
  pty::Subscription sub = proc_->subscribe();
  auto written = proc_->write_queued(std::move(keys));
  if (!written) co_return std::move(written).error();
  asked();
  if (queued) {
    std::lock_guard lock(mu_);
    ++queued_;
  } else {
    // A message taken at the prompt: the prompt the screen shows next may
    // be its turn already over (a turn faster than a look), or the moment
    // before the program draws its work; which, the screen tells within
    // the quiet time.
    awaiting_work_.store(true);
  }
  // The next message waits until this one is seen submitted.
  co_await taken(sub.receiver, 2s);
  co_return ok();
}

boost::asio::awaitable<Result<void>> AgentScreen::interrupt() {
  const adapters::ScreenReading now = co_await read_now();
  if (now.state == ScreenState::question) {
    // The trust and sign-in questions are the program's way in: the key
    // that cancels them quits it. A dialog's own cancel leaves it running.
    std::optional<std::string> cancel = adapter_.question_cancel_keys();
    if (!cancel || now.question != adapters::QuestionKind::other) {
      co_return sessions::conflict(std::string(kAgentAsking));
    }
    // The turn that asked ends with the cancel, stopped as any turn the
    // user stops: nothing is told of it.
    stopped_turn();
    co_return co_await proc_->write_async(std::move(*cancel));
  }
  // A program at work may ask for more presses; one at its prompt has no
  // turn to stop, and may not redraw at all after the first.
  const bool working = now.state == ScreenState::working;
  if (working) stopping();
  const int presses = working ? std::max(1, adapter_.interrupt_presses()) : 1;
  for (int press = 1;; ++press) {
    pty::Subscription sub = proc_->subscribe();
    auto written = co_await proc_->write_async(adapter_.interrupt_keys());
    if (!written || press >= presses) co_return written;
    // The next press once the program showed what this one did, and only
    // while the turn still works (a press at its prompt may do more).
    co_await taken(sub.receiver, kPressShown);
    const adapters::ScreenReading shown = co_await read_now();
    if (shown.state != ScreenState::working) co_return ok();
  }
}

void AgentScreen::log_unrecognised() {
  if (std::exchange(unrecognised_logged_, true)) return;
  auto once = [](std::shared_ptr<const adapters::Registry> keep,
                 const adapters::AgentAdapter* adapter) -> boost::asio::awaitable<void> {
    // The version probe runs the program: off the runtime's threads.
    auto probe = [adapter] { return adapter->info().version; };
    const std::optional<std::string> version = co_await runtime::spawn_blocking(probe);
    static std::mutex mu;
    static std::set<std::string> logged;  // guarded by mu
    {
      std::lock_guard lock(mu);
      if (!logged.insert(adapter->id() + '\n' + version.value_or("")).second) co_return;
    }
    log::warn(kTarget, "the agent's screen is not one its reader recognises; judging it by quiet time",
              {{"agent", adapter->id()}, {"version", version.value_or("unknown")}});
    (void)keep;
  };
  sessions_->tasks().spawn(once(adapters_, &adapter_), "unrecognised screen");
}

}  // namespace kelvo::agent
