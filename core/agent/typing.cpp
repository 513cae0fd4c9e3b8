#include "core/agent/typing.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/agent/phase_set.h"

namespace kelvo::agent {

using adapters::BoxState;
using adapters::QuestionKind;
using adapters::ScreenReading;
using adapters::ScreenState;
using Time = TurnClock::time_point;
using Kind = TypingAction::Kind;

namespace {

enum class Ev : std::uint8_t { type, clear, keys, press, look, tick, write_refused, ended };
using EvSet = std::uint32_t;
constexpr EvSet on(Ev e) { return EvSet{1} << static_cast<unsigned>(e); }
template <class... E>
constexpr EvSet on(Ev e, E... more) {
  return on(e) | on(more...);
}

Ev kind_of(const TypingEvent& event) {
  return std::visit(
      [](const auto& e) -> Ev {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, typing_event::Type>) return Ev::type;
        if constexpr (std::is_same_v<E, typing_event::Clear>) return Ev::clear;
        if constexpr (std::is_same_v<E, typing_event::Keys>) return Ev::keys;
        if constexpr (std::is_same_v<E, typing_event::Press>) return Ev::press;
        if constexpr (std::is_same_v<E, typing_event::Look>) return Ev::look;
        if constexpr (std::is_same_v<E, typing_event::Tick>) return Ev::tick;
        if constexpr (std::is_same_v<E, typing_event::WriteRefused>) return Ev::write_refused;
        if constexpr (std::is_same_v<E, typing_event::Ended>) return Ev::ended;
      },
      event);
}

// Phases as the table matches them.
template <class... P>
constexpr PhaseSet in() {
  return phases_of<TypingPhase, P...>();
}
constexpr PhaseSet kBusy = kAnyPhase & ~in<typing::Free>();

struct Ctx {
  TypingState& t;
  const TurnState& turn;
  const TypingKeys& keys;
  const TypingEvent& event;
  TypingResult& out;

  template <class P>
  P* is() const {
    return std::get_if<P>(&t.phase);
  }
  bool look() const { return std::holds_alternative<typing_event::Look>(event); }
  // What the screen shows now: the look's, else the last the turn read.
  const ScreenReading& now() const {
    if (const auto* l = std::get_if<typing_event::Look>(&event)) return l->reading;
    return turn.seen.last;
  }
  Time at() const {
    return std::visit([](const auto& e) -> Time { return e.at; }, event);
  }
  // A look taken after `since` (a look before it shows nothing of the
  // keys written since).
  bool look_after(Time since) const { return look() && at() >= since; }
};

// ---- Helpers the rows share ---------------------------------------------------

void reply(Ctx& c, std::uint64_t id, std::optional<std::string_view> error = std::nullopt) {
  c.out.actions.push_back(TypingAction{
      .kind = Kind::reply, .id = id, .error = error ? std::optional<std::string>(std::string(*error)) : std::nullopt});
}
void write(Ctx& c, std::string keys) { c.out.actions.push_back(TypingAction{.kind = Kind::write, .text = std::move(keys)}); }

// A message looked at afresh: the screen as it is now is asked for.
void look_afresh(Ctx& c, typing_event::Type msg) {
  msg.at = c.at();
  c.t.phase = typing::Looking{std::move(msg)};
  c.out.actions.push_back(TypingAction{.kind = Kind::look_now});
}

// Done with the request in progress: the next one waiting, if any, is
// looked at afresh.
void next(Ctx& c) {
  c.t.phase = typing::Free{};
  if (c.t.waiting.empty()) return;
  auto request = std::move(c.t.waiting.front());
  c.t.waiting.erase(c.t.waiting.begin());
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        r.at = c.at();  // its fresh look is the one asked for now
        if constexpr (std::is_same_v<R, typing_event::Type>) {
          if (r.launch) {
            c.t.phase = typing::LaunchHeld{std::move(r)};
            return;
          }
          c.t.phase = typing::Looking{std::move(r)};
        } else if constexpr (std::is_same_v<R, typing_event::Clear>) {
          c.t.phase = typing::ClearLooking{std::move(r)};
        } else {
          c.t.phase = typing::PressLooking{std::move(r)};
        }
      },
      request);
  if (std::holds_alternative<typing::LaunchHeld>(c.t.phase)) return;
  c.out.actions.push_back(TypingAction{.kind = Kind::look_now});
}

// The message refused with `error`; the text typed so far (`left`), which
// the program keeps under the dialog that refused it, is the turn's to clear.
void refuse(Ctx& c, std::uint64_t id, std::string_view error, std::optional<std::string> left = std::nullopt) {
  if (left) c.out.turn.emplace_back(TurnEvent{turn_event::Refused{std::move(*left)}});
  reply(c, id, error);
  next(c);
}

// The launch prompt given up: the session hears why, and the turn that the
// launch began is over, stopped (the program's prompt, once it shows, ends
// no turn of its).
void give_up_launch(Ctx& c, std::string_view why) {
  // Dropped while the program's question stands, the session still waits
  // for the user's answer to it.
  const auto* held = c.is<typing::LaunchHeld>();
  c.out.actions.push_back(
      TypingAction{.kind = Kind::untyped, .text = launch_prompt_not_typed(why), .asking = held && held->asking});
  c.out.turn.emplace_back(TurnEvent{turn_event::StopAsked{.at = c.at()}});
  next(c);
}

// Refuses a message (`refuse`); the launch prompt, which nobody waits for,
// is held again where the program is not up yet or asks (its last try held
// only by a question), and given up otherwise.
void refuse_message(Ctx& c, typing_event::Type msg, std::string_view error,
                    std::optional<std::string> left = std::nullopt) {
  if (!msg.launch) {
    refuse(c, msg.id, error, std::move(left));
    return;
  }
  if (left) c.out.turn.emplace_back(TurnEvent{turn_event::Refused{std::move(*left)}});
  const bool asking = error == kAgentAsking;
  if (asking || (!msg.launch->last_try && (error == kStillLoading || error == kNothingDrawn))) {
    c.t.phase = typing::LaunchHeld{std::move(msg), asking};
    return;
  }
  give_up_launch(c, error);
}

// Why a message waiting for the program to come up is refused: nothing
// drawn on its own screen yet, or still loading.
std::string_view not_up(const Ctx& c) {
  return !c.t.drawn && c.t.blank && c.t.own_screen ? kNothingDrawn : kStillLoading;
}

// Refuses the messages waiting behind the launch prompt that `due` says of
// (interrupts and the rest wait on).
template <class Due>
void refuse_waiting(Ctx& c, std::string_view error, Due due) {
  std::erase_if(c.t.waiting, [&](const auto& request) {
    const auto* msg = std::get_if<typing_event::Type>(&request);
    if (!msg || msg->launch || !due(*msg)) return false;
    reply(c, msg->id, error);
    return true;
  });
}
bool message_overdue(const Ctx& c, const typing_event::Type& msg) { return c.at() >= msg.at + kLoadingWait; }

// When the launch prompt may go in: the last look showed the program's
// prompt (where its reader knows nothing of the screen, its prompt
// pattern), and the screen changed at least once (the program printed) and
// then stood still `kLaunchQuiet`. Nothing while either is missing.
std::optional<Time> launch_ready_at(const TypingState& t, const TurnState& turn) {
  const ScreenReading& now = turn.seen.last;
  const bool at_prompt =
      now.state == ScreenState::prompt || (now.state == ScreenState::unknown && t.prompt_shown);
  if (!at_prompt || turn.seen.changed_at == Time{}) return std::nullopt;
  return turn.seen.changed_at + kLaunchQuiet;
}

// The text goes in; the submit keys once the box shows it.
void paste(Ctx& c, typing_event::Type msg, std::string ahead, bool queued) {
  const Time at = c.at();
  std::optional<std::string> awaited = awaited_message(c.turn);
  c.out.actions.push_back(TypingAction{.kind = Kind::paste, .text = msg.text});
  c.t.phase = typing::Pasting{std::move(msg), std::move(ahead), std::move(awaited), queued, at, at + kTextShown};
}

// The submit keys: the message is sent, and its caller answered. The next
// message waits until the program showed it took them.
void submit(Ctx& c, const typing_event::Type& msg, std::string ahead, bool queued) {
  const Time at = c.at();
  write(c, c.keys.submit);
  c.out.turn.emplace_back(
      TurnEvent{turn_event::Sent{queued, at, msg.text.starts_with('/'), ahead + msg.text, c.t.pressed_since_sent}});
  c.t.pressed_since_sent = false;
  reply(c, msg.id);
  c.t.phase = typing::Releasing{at, at + kSubmitShown};
}

// What the box needs before the text: the message the turn awaits,
// standing there, goes first; other text is emptied; then the text.
void begin(Ctx& c, typing_event::Type msg) {
  const ScreenReading& now = c.now();
  const Time at = c.at();
  const std::optional<std::string> awaited = awaited_message(c.turn);
  switch (box_first(now, awaited, c.keys.clear_box.has_value())) {
    case BoxFirst::submit_awaited:
      // It still stands in the box (its Enter taken as a new line, or
      // lost): it goes first, as the user sent it, rather than being
      // cleared for this one.
      write(c, submit_standing(now.box_text, c.keys.submit));
      c.t.phase = typing::Resubmitting{std::move(msg), at, at + kTextShown};
      return;
    case BoxFirst::clear:
      // What the program put back in its box (a stopped turn's message),
      // or left there unsent, would go out glued to this message.
      write(c, *c.keys.clear_box);
      c.t.phase = typing::Clearing{std::move(msg), {}, now.box_text, at, at + kTextShown};
      return;
    case BoxFirst::nothing:
      paste(c, std::move(msg), {}, now.state == ScreenState::working);
      return;
  }
}

// The turn of a message sent shows: the screen is past loading and no
// longer the prompt with the last turn as it was at the send (the message
// in the box or taken from it, or a frame half drawn).
bool turn_shown(const ScreenReading& r, const std::string& turn_at_send) {
  return r.state != ScreenState::loading && !(r.state == ScreenState::prompt && r.last_turn == turn_at_send);
}

// The message of a fresh look, or of a wait for the program to load, taken
// out of the phase that holds it.
typing_event::Type looked_message(Ctx& c) {
  auto* looking = c.is<typing::Looking>();
  return std::move(looking ? looking->msg : c.is<typing::Loading>()->msg);
}

// The screen refuses a message: a dialog's keys would answer it.
bool asks(const Ctx& c) { return c.now().state == ScreenState::question; }

// The interrupt keys, once more; the interrupt is answered once a round's
// presses went in.
void press(Ctx& c, std::optional<std::uint64_t> reply_to, int n, int presses) {
  const Time at = c.at();
  write(c, c.keys.interrupt);
  c.t.pressed_since_sent = true;
  c.out.turn.emplace_back(program_input::Press{c.now(), at});
  const bool round_done = n % presses == 0;
  if (reply_to && round_done) {
    reply(c, *reply_to);
    reply_to.reset();
  }
  c.t.phase = typing::Pressing{reply_to, n, presses, c.now(), at, at + (round_done ? kStopsShown : kPressShown)};
}
void first_press(Ctx& c, std::optional<std::uint64_t> reply_to) {
  const int presses = c.now().state == ScreenState::working ? std::max(1, c.keys.presses) : 1;
  press(c, reply_to, 1, presses);
}

// The presses are done: a message waits until the stop shows.
void stop_showing(Ctx& c, std::optional<std::uint64_t> reply_to) {
  if (reply_to) reply(c, *reply_to);
  c.t.phase = typing::StopShowing{c.at(), c.at() + kStopShown};
}

// The interrupt the launch's turn held goes on as one made now: the look
// at hand (or, `look`, a fresh one) decides its keys. It was answered as
// it began to wait: nobody waits for it now (ids begin at 1).
void interrupt_afresh(Ctx& c, bool look) {
  c.t.phase = typing::PressLooking{typing_event::Press{.id = 0, .at = c.at()}};
  if (look) c.out.actions.push_back(TypingAction{.kind = Kind::look_now});
}

// A message request `Pasting` is ready to go on with: the box shows the
// text (or a dialog came), or its time passed; and the least time after
// the text passed.
bool paste_ready(const Ctx& c) {
  const auto* p = c.is<typing::Pasting>();
  const bool shown = p->shown || (c.look_after(p->since) && (c.now().box != BoxState::empty || asks(c)));
  return (shown || c.at() >= p->until) && c.at() >= p->since + kKeysAfterText;
}

bool menu_settled(const Ctx& c) {
  const auto* s = c.is<typing::Settling>();
  return !c.look() && (c.at() >= s->changed + kMenuSettle || c.at() >= s->until);
}

bool closing_done(const Ctx& c) {
  const auto* cl = c.is<typing::Closing>();
  return (cl->shown || c.look_after(cl->since) || c.at() >= cl->until) && c.at() >= cl->since + kKeysAfterText;
}

// ---- The table ---------------------------------------------------------------------

enum class Then { go_on, stop };

struct Row {
  std::string_view name;
  PhaseSet phases;
  EvSet events;
  bool (*guard)(const Ctx&);
  void (*apply)(Ctx&);
  Then then;
};

bool always(const Ctx&) { return true; }

template <class E>
const E& ev(const Ctx& c) {
  return std::get<E>(c.event);
}

// clang-format off
const Row kRows[] = {
    // ---- Every look: what it says of the program for every request.
    {"look: what the screen shows, kept for the deadlines", kAnyPhase, on(Ev::look), always,
     [](Ctx& c) {
       const auto& e = ev<typing_event::Look>(c);
       c.t.blank = e.blank;
       c.t.own_screen = e.own_screen;
       c.t.shown = c.t.shown || !e.blank;
       c.t.prompt_shown = e.prompt_shown;
     }, Then::go_on},
    {"look: the program drew past its start", kAnyPhase, on(Ev::look),
     [](const Ctx& c) { return c.now().state != ScreenState::loading && c.now().state != ScreenState::unknown; },
     [](Ctx& c) { c.t.drawn = true; }, Then::go_on},

    // ---- Requests.
    // Nothing is pressed: keys into a program still coming up reach no turn
    // (OpenCode took them for nothing and ran the prompt typed after).
    {"launch held: an interrupt drops it, the session told, nothing pressed", in<typing::LaunchHeld>(),
     on(Ev::press), always,
     [](Ctx& c) {
       reply(c, ev<typing_event::Press>(c).id);
       give_up_launch(c, kStoppedBeforeTyped);
     }, Then::stop},
    // As any message at a dialog: not held behind the launch prompt for as
    // long as the question stands.
    {"launch held: a message while a question stands, refused", in<typing::LaunchHeld>(), on(Ev::type),
     [](const Ctx& c) { return c.is<typing::LaunchHeld>()->asking; },
     [](Ctx& c) { reply(c, ev<typing_event::Type>(c).id, kAgentAsking); }, Then::stop},
    {"request: behind the one in progress, it waits its turn", kBusy, on(Ev::type, Ev::clear, Ev::press), always,
     [](Ctx& c) {
       if (const auto* type = std::get_if<typing_event::Type>(&c.event)) {
         c.t.waiting.emplace_back(*type);
       } else if (const auto* clear = std::get_if<typing_event::Clear>(&c.event)) {
         c.t.waiting.emplace_back(*clear);
       } else {
         c.t.waiting.emplace_back(ev<typing_event::Press>(c));
       }
     }, Then::stop},
    // (While a message is being typed, it readies the box itself; while
    // the interrupt presses, an Enter right behind its Esc would read as
    // one key with it.)
    {"keys: the turn's own keys, nothing being typed",
     in<typing::Free, typing::Releasing, typing::ClearLooking, typing::PressLooking, typing::AwaitingTurn,
        typing::StopShowing, typing::MessageAwaitingTurn, typing::LaunchHeld, typing::LaunchAwaitingTurn>(),
     on(Ev::keys), always,
     [](Ctx& c) { write(c, ev<typing_event::Keys>(c).keys); }, Then::stop},
    {"keys: the turn's own keys while a message is typed, left to it", kAnyPhase, on(Ev::keys), always, [](Ctx&) {},
     Then::stop},
    // Between two messages, never inside one: a message typed since emptied
    // the box first, and its own text is not this one.
    {"request: text left under a dialog, the box looked at afresh", in<typing::Free>(), on(Ev::clear), always,
     [](Ctx& c) {
       c.t.phase = typing::ClearLooking{ev<typing_event::Clear>(c)};
       c.out.actions.push_back(TypingAction{.kind = Kind::look_now});
     }, Then::stop},
    {"request: the launch prompt, held until the program is up", in<typing::Free>(), on(Ev::type),
     [](const Ctx& c) { return ev<typing_event::Type>(c).launch.has_value(); },
     [](Ctx& c) { c.t.phase = typing::LaunchHeld{ev<typing_event::Type>(c)}; }, Then::stop},
    // The last look may be old: the program may have drawn a dialog since.
    {"request: a message, the screen looked at afresh", in<typing::Free>(), on(Ev::type), always,
     [](Ctx& c) {
       c.t.phase = typing::Looking{ev<typing_event::Type>(c)};
       c.out.actions.push_back(TypingAction{.kind = Kind::look_now});
     }, Then::stop},
    {"request: an interrupt, the screen looked at afresh", in<typing::Free>(), on(Ev::press), always,
     [](Ctx& c) {
       c.t.phase = typing::PressLooking{ev<typing_event::Press>(c)};
       c.out.actions.push_back(TypingAction{.kind = Kind::look_now});
     }, Then::stop},
    {"refused: the terminal took no keys, the request in progress refused", kBusy, on(Ev::write_refused), always,
     [](Ctx& c) {
       const auto& e = ev<typing_event::WriteRefused>(c);
       auto refuse_id = [&](std::uint64_t id) {
         if (e.backlog) {
           reply(c, id, kAgentNotReading);
         } else {
           c.out.actions.push_back(TypingAction{.kind = Kind::reply, .id = id, .error = e.error, .invalid = true});
         }
       };
       // The launch prompt, which nobody waits for: told where the program
       // reads no keys; gone with the program without a word.
       bool launch = false;
       std::visit([&](const auto& p) {
         if constexpr (requires { p.msg.launch; }) launch = p.msg.launch.has_value();
       }, c.t.phase);
       if (launch) {
         if (e.backlog) {
           give_up_launch(c, kAgentNotReading);
         } else {
           next(c);
         }
         return;
       }
       std::visit([&](const auto& p) {
         if constexpr (requires { p.msg.id; }) refuse_id(p.msg.id);
         if constexpr (requires { p.req.id; }) refuse_id(p.req.id);
         if constexpr (requires { p.reply; }) {
           if (p.reply) refuse_id(*p.reply);
         }
       }, c.t.phase);
       next(c);
     }, Then::stop},

    // ---- The launch prompt, held until the program is up.
    // Keys now would answer the question; the user may answer it minutes
    // later.
    {"launch held: a question holds it, and refuses the messages behind it", in<typing::LaunchHeld>(), on(Ev::look),
     asks,
     [](Ctx& c) {
       c.is<typing::LaunchHeld>()->asking = true;
       refuse_waiting(c, kAgentAsking, [](const typing_event::Type&) { return true; });
     }, Then::stop},
    // Answered, the program may start over (Gemini does, once trusted).
    {"launch held: the question answered, its prompt looked for afresh, its load time anew", in<typing::LaunchHeld>(),
     on(Ev::look), [](const Ctx& c) { return c.is<typing::LaunchHeld>()->asking; },
     [](Ctx& c) {
       auto* held = c.is<typing::LaunchHeld>();
       held->msg.launch->until = c.at() + held->msg.launch->load;
       held->asking = false;
       held->told = false;
     }, Then::stop},
    {"launch held: a message behind it, the program not up within its wait, refused", in<typing::LaunchHeld>(),
     on(Ev::tick),
     [](const Ctx& c) {
       return std::any_of(c.t.waiting.begin(), c.t.waiting.end(), [&](const auto& request) {
         const auto* msg = std::get_if<typing_event::Type>(&request);
         return msg && message_overdue(c, *msg);
       });
     },
     [](Ctx& c) { refuse_waiting(c, not_up(c), [&](const typing_event::Type& msg) { return message_overdue(c, msg); }); },
     Then::go_on},
    {"launch held: its load time passed while a question stands, logged once", in<typing::LaunchHeld>(), on(Ev::tick),
     [](const Ctx& c) {
       const auto* held = c.is<typing::LaunchHeld>();
       return held->asking && !held->told && c.at() >= held->msg.launch->until;
     },
     [](Ctx& c) {
       c.is<typing::LaunchHeld>()->told = true;
       c.out.actions.push_back(
           {Kind::note, "the launch prompt's time to load passed while the agent asks; it waits for the answer"});
     }, Then::stop},
    {"launch held: the prompt shown and the screen still, it goes in", in<typing::LaunchHeld>(), on(Ev::tick),
     [](const Ctx& c) {
       const auto ready = launch_ready_at(c.t, c.turn);
       return !c.is<typing::LaunchHeld>()->asking && ready && c.at() >= *ready;
     },
     [](Ctx& c) { look_afresh(c, std::move(c.is<typing::LaunchHeld>()->msg)); }, Then::stop},
    {"launch held: its load time passed, its last try", in<typing::LaunchHeld>(), on(Ev::tick),
     [](const Ctx& c) {
       const auto* held = c.is<typing::LaunchHeld>();
       return !held->asking && c.at() >= held->msg.launch->until;
     },
     [](Ctx& c) {
       typing_event::Type msg = std::move(c.is<typing::LaunchHeld>()->msg);
       msg.launch->last_try = true;
       look_afresh(c, std::move(msg));
     }, Then::stop},
    {"launch held: the program gone, dropped without a word", in<typing::LaunchHeld>(), on(Ev::ended), always,
     [](Ctx& c) { next(c); }, Then::stop},

    // ---- A message behind one taken whose turn shows nothing yet (ahead of
    // the fresh look's rows, which the look that ends the wait goes on to).
    {"message awaiting turn: the turn shows, the message looked at as it is", in<typing::MessageAwaitingTurn>(),
     on(Ev::look), [](const Ctx& c) { return turn_shown(c.now(), c.is<typing::MessageAwaitingTurn>()->turn_at_send); },
     [](Ctx& c) { c.t.phase = typing::Looking{std::move(c.is<typing::MessageAwaitingTurn>()->msg)}; }, Then::go_on},
    {"message awaiting turn: no turn shown in its time, the screen looked at afresh",
     in<typing::MessageAwaitingTurn>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::MessageAwaitingTurn>()->until; },
     [](Ctx& c) { look_afresh(c, std::move(c.is<typing::MessageAwaitingTurn>()->msg)); }, Then::stop},

    // A blank screen is still before that turn (OpenCode clears its screen
    // to draw it); a dialog, or work, or the turn over, is looked at as it is.
    {"message awaiting launch: the launch's turn shows or is over, the message looked at as it is",
     in<typing::MessageAwaitingLaunch>(), on(Ev::look),
     [](const Ctx& c) {
       const ScreenState state = c.now().state;
       return !launch_not_begun(c.turn) || (state != ScreenState::prompt && state != ScreenState::loading);
     },
     [](Ctx& c) { c.t.phase = typing::Looking{std::move(c.is<typing::MessageAwaitingLaunch>()->msg)}; },
     Then::go_on},
    {"message awaiting launch: no turn shown in its time, the screen looked at afresh",
     in<typing::MessageAwaitingLaunch>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::MessageAwaitingLaunch>()->until; },
     [](Ctx& c) { look_afresh(c, std::move(c.is<typing::MessageAwaitingLaunch>()->msg)); }, Then::stop},

    // ---- A message: the fresh look.
    {"looking: a look from before the request, waited past", in<typing::Looking>(), on(Ev::look),
     [](const Ctx& c) { return c.at() < c.is<typing::Looking>()->msg.at; }, [](Ctx&) {}, Then::stop},
    // Any key typed into a dialog answers it: the message waits for the
    // user to answer it in the terminal.
    {"looking: a dialog, the message refused with nothing typed", in<typing::Looking>(), on(Ev::look), asks,
     [](Ctx& c) { refuse_message(c, std::move(c.is<typing::Looking>()->msg), kAgentAsking); }, Then::stop},
    // Keys typed into a full-screen program that switched to its own screen
    // and has not drawn there yet are lost (OpenCode can take twenty seconds
    // to, and loses them before it switched too).
    {"looking: loading with nothing drawn on its own screen, the message refused", in<typing::Looking>(),
     on(Ev::look),
     [](const Ctx& c) { return c.now().state == ScreenState::loading && !c.t.drawn && c.t.blank && c.t.own_screen; },
     [](Ctx& c) { refuse_message(c, std::move(c.is<typing::Looking>()->msg), kNothingDrawn); }, Then::stop},
    // Meanwhile the turn knows a message is on its way: the prompt the
    // program comes to before it is typed is no idle session.
    {"looking: loading, the message waits for the program's first screen", in<typing::Looking>(), on(Ev::look),
     [](const Ctx& c) { return c.now().state == ScreenState::loading; },
     [](Ctx& c) {
       c.t.phase = typing::Loading{std::move(c.is<typing::Looking>()->msg), c.at() + kLoadingWait};
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{true}});
       c.out.actions.push_back({TypingAction::Kind::note, "the message waits for the agent to load"});
     }, Then::stop},
    // The program took the message before from its box and shows nothing
    // of its turn yet: what is submitted now it drops, box emptied and all.
    // (Also once it drew past a frame read as loading.)
    {"a message: the one before taken, its turn not shown yet, this one waits for it",
     in<typing::Looking, typing::Loading>(), on(Ev::look),
     [](const Ctx& c) {
       return c.keys.waits_for_turn && c.now().state != ScreenState::working && taken_not_begun(c.turn);
     },
     [](Ctx& c) {
       std::string turn_at_send = *std::get<phase::Sent>(c.turn.phase).turn_at_send;
       typing_event::Type msg = looked_message(c);
       c.t.phase = typing::MessageAwaitingTurn{std::move(msg), std::move(turn_at_send), c.at() + kTurnShownForStop};
       c.out.actions.push_back({TypingAction::Kind::note, "the message waits for the turn of the one before to show"});
     }, Then::stop},
    // The same behind the launch's turn: OpenCode 1.18.25, given its prompt
    // on its command line, showed its emptied box, then a blank screen, for
    // seconds before that turn, and a message typed then was answered and
    // never reached the model. (A message held while the program loaded
    // stays held: the prompt meanwhile is no idle session.)
    {"a message: the launch's turn not shown yet, this one waits for it", in<typing::Looking, typing::Loading>(),
     on(Ev::look),
     [](const Ctx& c) {
       return c.keys.waits_for_turn && c.now().state == ScreenState::prompt && launch_not_begun(c.turn);
     },
     [](Ctx& c) {
       typing_event::Type msg = looked_message(c);
       c.t.phase = typing::MessageAwaitingLaunch{std::move(msg), c.at() + kTurnShownForStop};
       c.out.actions.push_back({TypingAction::Kind::note, "the message waits for the launch's turn to show"});
     }, Then::stop},
    {"looking: the box readied for the message", in<typing::Looking>(), on(Ev::look), always,
     [](Ctx& c) { begin(c, std::move(c.is<typing::Looking>()->msg)); }, Then::stop},

    // ---- A message waiting for the program to load.
    {"loading: a dialog came up, the message refused", in<typing::Loading>(), on(Ev::look), asks,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, std::move(c.is<typing::Loading>()->msg), kAgentAsking);
     }, Then::stop},
    {"loading: the program drew past its start, the box readied for the message", in<typing::Loading>(),
     on(Ev::look), [](const Ctx& c) { return c.now().state != ScreenState::loading; },
     [](Ctx& c) { begin(c, std::move(c.is<typing::Loading>()->msg)); }, Then::stop},
    {"loading: its own screen still blank after its wait, never drawn, the message refused", in<typing::Loading>(),
     on(Ev::tick),
     [](const Ctx& c) {
       return c.at() >= c.is<typing::Loading>()->until && c.t.blank && c.t.own_screen && !c.t.drawn;
     },
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, std::move(c.is<typing::Loading>()->msg), kNothingDrawn);
     }, Then::stop},
    // Gemini clears its screen to draw a resumed conversation again, and
    // loses what is typed until it has.
    {"loading: its screen cleared after it drew, blank after the wait, the message refused", in<typing::Loading>(),
     on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::Loading>()->until && c.t.blank && c.t.shown; },
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, std::move(c.is<typing::Loading>()->msg), kStillLoading);
     }, Then::stop},
    // A line-based program may draw nothing before it reads its input.
    {"loading: a blank screen after its wait, the message goes in", in<typing::Loading>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::Loading>()->until && c.t.blank; },
     [](Ctx& c) { begin(c, std::move(c.is<typing::Loading>()->msg)); }, Then::stop},
    // Codex holds what is typed over its start screen and shows it in its
    // box once it is up.
    {"loading: a program that keeps what is typed while it loads, after its wait, the message goes in",
     in<typing::Loading>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::Loading>()->until && c.keys.keeps_keys_while_loading; },
     [](Ctx& c) { begin(c, std::move(c.is<typing::Loading>()->msg)); }, Then::stop},
    // Nothing is typed into a screen that drops keys (Gemini resuming a
    // long conversation): the caller hears why at once.
    {"loading: the program's start screen still drawn after its wait, the message refused", in<typing::Loading>(),
     on(Ev::tick), [](const Ctx& c) { return c.at() >= c.is<typing::Loading>()->until; },
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, std::move(c.is<typing::Loading>()->msg), kStillLoading);
     }, Then::stop},

    // ---- The awaited message's submit keys went in again.
    {"resubmitting: a dialog came up, the message refused", in<typing::Resubmitting>(), on(Ev::look, Ev::tick),
     [](const Ctx& c) {
       const auto* r = c.is<typing::Resubmitting>();
       return (c.look_after(r->since) || c.at() >= r->until) && asks(c);
     },
     [](Ctx& c) { refuse_message(c, std::move(c.is<typing::Resubmitting>()->msg), kAgentAsking); }, Then::stop},
    // Its keys read late: the two go out as one, and the turn awaits them so.
    {"resubmitting: the awaited message still in the box goes out with this one", in<typing::Resubmitting>(),
     on(Ev::look, Ev::tick),
     [](const Ctx& c) {
       const auto* r = c.is<typing::Resubmitting>();
       return (c.look_after(r->since) || c.at() >= r->until) &&
              box_first(c.now(), awaited_message(c.turn), c.keys.clear_box.has_value()) == BoxFirst::submit_awaited;
     },
     [](Ctx& c) {
       auto* r = c.is<typing::Resubmitting>();
       std::string ahead = *awaited_message(c.turn) + "\n";
       paste(c, std::move(r->msg), std::move(ahead), c.now().state == ScreenState::working);
     }, Then::stop},
    {"resubmitting: the awaited message taken, the box readied for this one", in<typing::Resubmitting>(),
     on(Ev::look, Ev::tick),
     [](const Ctx& c) {
       const auto* r = c.is<typing::Resubmitting>();
       return c.look_after(r->since) || c.at() >= r->until;
     },
     [](Ctx& c) { begin(c, std::move(c.is<typing::Resubmitting>()->msg)); }, Then::stop},

    // ---- The box's keys went in to empty it.
    // What it held stays under the dialog, and is cleared once the dialog
    // is answered.
    {"clearing: a dialog came up as the box emptied, the message refused", in<typing::Clearing>(),
     on(Ev::look, Ev::tick),
     [](const Ctx& c) {
       const auto* cl = c.is<typing::Clearing>();
       return (c.look_after(cl->since) || c.at() >= cl->until) && asks(c);
     },
     [](Ctx& c) {
       auto* cl = c.is<typing::Clearing>();
       refuse_message(c, std::move(cl->msg), kAgentAsking, std::move(cl->found));
     }, Then::stop},
    {"clearing: the box emptied, the text goes in", in<typing::Clearing>(), on(Ev::look, Ev::tick),
     [](const Ctx& c) {
       const auto* cl = c.is<typing::Clearing>();
       return c.look_after(cl->since) || c.at() >= cl->until;
     },
     [](Ctx& c) {
       auto* cl = c.is<typing::Clearing>();
       paste(c, std::move(cl->msg), std::move(cl->ahead), c.now().state == ScreenState::working);
     }, Then::stop},

    // ---- The text went in.
    {"pasting: the box shows the text, or a dialog", in<typing::Pasting>(), on(Ev::look),
     [](const Ctx& c) {
       const auto* p = c.is<typing::Pasting>();
       return c.look_after(p->since) && (c.now().box != BoxState::empty || asks(c));
     },
     [](Ctx& c) { c.is<typing::Pasting>()->shown = true; }, Then::go_on},
    // The text typed stays in the box under the dialog, where no key
    // reaches it (keys now would go to the dialog): the turn takes it back
    // out once the dialog is gone.
    {"pasting: a dialog came up as the text went in, the message refused", in<typing::Pasting>(),
     on(Ev::look, Ev::tick), [](const Ctx& c) { return paste_ready(c) && asks(c); },
     [](Ctx& c) {
       auto* p = c.is<typing::Pasting>();
       std::string left = p->msg.text;
       refuse_message(c, std::move(p->msg), kAgentAsking, std::move(left));
     }, Then::stop},
    // The menu the text opened would take the submit keys as a choice of
    // its own. (Only at the prompt: the key would stop a turn at work, or
    // answer a dialog.)
    {"pasting: a text that opens the program's menu waits for it to settle", in<typing::Pasting>(),
     on(Ev::look, Ev::tick),
     [](const Ctx& c) {
       const auto* p = c.is<typing::Pasting>();
       return paste_ready(c) && p->msg.menu_close && !p->queued;
     },
     [](Ctx& c) {
       auto* p = c.is<typing::Pasting>();
       std::string ahead = message_ahead(c.now(), p->awaited, p->msg.text, std::move(p->ahead));
       const Time since = p->since;
       c.t.phase = typing::Settling{std::move(p->msg), std::move(ahead), c.at(), since + kTextShown};
     }, Then::stop},
    // The box as it goes out: the awaited message still ahead of the text
    // (its keys not read yet), or taken meanwhile; as the box shows it.
    // Work drawn since the text went in (the turn of the message before,
    // shown late) takes the submit keys into the program's queue.
    {"pasting: the text shown, the submit keys", in<typing::Pasting>(), on(Ev::look, Ev::tick), paste_ready,
     [](Ctx& c) {
       auto* p = c.is<typing::Pasting>();
       std::string ahead = message_ahead(c.now(), p->awaited, p->msg.text, std::move(p->ahead));
       const typing_event::Type msg = std::move(p->msg);
       submit(c, msg, std::move(ahead), p->queued || c.now().state == ScreenState::working);
     }, Then::stop},

    // ---- A menu the text opened.
    {"settling: the menu still changes", in<typing::Settling>(), on(Ev::look), always,
     [](Ctx& c) { c.is<typing::Settling>()->changed = c.at(); }, Then::stop},
    {"settling: a dialog came up, the message refused", in<typing::Settling>(), on(Ev::tick),
     [](const Ctx& c) { return menu_settled(c) && asks(c); },
     [](Ctx& c) {
       auto* s = c.is<typing::Settling>();
       std::string left = s->msg.text;
       refuse_message(c, std::move(s->msg), kAgentAsking, std::move(left));
     }, Then::stop},
    {"settling: work drawn meanwhile, the submit keys without closing", in<typing::Settling>(), on(Ev::tick),
     [](const Ctx& c) { return menu_settled(c) && c.now().state == ScreenState::working; },
     [](Ctx& c) {
       auto* s = c.is<typing::Settling>();
       const typing_event::Type msg = std::move(s->msg);
       submit(c, msg, std::move(s->ahead), true);
     }, Then::stop},
    // Apart from the submit keys: Esc read together with Enter is one key
    // (Alt+Enter).
    {"settling: the menu settled, closed", in<typing::Settling>(), on(Ev::tick), menu_settled,
     [](Ctx& c) {
       auto* s = c.is<typing::Settling>();
       write(c, *s->msg.menu_close);
       c.t.phase = typing::Closing{std::move(s->msg), std::move(s->ahead), c.at(), c.at() + kMenuClosed};
     }, Then::stop},
    {"closing: the menu closed, a moment apart, the submit keys", in<typing::Closing>(), on(Ev::look, Ev::tick),
     closing_done,
     [](Ctx& c) {
       auto* cl = c.is<typing::Closing>();
       const typing_event::Type msg = std::move(cl->msg);
       submit(c, msg, std::move(cl->ahead), false);
     }, Then::stop},
    {"closing: the menu redrawn, the keys wait their moment", in<typing::Closing>(), on(Ev::look), always,
     [](Ctx& c) { c.is<typing::Closing>()->shown = true; }, Then::stop},

    // ---- The submit keys went in.
    {"releasing: the program showed it took the keys, the next request", in<typing::Releasing>(),
     on(Ev::look, Ev::tick),
     [](const Ctx& c) {
       const auto* r = c.is<typing::Releasing>();
       return c.look_after(r->since) || c.at() >= r->until;
     },
     [](Ctx& c) { next(c); }, Then::stop},

    // ---- Text left under a dialog.
    {"clear looking: a look from before the request, waited past", in<typing::ClearLooking>(), on(Ev::look),
     [](const Ctx& c) { return c.at() < c.is<typing::ClearLooking>()->req.at; }, [](Ctx&) {}, Then::stop},
    // The next message waits until the program drew its box emptied.
    {"clear looking: the box still holds the text, emptied", in<typing::ClearLooking>(), on(Ev::look),
     [](const Ctx& c) {
       const ScreenReading& r = c.now();
       return c.keys.clear_box && (r.state == ScreenState::prompt || r.state == ScreenState::working) &&
              r.box == BoxState::holds && same_box_text(r.box_text, c.is<typing::ClearLooking>()->req.text);
     },
     [](Ctx& c) {
       write(c, *c.keys.clear_box);
       c.t.phase = typing::Releasing{c.at(), c.at() + kTextShown};
     }, Then::stop},
    {"clear looking: the box holds something else, left alone", in<typing::ClearLooking>(), on(Ev::look), always,
     [](Ctx& c) { next(c); }, Then::stop},

    // ---- An interrupt while the launch's turn shows nothing yet (ahead of
    // the fresh look's rows, which the look that ends the wait goes on to).
    {"launch awaiting turn: the turn shows, the interrupt goes on as one made now", in<typing::LaunchAwaitingTurn>(),
     on(Ev::look),
     [](const Ctx& c) { return c.now().state == ScreenState::working || !launch_not_begun(c.turn); },
     [](Ctx& c) { interrupt_afresh(c, false); }, Then::go_on},
    // Over before any look saw its work, or the program gone: whatever the
    // screen shows now is the interrupt's.
    {"launch awaiting turn: the turn over or the program gone, the screen looked at afresh",
     in<typing::LaunchAwaitingTurn>(), on(Ev::tick, Ev::ended), [](const Ctx& c) { return !launch_not_begun(c.turn); },
     [](Ctx& c) { interrupt_afresh(c, true); }, Then::stop},
    {"launch awaiting turn: no turn shown in its time, the interrupt keys anyway", in<typing::LaunchAwaitingTurn>(),
     on(Ev::tick), [](const Ctx& c) { return c.at() >= c.is<typing::LaunchAwaitingTurn>()->until; },
     [](Ctx& c) { first_press(c, std::nullopt); }, Then::stop},

    // ---- An interrupt: the fresh look.
    {"press looking: a look from before the request, waited past", in<typing::PressLooking>(), on(Ev::look),
     [](const Ctx& c) { return c.at() < c.is<typing::PressLooking>()->req.at; }, [](Ctx&) {}, Then::stop},
    // The trust and sign-in questions are the program's way in: the key
    // that cancels them quits it. A dialog's own cancel leaves it running,
    // and ends the turn that asked as stopped.
    {"press looking: a dialog the program can cancel, its cancel key", in<typing::PressLooking>(), on(Ev::look),
     [](const Ctx& c) {
       return asks(c) && c.now().question == QuestionKind::other && c.keys.cancel_question.has_value();
     },
     [](Ctx& c) {
       write(c, *c.keys.cancel_question);
       c.out.turn.emplace_back(program_input::Press{c.now(), c.at()});
       reply(c, c.is<typing::PressLooking>()->req.id);
       next(c);
     }, Then::stop},
    {"press looking: a dialog the program cannot cancel, the interrupt refused", in<typing::PressLooking>(),
     on(Ev::look), asks, [](Ctx& c) { refuse(c, c.is<typing::PressLooking>()->req.id, kAgentAsking); }, Then::stop},
    // A press now reaches a program with no turn to stop (OpenCode took the
    // Esc for nothing, or late as the first of its two, and worked on). For
    // a message the program took, whatever the program; for one still in
    // its box, only for a program that takes it from there a moment later:
    // another may never take it, and the stop would wait for nothing.
    {"press looking: the message sent shows no turn yet, the presses wait for it", in<typing::PressLooking>(),
     on(Ev::look),
     [](const Ctx& c) {
       return c.now().state != ScreenState::working &&
              (taken_not_begun(c.turn) || (c.keys.waits_for_turn && sent_not_begun(c.turn)));
     },
     [](Ctx& c) {
       const std::string turn_at_send = *std::get<phase::Sent>(c.turn.phase).turn_at_send;
       reply(c, c.is<typing::PressLooking>()->req.id);
       c.t.phase = typing::AwaitingTurn{turn_at_send, c.at() + kTurnShownForStop};
       c.out.actions.push_back({TypingAction::Kind::note, "the interrupt waits for the turn of the message sent to show"});
     }, Then::stop},
    // Keys now reach no turn: OpenCode, given its prompt on its command
    // line, dropped the Esc pressed while it loaded, and at the prompt it
    // showed before sending that prompt, and ran the turn to its end. The
    // interrupt is answered at once, as for a message's turn not shown yet:
    // the program may take many seconds to load.
    {"press looking: the launch's turn shows nothing yet, the interrupt waits for it", in<typing::PressLooking>(),
     on(Ev::look),
     [](const Ctx& c) { return c.now().state != ScreenState::working && launch_not_begun(c.turn); },
     [](Ctx& c) {
       reply(c, c.is<typing::PressLooking>()->req.id);
       c.t.phase = typing::LaunchAwaitingTurn{c.at() + kLaunchShownForStop};
       c.out.actions.push_back({TypingAction::Kind::note, "the interrupt waits for the launch's turn to show"});
     }, Then::stop},
    {"press looking: the interrupt keys", in<typing::PressLooking>(), on(Ev::look), always,
     [](Ctx& c) { first_press(c, c.is<typing::PressLooking>()->req.id); }, Then::stop},
    {"awaiting turn: the turn shows, the interrupt keys", in<typing::AwaitingTurn>(), on(Ev::look),
     [](const Ctx& c) { return turn_shown(c.now(), c.is<typing::AwaitingTurn>()->turn_at_send); },
     [](Ctx& c) { first_press(c, std::nullopt); }, Then::stop},
    {"awaiting turn: no turn shown in its time, the interrupt keys anyway", in<typing::AwaitingTurn>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::AwaitingTurn>()->until; },
     [](Ctx& c) { first_press(c, std::nullopt); }, Then::stop},

    // ---- The presses.
    {"pressing: the turn stopped", in<typing::Pressing>(), on(Ev::look),
     [](const Ctx& c) {
       return c.look_after(c.is<typing::Pressing>()->since) && c.now().state != ScreenState::working &&
              c.now().state != ScreenState::loading;
     },
     [](Ctx& c) { stop_showing(c, c.is<typing::Pressing>()->reply); }, Then::stop},
    // OpenCode asks for the second: its reading changes. A redraw that shows
    // nothing of it is no sign: two presses that reach a busy program in one
    // read count as one.
    {"pressing: the program showed it took the press, the round's next", in<typing::Pressing>(), on(Ev::look),
     [](const Ctx& c) {
       const auto* p = c.is<typing::Pressing>();
       return c.look_after(p->since) && p->n % p->presses != 0 && c.now().state == ScreenState::working &&
              c.now().what != p->before.what;
     },
     [](Ctx& c) {
       auto* p = c.is<typing::Pressing>();
       press(c, p->reply, p->n + 1, p->presses);
     }, Then::stop},
    // OpenCode at the start of a session's first turn was seen to take the
    // second press for nothing (its ask went away, the turn went on). A
    // message sent meanwhile goes in instead: the program queues it, and a
    // press now would stop its turn.
    {"pressing: still at work after the press's time, pressed again, a few rounds at most", in<typing::Pressing>(),
     on(Ev::tick),
     [](const Ctx& c) {
       const auto* p = c.is<typing::Pressing>();
       return c.at() >= p->until && c.now().state == ScreenState::working && p->n < p->presses * kPressRounds &&
              (p->n % p->presses != 0 || c.t.waiting.empty());
     },
     [](Ctx& c) {
       auto* p = c.is<typing::Pressing>();
       press(c, p->reply, p->n + 1, p->presses);
     }, Then::stop},
    // Claude, stopped with prompts queued, runs them at once: its work
    // never leaves the screen, and a message held for the stop to show
    // would wait out both deadlines, the queued turn perhaps over and told
    // by then, and go in after it as a turn of its own. It goes in now,
    // queued behind that turn as the program queues one sent while a turn
    // works (and owing that turn's end, as no stop is pending); a moment
    // after a look, so the interrupt key is read apart from its text.
    {"pressing: the stop ran the program's queue, its turn at work, the next request a moment apart",
     in<typing::Pressing>(), on(Ev::look),
     [](const Ctx& c) {
       const auto* p = c.is<typing::Pressing>();
       return c.look_after(p->since) && p->n % p->presses == 0 && c.now().state == ScreenState::working &&
              works_on_unstopped(c.turn);
     },
     [](Ctx& c) {
       auto* p = c.is<typing::Pressing>();
       if (p->reply) reply(c, *p->reply);
       c.t.pressed_since_sent = false;
       c.t.phase = typing::StopShowing{c.at(), c.at() + kKeysAfterText, true};
     }, Then::stop},
    {"pressing: pressed enough, the stop left to show", in<typing::Pressing>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::Pressing>()->until; },
     [](Ctx& c) { stop_showing(c, c.is<typing::Pressing>()->reply); }, Then::stop},

    // ---- The stop: a message after an interrupt waits for it to show. A
    // message typed right after a press can reach the program in the same
    // read as the key (Esc and text read as one Alt key), or before the
    // program put the stopped message back in its box (the two would go
    // out glued).
    {"stop showing: the stop shown", in<typing::StopShowing>(), on(Ev::look),
     [](const Ctx& c) {
       return c.look_after(c.is<typing::StopShowing>()->since) && c.now().state != ScreenState::working &&
              c.now().state != ScreenState::loading;
     },
     [](Ctx& c) {
       auto* s = c.is<typing::StopShowing>();
       if (!s->stopped) {
         s->stopped = true;
         // A program that gives the stopped message back gets its moment.
         s->until = std::min(s->until, c.at() + (c.keys.gives_message_back ? TurnClock::duration(kGivenBack)
                                                                           : TurnClock::duration(kKeysAfterText)));
       }
     }, Then::go_on},
    {"stop showing: the stopped message back in the box, the next request", in<typing::StopShowing>(), on(Ev::look),
     [](const Ctx& c) { return c.is<typing::StopShowing>()->stopped && c.now().box == BoxState::holds; },
     [](Ctx& c) { next(c); }, Then::stop},
    {"stop showing: its time passed, the next request", in<typing::StopShowing>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<typing::StopShowing>()->until; }, [](Ctx& c) { next(c); }, Then::stop},
};
// clang-format on

}  // namespace

TypingResult step_typing(TypingState& state, const TurnState& turn, const TypingKeys& keys, const TypingEvent& event) {
  TypingResult result;
  Ctx c{state, turn, keys, event, result};
  const Ev kind = kind_of(event);
  for (const Row& row : kRows) {
    if (!(row.events & on(kind)) || !(row.phases & (PhaseSet{1} << state.phase.index()))) continue;
    if (!row.guard(c)) continue;
    row.apply(c);
    result.rows.push_back(row.name);
    if (row.then == Then::stop) break;
  }
  return result;
}

bool message_going_in(const TypingState& state) {
  constexpr PhaseSet going_in = in<typing::Looking, typing::Resubmitting, typing::Clearing, typing::Pasting,
                                   typing::Settling, typing::Closing>();
  if ((going_in >> state.phase.index()) & 1) return true;
  return std::ranges::any_of(state.waiting, [](const auto& request) {
    const auto* type = std::get_if<typing_event::Type>(&request);
    return type && !type->launch;
  });
}

std::optional<Time> typing_deadline(const TypingState& state, const TurnState& turn) {
  return std::visit(
      [&](const auto& p) -> std::optional<Time> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, typing::Pasting>) {
          // The least time after the text, once the box showed it.
          if (p.shown || turn.seen.last.box != BoxState::empty) return std::max(p.since + kKeysAfterText, p.since);
          return std::max(p.until, p.since + kKeysAfterText);
        } else if constexpr (std::is_same_v<P, typing::Settling>) {
          return std::min(p.changed + kMenuSettle, p.until);
        } else if constexpr (std::is_same_v<P, typing::Closing>) {
          return p.shown ? p.since + kKeysAfterText : std::max(p.until, p.since + kKeysAfterText);
        } else if constexpr (std::is_same_v<P, typing::LaunchHeld>) {
          // Its load time (while a question stands, only to log it once),
          // its quiet at the prompt, and the wait of each message behind it.
          std::optional<Time> at;
          const auto earliest = [&at](Time t) {
            if (!at || t < *at) at = t;
          };
          if (!p.asking || !p.told) earliest(p.msg.launch->until);
          if (const auto ready = launch_ready_at(state, turn); !p.asking && ready) earliest(*ready);
          for (const auto& request : state.waiting) {
            if (const auto* msg = std::get_if<typing_event::Type>(&request)) earliest(msg->at + kLoadingWait);
          }
          return at;
        } else if constexpr (requires { p.until; }) {
          return p.until;
        } else {
          return std::nullopt;
        }
      },
      state.phase);
}

std::string_view typing_phase_name(const TypingPhase& phase) {
  static constexpr std::string_view kNames[] = {
      "free",      "looking",   "loading", "resubmitting",  "clearing",      "pasting",  "settling",
      "closing",   "releasing", "clear looking", "press looking", "awaiting turn", "pressing", "stop showing",
      "message awaiting turn", "launch held", "launch awaiting turn", "message awaiting launch"};
  static_assert(std::size(kNames) == std::variant_size_v<TypingPhase>);
  return kNames[phase.index()];
}

std::string launch_prompt_not_typed(std::string_view why) {
  return "The prompt could not be typed (" + std::string(why.substr(0, why.find("; "))) +
         "); send it again as a message.";
}

std::vector<std::string_view> typing_row_names() {
  std::vector<std::string_view> names;
  for (const Row& row : kRows) names.push_back(row.name);
  return names;
}

}  // namespace kelvo::agent
