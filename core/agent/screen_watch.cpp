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
// How long a message waits for a loading program's first screen.
constexpr auto kLoading = 5s;
// The least time between a message's text and its submit keys.
constexpr auto kKeysAfterText = 150ms;
// How long a message's text (or the keys clearing the box) gets to show on
// screen before the submit keys follow it anyway.
constexpr auto kTextShown = 2s;
// How long the output stays still before a menu the text opened counts as
// drawn whole: the program lists its entries a moment after the text shows,
// and narrows the list once more after that.
constexpr auto kMenuSettle = 300ms;
// How long closing that menu gets to show.
constexpr auto kMenuClosed = 1s;
// How long the next message waits for the program to show it took the
// last one's submit keys.
constexpr auto kSubmitShown = 2s;
// How long a press of the interrupt key gets to show what it did before
// the next one.
constexpr auto kPressShown = 2s;
// How long the last of several presses gets to show the turn stopped: a
// loaded OpenCode took 2.7 s, showing its work meanwhile. The turn holds
// the stop as long.
constexpr auto kLastPressShown = kStopsShown;
// How often a program that needs several presses gets them all before an
// interrupt gives up on a turn that goes on.
constexpr int kPressRounds = 3;
// How long an interrupt waits for the turn of a message sent to show
// before it presses anyway: a loaded OpenCode drew nothing of one it took
// for 4-8 s.
constexpr auto kTurnShownForStop = 20s;
// How long after a stop shown a program that gives the stopped message back
// to its box may take to (Claude: ~0.1-0.5 s on a loaded machine).
constexpr auto kGivenBack = 1s;

constexpr std::string_view kTarget = "kelvo_core::agent";

// The turn's hold on a message the core waits to type until the program
// loaded: posted on, and off however `submit` returns (after the message's
// `Sent`, which ended it already, the off is nothing).
class HeldMessage {
 public:
  explicit HeldMessage(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {
    turn_->post(turn_event::MessageHeld{true});
  }
  ~HeldMessage() { turn_->post(turn_event::MessageHeld{false}); }
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;

 private:
  std::shared_ptr<Turn> turn_;
};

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
  traits.submit_keys = adapter.submit_keys();
  return traits;
}

ProgramQuirks quirks_of(const adapters::AgentAdapter& adapter) {
  ProgramQuirks quirks;
  quirks.stop_presses = std::max(1, adapter.interrupt_presses());
  quirks.queue_at_stop = adapter.stop_runs_queued() ? QueueAtStop::run : QueueAtStop::given_back;
  quirks.answer_under_prompt = adapter.answer_under_prompt();
  return quirks;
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

// Waits until the terminal printed nothing for `quiet`, or until `limit`.
boost::asio::awaitable<void> still(pty::WatchReceiver& rx, Clock::duration quiet, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return;
    auto next = co_await rx.recv_within(std::min<Clock::duration>(quiet, deadline - now));
    if (!next || std::holds_alternative<runtime::Closed>(*next)) co_return;
  }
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
      feed_(pty::ScreenFeed::start(proc_, reads_screen_)),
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
  auto apply = [sessions = screen->sessions_, checkpoints = screen->checkpoints_, id = screen->id_,
                proc = screen->proc_, adapters = screen->adapters_, adapter = &screen->adapter_,
                weak = std::weak_ptr<AgentScreen>(screen)](const std::vector<TurnAction>& actions) {
    apply_turn_actions(*sessions, *checkpoints, id, proc.get(), actions, [&proc](std::string keys) {
      // (A refusal leaves the message in the box: the turn tells it.)
      (void)proc->write_queued(std::move(keys));
    });
    for (const TurnAction& a : actions) {
      if (a.kind == TurnAction::Kind::log_unrecognised) log_unrecognised(*sessions, adapters, *adapter);
      if (a.kind == TurnAction::Kind::clear_box && a.text) {
        if (auto screen = weak.lock()) sessions->tasks().spawn(clear_left(std::move(screen), *a.text), "box cleared");
      }
    }
  };
  Turn::PromptShown prompt_shown;
  if (screen->prompt_pattern_) {
    prompt_shown = [feed = screen->feed_, pattern = screen->prompt_pattern_]() -> boost::asio::awaitable<bool> {
      pty::ScreenLook look = co_await feed->look();
      co_return RE2::PartialMatch(text_to_cursor(look.shot, 400), *pattern);
    };
  }
  screen->turn_ = Turn::start(screen->sessions_->tasks(), traits_of(adapter), quirks_of(adapter), std::move(apply),
                              std::move(prompt_shown));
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

boost::asio::awaitable<adapters::ScreenReading> AgentScreen::read_while(
    pty::WatchReceiver& rx, adapters::ScreenReading shown, Clock::time_point deadline,
    const std::function<bool(const adapters::ScreenReading&)>& waits) {
  while (waits(shown) && Clock::now() < deadline) {
    auto next = co_await rx.recv_within(deadline - Clock::now());
    if (!next || std::holds_alternative<runtime::Closed>(*next)) break;
    co_await runtime::sleep_for(kSettle);
    shown = co_await read_now();
  }
  co_return shown;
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
                        const pty::Proc* proc, const std::vector<TurnAction>& actions,
                        const std::function<void(std::string)>& write) {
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
          sessions.attention(id, types::AttentionKind::needs_input, std::string(adapters::question_notice(a.question)));
        }
        break;
      case Kind::type_keys:
        if (write && a.text) write(*a.text);
        break;
      case Kind::log_unrecognised:
      case Kind::clear_box:
        break;  // the screen's own (`AgentScreen::start`)
    }
  }
}

TurnEvent turn_event_of(const TurnHook& hook, const adapters::ScreenReading& now) {
  using HookKind = adapters::HookSignal::Kind;
  switch (hook.kind) {
    case HookKind::prompt_submitted:
      return turn_event::HookPrompt{};
    case HookKind::turn_failed:
      return turn_event::HookFailure{hook.failure.value_or(""), hook.told, now, Clock::now()};
    case HookKind::ended:
      return turn_event::HookEnded{};
    default:
      return turn_event::HookStop{now, Clock::now()};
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
  {
    std::lock_guard lock(mu_);
    reading_ = reading;
    drawn_ = drawn_ || (reading.state != ScreenState::loading && reading.state != ScreenState::unknown);
  }
  turn_->post(program_input::Look{std::move(reading), changed, Clock::now()});
  co_return ended;
}

void AgentScreen::prompted() { turn_->post(turn_event::Launched{}); }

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

boost::asio::awaitable<Result<void>> AgentScreen::submit(std::string text, std::string keys) {
  auto guard = co_await input_mu_.lock();
  adapters::ScreenReading now = co_await read_now();
  std::optional<HeldMessage> held;
  if (now.state == ScreenState::loading) {
    // A program still loading (or starting again after a question) loses
    // the keys typed into it: the message waits until it has drawn
    // something else. A screen the reader does not know is no reason to
    // wait: the program may well be at its prompt. Meanwhile the turn
    // knows a message is on its way: the prompt the program comes to
    // before it is typed is no idle session.
    held.emplace(turn_);
    log::info(kTarget, "the message waits for the agent to load", {{"agent", adapter_.id()}});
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
    // Keys typed into a full-screen program that switched to its own
    // screen and has not drawn on it yet are lost (OpenCode can take twenty
    // seconds to, and loses them before it switched too), and its prompt
    // would then pass for the message's turn over: nothing is typed, and
    // the caller hears to try again. (Any other
    // screen may well take them: a line-based program's, one that shows
    // something, one read past its start before that the watch could not
    // follow whole.)
    bool drawn = false;
    {
      std::lock_guard lock(mu_);
      drawn = drawn_;
    }
    if (now.state == ScreenState::loading && !drawn) {
      const pty::ScreenShot blank = co_await shot();
      const bool own = blank.alternate || adapter_.keys_wait_for_its_screen();
      const bool nothing = own && std::all_of(blank.rows.begin(), blank.rows.end(),
                                              [](const std::string& row) { return trim_white_space(row).empty(); });
      if (nothing) co_return sessions::conflict("the agent is still loading");
    }
  }
  // Any key typed into a dialog answers it: the message waits for the user
  // to answer it in the terminal.
  if (now.state == ScreenState::question) co_return sessions::conflict(std::string(kAgentAsking));
  const std::optional<std::string> clear = adapter_.clear_box_keys();
  // The message sent that the turn has not seen the program take (while the
  // agent worked, or at the prompt before its turn showed): the turn
  // follows it over every look, where this one reading may have caught a
  // frame half redrawn (its working row erased) and tell any state.
  const std::optional<std::string> awaited = agent::awaited_message(co_await turn_->state());
  // What the box keeps of that message, ahead of this one: the two go out
  // as one, and the turn awaits them so.
  std::string ahead;
  if (box_first(now, awaited, clear.has_value()) == BoxFirst::submit_awaited) {
    // It still stands in the box (its Enter taken as a new line, or lost):
    // it goes first, as the user sent it, rather than being cleared for
    // this one. (At the prompt the sent checks would type its keys again,
    // but only after the settle: this message must not wait for that.)
    pty::Subscription sub = proc_->subscribe();
    auto written = proc_->write_queued(submit_standing(now.box_text, keys));
    if (!written) co_return std::move(written).error();
    co_await taken(sub.receiver, kTextShown);
    now = co_await read_now();
    if (now.state == ScreenState::question) co_return sessions::conflict(std::string(kAgentAsking));
    if (box_first(now, awaited, clear.has_value()) == BoxFirst::submit_awaited) ahead = *awaited + "\n";
  }
  if (box_first(now, awaited, clear.has_value()) == BoxFirst::clear) {
    // What the program put back in its box (a stopped turn's message), or
    // left there unsent, would go out glued to this message. (The message
    // awaited at work, still there after its keys when the program is slow
    // to read them, is the user's: better sent with this one than lost.)
    pty::Subscription sub = proc_->subscribe();
    auto written = proc_->write_queued(*clear);
    if (!written) co_return std::move(written).error();
    co_await taken(sub.receiver, kTextShown);
    const std::string found = std::move(now.box_text);
    now = co_await read_now();
    if (now.state == ScreenState::question) {
      // A dialog came up as the box was being emptied: what it held stays
      // under it, and is cleared once the dialog is answered.
      turn_->post(turn_event::Refused{found});
      co_return sessions::conflict(std::string(kAgentAsking));
    }
  }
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
    co_await taken(sub.receiver, kTextShown);
    // A busy program handles the paste and an Enter written soon after it
    // in one go, and takes the Enter as a new line: where the reader sees
    // the box, the keys wait until it shows the text.
    adapters::ScreenReading after = co_await read_now();
    for (const auto deadline = sent + kTextShown;
         after.box == adapters::BoxState::empty && after.state != ScreenState::question;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto next = co_await sub.receiver.recv_within(left);
      if (!next || std::holds_alternative<runtime::Closed>(*next)) break;
      co_await runtime::sleep_for(kSettle);
      after = co_await read_now();
    }
    // Gemini takes an Enter that it handles within 40 ms of a paste as a new
    // line, timed when it handles the keys: the keys keep a margin over that.
    if (const auto since = Clock::now() - sent; since < kKeysAfterText) {
      co_await runtime::sleep_for(kKeysAfterText - since);
      after = co_await read_now();
    }
    // The box as it goes out: the awaited message still ahead of the text
    // (its keys not read yet, or the box read half drawn before), or taken
    // meanwhile; as the box shows it, else as its keys left it.
    ahead = message_ahead(after, awaited, text, std::move(ahead));
    // A dialog drawn while the text went in (the turn under way asks)
    // would take the submit keys as its answer: they are not sent. The
    // text typed stays in the box under the dialog, where no key reaches
    // it (keys now would go to the dialog): it is taken back out once the
    // dialog is gone (`clear_left`).
    if (after.state == ScreenState::question) {
      turn_->post(turn_event::Refused{text});
      co_return sessions::conflict(std::string(kAgentAsking));
    }
    if (const auto close = adapter_.menu_close_keys(text); close && !queued) {
      // The menu the text opened would take the submit keys as a choice of
      // its own: once it settled, it is closed, the text left as typed.
      // (Only at the prompt: the key would stop a turn at work, or answer
      // a dialog.)
      co_await still(sub.receiver, kMenuSettle, kTextShown);
      const ScreenState settled = (co_await read_now()).state;
      if (settled == ScreenState::question) {
        turn_->post(turn_event::Refused{text});
        co_return sessions::conflict(std::string(kAgentAsking));
      }
      if (settled != ScreenState::working) {
        pty::Subscription closing = proc_->subscribe();
        auto closed = proc_->write_queued(*close);
        if (!closed) co_return std::move(closed).error();
        co_await taken(closing.receiver, kMenuClosed);
        // Apart from the submit keys: Esc read together with Enter is one
        // key (Alt+Enter).
        co_await runtime::sleep_for(kKeysAfterText);
      }
    }
  }
  pty::Subscription sub = proc_->subscribe();
  auto written = proc_->write_queued(std::move(keys));
  if (!written) co_return std::move(written).error();
  const bool command = text.starts_with('/');
  turn_->post(turn_event::Sent{queued, Clock::now(), command, ahead + text});
  // The next message waits until this one is seen submitted; the caller
  // does not.
  sessions_->tasks().spawn(release_after(shared_from_this(), std::move(guard), std::move(sub)), "message sent");
  co_return ok();
}

boost::asio::awaitable<void> AgentScreen::clear_left(std::shared_ptr<AgentScreen> self, std::string text) {
  // Between two messages, never inside one: a message typed since emptied
  // the box first, and its own text is not this one.
  auto guard = co_await self->input_mu_.lock();
  const std::optional<std::string> clear = self->adapter_.clear_box_keys();
  if (!clear) co_return;
  const adapters::ScreenReading now = co_await self->read_now();
  if (now.state != ScreenState::prompt && now.state != ScreenState::working) co_return;
  if (now.box != adapters::BoxState::holds || !same_box_text(now.box_text, text)) co_return;
  pty::Subscription sub = self->proc_->subscribe();
  if (!self->proc_->write_queued(*clear)) co_return;
  // The next message waits until the program drew its box emptied.
  co_await taken(sub.receiver, kTextShown);
}

boost::asio::awaitable<void> AgentScreen::release_after(std::shared_ptr<AgentScreen> self,
                                                        runtime::AsyncMutex::Guard guard, pty::Subscription sub) {
  co_await taken(sub.receiver, kSubmitShown);
  guard.unlock();
  self.reset();  // (the guard's lock is the screen's: released first)
}

boost::asio::awaitable<Result<void>> AgentScreen::interrupt() {
  adapters::ScreenReading now = co_await read_now();
  if (now.state == ScreenState::question) {
    // The trust and sign-in questions are the program's way in: the key
    // that cancels them quits it. A dialog's own cancel leaves it running.
    std::optional<std::string> cancel = adapter_.question_cancel_keys();
    if (!cancel || now.question != adapters::QuestionKind::other) {
      co_return sessions::conflict(std::string(kAgentAsking));
    }
    // The turn that asked ends with the cancel, stopped as any turn the
    // user stops: nothing is told of it.
    turn_->post(program_input::Press{now, Clock::now()});
    co_return co_await proc_->write_async(std::move(*cancel));
  }
  // A program at work may ask for more presses; one at its prompt has no
  // turn to stop, and may not redraw at all after the first.
  bool working = now.state == ScreenState::working;
  int presses = working ? std::max(1, adapter_.interrupt_presses()) : 1;
  // A message typed between the presses would be queued behind the turn
  // they stop, or stopped by the next; one typed right after a single
  // press can reach the program in the same read as the key (Esc and the
  // text then read as one Alt key: the turn goes on and the message waits
  // behind it), or before the program put the stopped message back in its
  // box (the two then go out glued). Messages wait until the presses are
  // done and the program showed the stop.
  auto typing = co_await input_mu_.lock();
  if (!working) {
    // A message sent whose turn the program draws nothing of yet: a press
    // now reaches a program with no turn to stop (OpenCode took the Esc for
    // nothing, or late as the first of its two, and worked on). The presses
    // wait until the turn shows: for a message the program took, whatever
    // the program; for one still in its box, only for a program that takes
    // it from there a moment later (`stop_waits_for_turn`): another may
    // never take it (a frozen program), and the stop would wait for
    // nothing. The screen is read again: a message typed just before held
    // the lock until the program showed it, and the turn's last look may
    // lag.
    now = co_await read_now();
    const TurnState turn = co_await turn_->state();
    if (now.state != ScreenState::working &&
        (taken_not_begun(turn) || (adapter_.stop_waits_for_turn() && sent_not_begun(turn)))) {
      log::info(kTarget, "the interrupt waits for the turn of the message sent to show", {{"agent", adapter_.id()}});
      now = co_await until_turn_shows(*std::get<phase::Sent>(turn.phase).turn_at_send);
    }
    working = now.state == ScreenState::working;
    presses = working ? std::max(1, adapter_.interrupt_presses()) : 1;
  }
  pty::Subscription sub = proc_->subscribe();
  auto pressing = press(std::move(now), presses);
  auto pressed = co_await std::move(pressing);
  if (pressed && presses == 1) {
    sessions_->tasks().spawn(release_after_stop(shared_from_this(), std::move(typing), std::move(sub), working),
                             "interrupt shown");
  }
  co_return pressed;
}

boost::asio::awaitable<void> AgentScreen::release_after_stop(std::shared_ptr<AgentScreen> self,
                                                             runtime::AsyncMutex::Guard guard, pty::Subscription sub,
                                                             bool working) {
  if (!working) {
    // No turn to stop: the program may not redraw at all.
    co_await taken(sub.receiver, kSubmitShown);
    co_return;
  }
  const auto deadline = Clock::now() + kLastPressShown;
  adapters::ScreenReading shown = co_await self->read_now();
  shown = co_await self->read_while(sub.receiver, std::move(shown), deadline, [](const adapters::ScreenReading& r) {
    return r.state == ScreenState::working || r.state == ScreenState::loading;
  });
  if (self->adapter_.stop_gives_message_back()) {
    // Claude draws its prompt with the box empty first, and puts the
    // stopped message back a moment later: a message typed in between
    // would go out glued to it. A turn that had answered gives nothing
    // back, and the next message waits that moment for nothing.
    shown = co_await self->read_while(sub.receiver, std::move(shown), Clock::now() + kGivenBack,
                                      [](const adapters::ScreenReading& r) { return r.box != adapters::BoxState::holds; });
  }
  // What the program redraws with the stop comes in more than one frame.
  co_await taken(sub.receiver, kSettle * 4);
  guard.unlock();
}

boost::asio::awaitable<adapters::ScreenReading> AgentScreen::until_turn_shows(std::string turn_at_send) {
  pty::Subscription sub = proc_->subscribe();
  adapters::ScreenReading now = co_await read_now();  // what came before the subscription
  // Still the prompt with the last turn as it was at the send, the message
  // in the box or taken from it (or a frame half drawn).
  co_return co_await read_while(sub.receiver, std::move(now), Clock::now() + kTurnShownForStop,
                                [&](const adapters::ScreenReading& r) {
                                  return r.state == ScreenState::loading ||
                                         (r.state == ScreenState::prompt && r.last_turn == turn_at_send);
                                });
}

boost::asio::awaitable<Result<void>> AgentScreen::press(adapters::ScreenReading now, int presses) {
  for (int n = 1;; ++n) {
    // Each press starts the time the program has to show it stopped.
    turn_->post(program_input::Press{now, Clock::now()});
    pty::Subscription sub = proc_->subscribe();
    auto written = co_await proc_->write_async(adapter_.interrupt_keys());
    if (!written || presses == 1) co_return written;
    // The next press once the program showed it took this one (OpenCode
    // asks for the second: its reading changes), and only while the turn
    // still works (a press at its prompt may do more). A redraw that shows
    // nothing of it is no sign: two presses that reach a busy program in
    // one read count as one. Frames half drawn (loading) are waited out.
    // After the last press of a round the turn must end: OpenCode at the
    // start of a session's first turn was seen to take the second press
    // for nothing (its ask went away, the turn went on), so a turn still
    // at work then gets the presses again, a few rounds at most.
    const bool last = n % presses == 0;
    const auto deadline = Clock::now() + (last ? kLastPressShown : kPressShown);
    adapters::ScreenReading shown = co_await read_now();
    shown = co_await read_while(sub.receiver, std::move(shown), deadline, [&](const adapters::ScreenReading& r) {
      return r.state == ScreenState::loading || (r.state == ScreenState::working && (last || r.what == now.what));
    });
    if (shown.state != ScreenState::working && shown.state != ScreenState::loading) co_return ok();
    if (n >= presses * kPressRounds) co_return ok();
    now = shown;
  }
}

}  // namespace kelvo::agent
