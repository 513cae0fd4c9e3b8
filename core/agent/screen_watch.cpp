#include "core/agent/screen_watch.h"

#include <algorithm>
#include <map>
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

TurnTraits traits_of(const adapters::AgentAdapter& adapter) {
  TurnTraits traits;
  traits.hooks = adapter.capabilities().hooks;
  traits.failure_hooks = adapter.capabilities().failure_hooks;
  // Judged by quiet time where the screen says nothing: an agent without
  // hooks, and one whose reader does not recognise what its program shows.
  traits.heuristics = adapter.uses_heuristics() || adapter.knows_its_prompt();
  traits.knows_prompt = adapter.knows_its_prompt();
  traits.quiet = quiet_time(adapter.heuristics());
  traits.hooks_may_miss_end = traits.hooks && adapter.hooks_may_miss_end();
  return traits;
}

TypingKeys keys_of(const adapters::AgentAdapter& adapter) {
  TypingKeys keys;
  keys.submit = adapter.submit_keys();
  keys.clear_box = adapter.clear_box_keys();
  keys.interrupt = adapter.interrupt_keys();
  keys.presses = std::max(1, adapter.interrupt_presses());
  keys.cancel_question = adapter.question_cancel_keys();
  keys.waits_for_turn = adapter.stop_waits_for_turn();
  keys.gives_message_back = adapter.stop_gives_message_back();
  keys.keeps_keys_while_loading = adapter.keeps_keys_while_loading();
  return keys;
}

ProgramQuirks quirks_of(const adapters::AgentAdapter& adapter) {
  ProgramQuirks quirks;
  quirks.stop_presses = std::max(1, adapter.interrupt_presses());
  if (auto within = adapter.next_press_within()) quirks.next_press_within = *within;
  quirks.queue_at_stop = adapter.stop_runs_queued() ? QueueAtStop::run : QueueAtStop::given_back;
  quirks.answer_under_prompt = adapter.answer_under_prompt();
  quirks.queued_answered_together = adapter.answers_queued_together();
  quirks.banner_names_its_message = adapter.banner_names_its_message();
  return quirks;
}

// Logs, once per program and version, that the reader does not recognise
// the screen its program shows.
void log_unrecognised(sessions::Sessions& sessions, std::shared_ptr<const adapters::Registry> adapters,
                      const adapters::AgentAdapter& adapter) {
  auto once = [](std::shared_ptr<const adapters::Registry> keep,
                 const adapters::AgentAdapter* adapter) -> boost::asio::awaitable<void> {
    // The version is asked of the program once per core (running it costs
    // a process), and each program and version is logged once.
    static std::mutex mu;
    static std::map<std::string, std::optional<std::string>, std::less<>> versions;  // guarded by mu
    static std::set<std::string> logged;                                               // guarded by mu
    std::optional<std::optional<std::string>> known;
    {
      std::lock_guard lock(mu);
      if (auto it = versions.find(adapter->id()); it != versions.end()) known = it->second;
    }
    if (!known) {
      // The version probe runs the program: off the runtime's threads.
      auto probe = [adapter] { return adapter->info().version; };
      known = co_await runtime::spawn_blocking(probe);
      std::lock_guard lock(mu);
      versions.emplace(adapter->id(), *known);
    }
    const std::optional<std::string>& version = *known;
    {
      std::lock_guard lock(mu);
      if (!logged.insert(adapter->id() + '\n' + version.value_or("")).second) co_return;
    }
    log::warn(kTarget, "the agent's screen is not one its reader recognises; judging it by quiet time",
              {{"agent", adapter->id()}, {"version", version.value_or("unknown")}});
    (void)keep;
  };
  sessions.tasks().spawn(once(std::move(adapters), &adapter), "unrecognised screen");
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
      feed_(pty::ScreenFeed::start(proc_, reads_screen_, adapter.screen_backgrounds())),
      adapters_(std::move(adapters)),
      adapter_(adapter),
      prompt_pattern_(compiled(adapter.heuristics().prompt_regex)) {}

AgentScreen::~AgentScreen() {
  if (turn_) turn_->close();
}

std::shared_ptr<AgentScreen> AgentScreen::start(std::shared_ptr<sessions::Sessions> sessions,
                                                std::shared_ptr<checkpoints::Checkpoints> checkpoints,
                                                std::string id, std::shared_ptr<pty::Proc> proc,
                                                std::shared_ptr<const adapters::Registry> adapters,
                                                const adapters::AgentAdapter& adapter) {
  std::shared_ptr<AgentScreen> screen(new AgentScreen(std::move(sessions), std::move(checkpoints), std::move(id),
                                                      std::move(proc), std::move(adapters), adapter));
  // The turn's task holds what its actions need, not the screen: a screen
  // let go stops it.
  Turn::Io io;
  io.apply = [sessions = screen->sessions_, checkpoints = screen->checkpoints_, id = screen->id_,
              proc = screen->proc_, adapters = screen->adapters_,
              adapter = &screen->adapter_](const std::vector<TurnAction>& actions) {
    apply_turn_actions(*sessions, *checkpoints, id, proc.get(), actions);
    for (const TurnAction& a : actions) {
      if (a.kind == TurnAction::Kind::log_unrecognised) log_unrecognised(*sessions, adapters, *adapter);
    }
  };
  io.write = [proc = screen->proc_, bracketed = screen->bracketed_](std::string keys, bool paste) {
    if (paste && bracketed->load()) {
      // The end marker inside the text would end the paste early and turn
      // the rest into typed keys.
      for (std::size_t at; (at = keys.find("\x1b[201~")) != std::string::npos;) keys.erase(at, 6);
      keys = "\x1b[200~" + keys + "\x1b[201~";
    }
    return proc->write_queued(std::move(keys));
  };
  io.look_now = [weak = std::weak_ptr<AgentScreen>(screen)] {
    if (auto screen = weak.lock()) {
      sessions::Sessions& sessions = *screen->sessions_;
      sessions.tasks().spawn(look_now(std::move(screen)), "agent screen looked at");
    }
  };
  io.untyped = [sessions = screen->sessions_, id = screen->id_](const std::string& told, bool asking) {
    log::warn(kTarget, "the launch prompt could not be typed", {{"session", id}, {"told", told}});
    sessions->report(id, asking ? Signal::NeedsInput : Signal::ScreenError, told);
    sessions->attention(id, types::AttentionKind::error, told);
  };
  if (screen->prompt_pattern_) {
    io.prompt_shown = [feed = screen->feed_, pattern = screen->prompt_pattern_]() -> boost::asio::awaitable<bool> {
      pty::ScreenLook look = co_await feed->look();
      co_return RE2::PartialMatch(text_to_cursor(look.shot, 400), *pattern);
    };
  }
  screen->turn_ = Turn::start(screen->sessions_->tasks(), traits_of(adapter), quirks_of(adapter), keys_of(adapter),
                              std::move(io));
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


void apply_turn_actions(sessions::Sessions& sessions, checkpoints::Checkpoints& checkpoints, const std::string& id,
                        const pty::Proc* proc, const std::vector<TurnAction>& actions) {
  using Kind = TurnAction::Kind;
  bool changed = true;
  for (const TurnAction& a : actions) {
    if (a.if_changed && !changed) continue;
    switch (a.kind) {
      case Kind::observe:
        // Without the agent's process (its screen is gone) nothing it
        // showed may move the session.
        changed = proc && sessions.observe(id, *proc, a.signal, a.text).has_value();
        break;
      case Kind::report:
        changed = sessions.report(id, a.signal, a.text).has_value();
        break;
      case Kind::finished:
        chat::announce_turn_end(sessions, checkpoints, id, chat::TurnEnd{});
        break;
      case Kind::failed:
        chat::announce_turn_end(sessions, checkpoints, id, chat::TurnEnd::of(a.text.value_or("")));
        break;
      case Kind::stopped:
        chat::announce_turn_end(sessions, checkpoints, id, chat::TurnEnd::stopped());
        break;
      case Kind::turn_checkpoint:
        checkpoints.checkpoint_later(id, "Agent turn finished");
        break;
      case Kind::quiet_checkpoint:
        checkpoints.checkpoint_later(id, "Agent went quiet");
        break;
      case Kind::question:
        if (sessions.waits_for_user(id)) {
          sessions.attention(id, types::AttentionKind::needs_input,
                             a.text ? *a.text : std::string(adapters::question_notice(a.question)));
        }
        break;
      case Kind::submit_again:
      case Kind::clear_box:
        break;  // the typing's: the turn's task writes them (typing.h)
      case Kind::exited:
        if (a.text) {
          sessions.attention(id, types::AttentionKind::error, *a.text);
        } else {
          sessions.attention(id, types::AttentionKind::finished, "The agent stopped.");
        }
        break;
      case Kind::log_unrecognised:
        break;  // the screen's own (`AgentScreen::start`)
      case Kind::note:
        if (a.text) log::info(kTarget, *a.text, {{"session", id}});
        break;
    }
  }
}

TurnEvent turn_event_of(const TurnHook& hook, const adapters::ScreenReading& now) {
  using HookKind = adapters::HookSignal::Kind;
  switch (hook.kind) {
    case HookKind::prompt_submitted:
      return turn_event::HookPrompt{};
    case HookKind::turn_failed:
      return turn_event::HookFailure{hook.failure.value_or(""), now, Clock::now()};
    case HookKind::ended:
      return turn_event::HookEnded{};
    case HookKind::needs_input:
      return turn_event::HookAsks{hook.failure.value_or("")};
    default:
      return turn_event::HookStop{now, Clock::now(), hook.message};
  }
}

boost::asio::awaitable<void> AgentScreen::run(std::shared_ptr<AgentScreen> self) {
  // A redraw gets its moment to arrive whole; under streaming output the
  // looks are spaced out, and what the screen missed meanwhile is rendered
  // again from the scrollback instead of byte by byte.
  const auto spaced = self->last_look_ + kLookGap - Clock::now();
  co_await runtime::sleep_for(std::max<Clock::duration>(kSettle, spaced));
  self->last_look_ = Clock::now();
  if (co_await self->look()) {
    {
      std::lock_guard lock(self->mu_);
      self->done_ = true;
    }
    self->turn_->post(turn_event::Ended{});
    self->ended_.notify_one();
    co_return;
  }
  // Still: no task until the screen moves again (the turn keeps its own
  // deadlines).
  self->park(self);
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
  // The terminal was resized and the program has not drawn since (it asks
  // the terminal where its cursor is first, and a client may leave that
  // unanswered for seconds): the screen is its last frame as the terminal
  // cut it, an input box cut off below the new bottom edge no screen its
  // reader knows, which would read as work. Nothing of the program's to
  // tell: its redraw is looked at as it comes.
  if (reads_screen_ && now.shot.cut_by_resize) co_return ended;
  bool changed = false;
  if (reads_screen_) {
    std::string text = now.shot.text();
    changed = text != last_text_;
    if (changed) last_text_ = std::move(text);
  } else {
    // No screen is kept: any output is a change, and the adapter reads
    // nothing (`reads_screen`).
    const std::uint64_t version = now.version;
    changed = version != last_version_;
    last_version_ = version;
  }
  tell(now, changed);
  co_return ended;
}

boost::asio::awaitable<void> AgentScreen::look_now(std::shared_ptr<AgentScreen> self) {
  // Not the watch's own: what it last saw is left to it, and this look is
  // no change of its.
  const pty::ScreenLook now = co_await self->feed_->look(self->reads_screen_);
  self->tell(now, false);
}

void AgentScreen::tell(const pty::ScreenLook& now, bool changed) {
  adapters::ScreenReading reading;
  bool blank = false;
  bool own_screen = false;
  // Nothing on a screen that is not kept tells the prompt is not there.
  bool prompt_shown = !reads_screen_;
  if (reads_screen_) {
    const pty::ScreenShot& shot = now.shot;
    reading = read(shot);
    bracketed_->store(shot.bracketed_paste);
    // A full-screen program that switched to its own screen and has not
    // drawn there yet loses the keys typed into it (OpenCode can take
    // twenty seconds to).
    own_screen = shot.alternate || adapter_.keys_wait_for_its_screen();
    blank = std::all_of(shot.rows.begin(), shot.rows.end(),
                        [](const std::string& row) { return trim_white_space(row).empty(); });
    // Where its reader knows nothing, its prompt pattern tells (none: no
    // telling otherwise).
    if (reading.state == ScreenState::unknown) {
      prompt_shown = !prompt_pattern_ || RE2::PartialMatch(text_to_cursor(shot, 400), *prompt_pattern_);
    }
  }
  {
    std::lock_guard lock(mu_);
    reading_ = reading;
  }
  turn_->looked(program_input::Look{std::move(reading), changed, Clock::now()}, blank, own_screen, prompt_shown);
}

void AgentScreen::prompted() { turn_->post(turn_event::Launched{}); }

bool AgentScreen::presses_at_once(std::string_view keys) const {
  const int presses = adapter_.interrupt_presses();
  const std::string press = adapter_.interrupt_keys();
  if (presses < 2 || press.empty() || keys.size() != press.size() * static_cast<std::size_t>(presses)) return false;
  for (std::size_t at = 0; at < keys.size(); at += press.size()) {
    if (keys.substr(at, press.size()) != press) return false;
  }
  return true;
}

void AgentScreen::typed(std::string_view keys) {
  turn_->post(program_input::Keys{std::string(keys), Clock::now()});
}

boost::asio::awaitable<void> AgentScreen::hook(TurnHook hook) {
  // Read now: the hook may come before the watch's next look at a dialog
  // drawn with the turn's end.
  adapters::ScreenReading now;
  if (hook.kind == adapters::HookSignal::Kind::turn_finished || hook.kind == adapters::HookSignal::Kind::turn_failed) {
    now = co_await read_now();
  }
  // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
  TurnEvent event = turn_event_of(hook, now);
  auto handled = turn_->handled(std::move(event));
  co_await std::move(handled);
}

boost::asio::awaitable<Result<void>> AgentScreen::submit(std::string text) {
  // The turn's task types it, step by step, as the screen shows each step
  // taken (typing.h).
  std::optional<std::string> menu_close = adapter_.menu_close_keys(text);
  co_return co_await turn_->type(std::move(text), std::move(menu_close));
}

void AgentScreen::type_at_launch(std::string text, Clock::duration load) {
  std::optional<std::string> menu_close = adapter_.menu_close_keys(text);
  turn_->type_at_launch(std::move(text), std::move(menu_close), load);
}

boost::asio::awaitable<Result<void>> AgentScreen::interrupt() { co_return co_await turn_->press(); }

}  // namespace kelvo::agent
