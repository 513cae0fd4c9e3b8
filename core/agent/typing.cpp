#include "core/agent/typing.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <span>
#include <utility>

#include "base/table.h"

namespace kelvo::agent {

using adapters::BoxState;
using adapters::QuestionKind;
using adapters::ScreenReading;
using adapters::ScreenState;
using Time = TurnClock::time_point;
using Kind = TypingAction::Kind;

namespace {

// An event as the table matches it: its index in `TypingEvent`.
enum class Ev : std::uint8_t { type, clear, keys, press, look, tick, write_refused, ended, next, ready };
static_assert(std::variant_size_v<TypingEvent> == static_cast<std::size_t>(Ev::ready) + 1 &&
                  std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Ev::ready), TypingEvent>,
                                 typing_event::Ready>,
              "Ev follows TypingEvent");
template <class... E>
constexpr table::Set on(E... e) { return table::set_of(e...); }

// Phases as the table matches them, and as rows name their targets.
template <class... P>
constexpr table::Set in = table::of<TypingPhase, P...>();
template <class P>
constexpr std::size_t to = table::index_of<TypingPhase, P>();
constexpr std::size_t kStays = table::kStays;
constexpr table::Set kAnyPhase = table::kAll;
constexpr table::Set kBusy = kAnyPhase & ~in<typing::Free>;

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
  // What the screen shows now: the look's (or the one the box is readied
  // by), else the last the turn read.
  const ScreenReading& now() const {
    if (const auto* l = std::get_if<typing_event::Look>(&event)) return l->reading;
    if (const auto* r = std::get_if<typing_event::Ready>(&event)) return r->now;
    return turn.seen.last;
  }
  Time at() const {
    return std::visit([](const auto& e) -> Time { return e.at; }, event);
  }
  // A look taken after `since` (a look before it shows nothing of the
  // keys written since).
  bool look_after(Time since) const { return look() && at() >= since; }
};

template <class E>
const E& ev(const Ctx& c) {
  return std::get<E>(c.event);
}

// The message the phase holds, if it holds one.
typing_event::Type* message_of(TypingPhase& phase) {
  return std::visit(
      [](auto& p) -> typing_event::Type* {
        if constexpr (requires { p.msg; }) {
          return &p.msg;
        } else {
          return nullptr;
        }
      },
      phase);
}
// The message in progress, taken out of its phase.
typing_event::Type take_message(Ctx& c) { return std::move(*message_of(c.t.phase)); }

// ---- Helpers the rows share ---------------------------------------------------

void reply(Ctx& c, std::uint64_t id, std::optional<std::string_view> error = std::nullopt) {
  c.out.actions.push_back(TypingAction{
      .kind = Kind::reply, .id = id, .error = error ? std::optional<std::string>(std::string(*error)) : std::nullopt});
}
void write(Ctx& c, std::string keys) { c.out.actions.push_back(TypingAction{.kind = Kind::write, .text = std::move(keys)}); }
void look_now(Ctx& c) { c.out.actions.push_back(TypingAction{.kind = Kind::look_now}); }
void note(Ctx& c, std::string text) { c.out.actions.push_back(TypingAction{.kind = Kind::note, .text = std::move(text)}); }

// A message looked at afresh: the screen as it is now is asked for.
void look_afresh(Ctx& c, typing_event::Type msg) {
  msg.at = c.at();
  c.t.phase = typing::Looking{std::move(msg)};
  look_now(c);
}

// Done with the request in progress: the typing is free, and the next
// request waiting, if any, is taken (`Next`).
void done(Ctx& c) { c.t.phase = typing::Free{}; }

// The message refused with `error`; the text typed so far (`left`), which
// the program keeps under the dialog that refused it, is the turn's to clear.
void refuse(Ctx& c, std::uint64_t id, std::string_view error, std::optional<std::string> left = std::nullopt) {
  if (left) c.out.turn.emplace_back(TurnEvent{turn_event::Refused{std::move(*left)}});
  reply(c, id, error);
  done(c);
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
  done(c);
}

// Whether a refusal with `error` holds `msg` again rather than giving it
// up: the launch prompt, which nobody waits for, is held again where the
// program asks, or is not up yet and this was not its last try.
bool held_again(const typing_event::Type& msg, std::string_view error) {
  if (!msg.launch) return false;
  return error == kAgentAsking ||
         (!msg.launch->last_try && (error == kStillLoading || error == kNothingDrawn));
}

// Refuses the message in progress (`refuse`), or holds the launch prompt
// again, or gives it up, as `held_again` says.
void refuse_message(Ctx& c, std::string_view error, std::optional<std::string> left = std::nullopt) {
  typing_event::Type msg = take_message(c);
  if (!msg.launch) {
    refuse(c, msg.id, error, std::move(left));
    return;
  }
  if (left) c.out.turn.emplace_back(TurnEvent{turn_event::Refused{std::move(*left)}});
  if (held_again(msg, error)) {
    c.t.phase = typing::LaunchHeld{std::move(msg), error == kAgentAsking};
    return;
  }
  give_up_launch(c, error);
}
// The same, the text typed so far left under the dialog.
void refuse_typed(Ctx& c, std::string_view error) {
  std::string left = message_of(c.t.phase)->text;
  refuse_message(c, error, std::move(left));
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
bool message_overdue(Time at, const typing_event::Type& msg) { return at >= msg.at + kLoadingWait; }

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

// The message's box is to be readied (`Ready` decides how).
void ready(Ctx& c, typing_event::Type msg) { c.t.phase = typing::Readying{std::move(msg)}; }

// What the box needs first, by the screen now.
BoxFirst box_needs(const Ctx& c) { return box_first(c.now(), awaited_message(c.turn), c.keys.clear_box.has_value()); }

// The turn of a message sent shows: the screen is past loading and no
// longer the prompt with the last turn as it was at the send (the message
// in the box or taken from it, or a frame half drawn).
bool turn_shown(const ScreenReading& r, const std::string& turn_at_send) {
  return r.state != ScreenState::loading && !(r.state == ScreenState::prompt && r.last_turn == turn_at_send);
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
void press_again(Ctx& c) {
  auto* p = c.is<typing::Pressing>();
  press(c, p->reply, p->n + 1, p->presses);
}

// The presses are done: a message waits until the stop shows.
void stop_showing(Ctx& c, std::optional<std::uint64_t> reply_to) {
  if (reply_to) reply(c, *reply_to);
  c.t.phase = typing::StopShowing{c.at(), c.at() + kStopShown};
}

// The interrupt the launch's turn held goes on as one made now, with a
// fresh look. It was answered as it began to wait: nobody waits for it now
// (ids begin at 1).
void interrupt_afresh(Ctx& c) {
  c.t.phase = typing::PressLooking{typing_event::Press{.id = 0, .at = c.at()}};
  look_now(c);
}

// ---- The timers: each written once, for the rows that keep it and for
// `typing_deadline`.

// The submit keys after the text: once the box showed it (or a dialog
// came), the least time after the text; else once its time to show passed.
Time paste_due(const typing::Pasting& p) {
  return p.shown ? p.since + kKeysAfterText : std::max(p.until, p.since + kKeysAfterText);
}
// The menu the text opened stood still, or its time passed.
Time menu_due(const typing::Settling& s) { return std::min(s.changed + kMenuSettle, s.until); }
// The submit keys a moment after the menu closed.
Time closing_due(const typing::Closing& cl) {
  return cl.shown ? cl.since + kKeysAfterText : std::max(cl.until, cl.since + kKeysAfterText);
}
// The launch prompt's load time: its time to come up, while no question
// stands or one stands that was not logged yet.
std::optional<Time> launch_load_due(const typing::LaunchHeld& held) {
  if (held.asking && held.told) return std::nullopt;
  return held.msg.launch->until;
}
// The launch prompt's quiet at the prompt, while no question stands.
std::optional<Time> launch_quiet_due(const typing::LaunchHeld& held, const TypingState& t, const TurnState& turn) {
  if (held.asking) return std::nullopt;
  return launch_ready_at(t, turn);
}
// The first message waiting behind the launch prompt to be refused.
std::optional<Time> waiting_due(const TypingState& t) {
  std::optional<Time> at;
  for (const auto& request : t.waiting) {
    const auto* msg = std::get_if<typing_event::Type>(&request);
    if (msg && !msg->launch && (!at || msg->at + kLoadingWait < *at)) at = msg->at + kLoadingWait;
  }
  return at;
}

bool due(std::optional<Time> when, Time at) { return when && at >= *when; }

// ---- What every event does before the table reads it -------------------------------

// A look: what it says of the program for every request, and what it shows
// of the keys in progress.
void see(Ctx& c) {
  const auto* look = std::get_if<typing_event::Look>(&c.event);
  if (!look) return;
  c.t.blank = look->blank;
  c.t.own_screen = look->own_screen;
  c.t.shown = c.t.shown || !look->blank;
  c.t.prompt_shown = look->prompt_shown;
  // The program drew past its start: keys typed now reach it (and it
  // showed something).
  if (c.now().state != ScreenState::loading && c.now().state != ScreenState::unknown) {
    c.t.drawn = true;
    c.t.shown = true;
  }
  // The box shows the text pasted, or a dialog came up.
  if (auto* p = c.is<typing::Pasting>(); p && c.look_after(p->since) && (c.now().box != BoxState::empty || asks(c))) {
    p->shown = true;
  }
  // The menu, redrawn once it closed.
  if (auto* cl = c.is<typing::Closing>(); cl && c.look_after(cl->since)) cl->shown = true;
  // The stop shown: a program that gives the stopped message back gets its
  // moment.
  if (auto* s = c.is<typing::StopShowing>(); s && !s->stopped && c.look_after(s->since) &&
                                             c.now().state != ScreenState::working &&
                                             c.now().state != ScreenState::loading) {
    s->stopped = true;
    s->until = std::min(s->until, c.at() + (c.keys.gives_message_back ? TurnClock::duration(kGivenBack)
                                                                      : TurnClock::duration(kKeysAfterText)));
  }
}

// ---- The conditions rows are guarded by --------------------------------------------

using Cond = table::Condition<Ctx>;
using TypingRow = table::Row<Ctx>;

constexpr Cond kAsks{"a dialog on screen", asks};
constexpr Cond kLaunchPrompt{"the launch prompt",
                             [](const Ctx& c) { return message_of(c.t.phase)->launch.has_value(); }};
constexpr Cond kNotLaunchPrompt{"not the launch prompt",
                                [](const Ctx& c) { return !message_of(c.t.phase)->launch.has_value(); }};
// A refusal for a program not up yet holds the launch prompt again, but at
// its last try.
constexpr Cond kLaunchNotLastTry{"the launch prompt, not at its last try", [](const Ctx& c) {
                                   return held_again(*message_of(c.t.phase), kStillLoading);
                                 }};
constexpr Cond kNotHeldAgain{"no launch prompt held again", [](const Ctx& c) {
                               return !held_again(*message_of(c.t.phase), kStillLoading);
                             }};
constexpr Cond kWaitsForTurn{"the program drops what comes before its turn",
                             [](const Ctx& c) { return c.keys.waits_for_turn; }};
constexpr Cond kNotWorking{"no work on screen", [](const Ctx& c) { return c.now().state != ScreenState::working; }};
constexpr Cond kWorking{"work on screen", [](const Ctx& c) { return c.now().state == ScreenState::working; }};
constexpr Cond kLoadingNow{"loading on screen", [](const Ctx& c) { return c.now().state == ScreenState::loading; }};
constexpr Cond kLoadingDue{"its wait for the program passed",
                           [](const Ctx& c) { return c.at() >= c.is<typing::Loading>()->until; }};
constexpr Cond kBlank{"a blank screen", [](const Ctx& c) { return c.t.blank; }};
constexpr Cond kUntilPassed{"its time passed", [](const Ctx& c) {
                              return std::visit(
                                  [&](const auto& p) {
                                    if constexpr (requires { p.until; }) {
                                      return c.at() >= p.until;
                                    } else {
                                      return false;
                                    }
                                  },
                                  c.t.phase);
                            }};
// A look after the keys, or their time passed.
constexpr Cond kKeysShownOrDue{"a look after the keys, or their time passed", [](const Ctx& c) {
                                 return std::visit(
                                     [&](const auto& p) {
                                       if constexpr (requires { p.since; p.until; }) {
                                         return c.look_after(p.since) || c.at() >= p.until;
                                       } else {
                                         return false;
                                       }
                                     },
                                     c.t.phase);
                               }};
constexpr Cond kPasteDue{"the text shown, its moment come",
                         [](const Ctx& c) { return c.at() >= paste_due(*c.is<typing::Pasting>()); }};
constexpr Cond kMenuDue{"the menu settled",
                        [](const Ctx& c) { return !c.look() && c.at() >= menu_due(*c.is<typing::Settling>()); }};
constexpr Cond kLookFromBefore{"a look from before the request", [](const Ctx& c) {
                                 return std::visit(
                                     [&](const auto& p) {
                                       if constexpr (requires { p.msg.at; }) {
                                         return c.at() < p.msg.at;
                                       } else if constexpr (requires { p.req.at; }) {
                                         return c.at() < p.req.at;
                                       } else {
                                         return false;
                                       }
                                     },
                                     c.t.phase);
                               }};
constexpr Cond kLaunchNotBegun{"the launch's turn shows nothing yet", [](const Ctx& c) { return launch_not_begun(c.turn); }};
constexpr Cond kLookAfterPress{"a look after the press",
                               [](const Ctx& c) { return c.look_after(c.is<typing::Pressing>()->since); }};
constexpr Cond kRoundDone{"the round's presses all in", [](const Ctx& c) {
                            const auto* p = c.is<typing::Pressing>();
                            return p->n % p->presses == 0;
                          }};
constexpr Cond kRoundNotDone{"a press of the round still to come", [](const Ctx& c) {
                               const auto* p = c.is<typing::Pressing>();
                               return p->n % p->presses != 0;
                             }};
// The first request waiting, taken out: its fresh look is the one asked
// for now.
template <class R>
R take_waiting(Ctx& c) {
  R request = std::get<R>(std::move(c.t.waiting.front()));
  c.t.waiting.erase(c.t.waiting.begin());
  request.at = c.at();
  return request;
}

// The first request waiting, as `Next` takes it.
template <class R>
constexpr Cond first_waiting(std::string_view name) {
  return {name, [](const Ctx& c) { return !c.t.waiting.empty() && std::holds_alternative<R>(c.t.waiting.front()); }};
}

// clang-format off
const TypingRow kRows[] = {
    // ---- Requests.
    // Nothing is pressed: keys into a program still coming up reach no turn
    // (OpenCode took them for nothing and ran the prompt typed after).
    {"launch held: an interrupt drops it, the session told, nothing pressed", in<typing::LaunchHeld>,
     on(Ev::press), {}, to<typing::Free>,
     [](Ctx& c) {
       reply(c, ev<typing_event::Press>(c).id);
       give_up_launch(c, kStoppedBeforeTyped);
     }},
    // As any message at a dialog: not held behind the launch prompt for as
    // long as the question stands.
    {"launch held: a message while a question stands, refused", in<typing::LaunchHeld>, on(Ev::type),
     {{{"a question stands", [](const Ctx& c) { return c.is<typing::LaunchHeld>()->asking; }}}}, kStays,
     [](Ctx& c) { reply(c, ev<typing_event::Type>(c).id, kAgentAsking); }},
    // An interrupt waits for a turn to show, to stop it: a message now would
    // go in ahead of the stop, and another interrupt is that one.
    {"request: a message while an interrupt waits for a turn to show, refused",
     in<typing::AwaitingTurn, typing::LaunchAwaitingTurn>, on(Ev::type), {}, kStays,
     [](Ctx& c) { reply(c, ev<typing_event::Type>(c).id, kStopPending); }},
    {"request: an interrupt while one waits for a turn to show, answered",
     in<typing::AwaitingTurn, typing::LaunchAwaitingTurn>, on(Ev::press), {}, kStays,
     [](Ctx& c) { reply(c, ev<typing_event::Press>(c).id); }},
    {"request: behind the one in progress, it waits its turn", kBusy, on(Ev::type, Ev::clear, Ev::press), {}, kStays,
     [](Ctx& c) {
       if (const auto* type = std::get_if<typing_event::Type>(&c.event)) {
         c.t.waiting.emplace_back(*type);
       } else if (const auto* clear = std::get_if<typing_event::Clear>(&c.event)) {
         c.t.waiting.emplace_back(*clear);
       } else {
         c.t.waiting.emplace_back(ev<typing_event::Press>(c));
       }
     }},
    // (While a message is being typed, it readies the box itself; while
    // the interrupt presses, an Enter right behind its Esc would read as
    // one key with it.)
    {"keys: the turn's own keys, nothing being typed",
     in<typing::Free, typing::Releasing, typing::ClearLooking, typing::PressLooking, typing::AwaitingTurn,
        typing::StopShowing, typing::LaunchHeld, typing::LaunchAwaitingTurn>,
     on(Ev::keys), {}, kStays, [](Ctx& c) { write(c, ev<typing_event::Keys>(c).keys); }},
    {"keys: the turn's own keys while a message is typed, left to it", kAnyPhase, on(Ev::keys), {}, kStays,
     [](Ctx&) {}},
    // Between two messages, never inside one: a message typed since emptied
    // the box first, and its own text is not this one.
    {"request: text left under a dialog, the box looked at afresh", in<typing::Free>, on(Ev::clear), {},
     to<typing::ClearLooking>,
     [](Ctx& c) {
       c.t.phase = typing::ClearLooking{ev<typing_event::Clear>(c)};
       look_now(c);
     }},
    {"request: the launch prompt, held until the program is up", in<typing::Free>, on(Ev::type),
     {{{"the launch prompt", [](const Ctx& c) { return ev<typing_event::Type>(c).launch.has_value(); }}}},
     to<typing::LaunchHeld>, [](Ctx& c) { c.t.phase = typing::LaunchHeld{ev<typing_event::Type>(c)}; }},
    // The last look may be old: the program may have drawn a dialog since.
    {"request: a message, the screen looked at afresh", in<typing::Free>, on(Ev::type), {}, to<typing::Looking>,
     [](Ctx& c) {
       c.t.phase = typing::Looking{ev<typing_event::Type>(c)};
       look_now(c);
     }},
    {"request: an interrupt, the screen looked at afresh", in<typing::Free>, on(Ev::press), {},
     to<typing::PressLooking>,
     [](Ctx& c) {
       c.t.phase = typing::PressLooking{ev<typing_event::Press>(c)};
       look_now(c);
     }},
    {"refused: the terminal took no keys, the request in progress refused", kBusy, on(Ev::write_refused), {},
     to<typing::Free>,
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
       if (const auto* msg = message_of(c.t.phase); msg && msg->launch) {
         if (e.backlog) {
           give_up_launch(c, kAgentNotReading);
         } else {
           done(c);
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
       done(c);
     }},

    // ---- The next request waiting, once the one before is done: its fresh
    // look is the one asked for now.
    {"next: a message waiting, the screen looked at afresh", in<typing::Free>, on(Ev::next),
     {{first_waiting<typing_event::Type>("a message first"),
       {"no launch prompt",
        [](const Ctx& c) {
          const auto* msg = c.t.waiting.empty() ? nullptr : std::get_if<typing_event::Type>(&c.t.waiting.front());
          return !msg || !msg->launch;
        }}}},
     to<typing::Looking>,
     [](Ctx& c) { look_afresh(c, take_waiting<typing_event::Type>(c)); }},
    {"next: the launch prompt waiting, held until the program is up", in<typing::Free>, on(Ev::next),
     {{first_waiting<typing_event::Type>("a message first")}}, to<typing::LaunchHeld>,
     [](Ctx& c) { c.t.phase = typing::LaunchHeld{take_waiting<typing_event::Type>(c)}; }},
    {"next: text left under a dialog waiting, the box looked at afresh", in<typing::Free>, on(Ev::next),
     {{first_waiting<typing_event::Clear>("text to clear first")}}, to<typing::ClearLooking>,
     [](Ctx& c) {
       c.t.phase = typing::ClearLooking{take_waiting<typing_event::Clear>(c)};
       look_now(c);
     }},
    {"next: an interrupt waiting, the screen looked at afresh", in<typing::Free>, on(Ev::next),
     {{first_waiting<typing_event::Press>("an interrupt first")}}, to<typing::PressLooking>,
     [](Ctx& c) {
       c.t.phase = typing::PressLooking{take_waiting<typing_event::Press>(c)};
       look_now(c);
     }},

    // ---- The launch prompt, held until the program is up.
    // Keys now would answer the question; the user may answer it minutes
    // later.
    {"launch held: a question holds it, and refuses the messages behind it", in<typing::LaunchHeld>, on(Ev::look),
     {{kAsks}}, kStays,
     [](Ctx& c) {
       c.is<typing::LaunchHeld>()->asking = true;
       refuse_waiting(c, kAgentAsking, [](const typing_event::Type&) { return true; });
     }},
    // Answered, the program may start over (Gemini does, once trusted).
    {"launch held: the question answered, its prompt looked for afresh, its load time anew", in<typing::LaunchHeld>,
     on(Ev::look), {{{"a question stood", [](const Ctx& c) { return c.is<typing::LaunchHeld>()->asking; }}}}, kStays,
     [](Ctx& c) {
       auto* held = c.is<typing::LaunchHeld>();
       held->msg.launch->until = c.at() + held->msg.launch->load;
       held->asking = false;
       held->told = false;
     }},
    {"launch held: a message behind it, the program not up within its wait, refused", in<typing::LaunchHeld>,
     on(Ev::tick), {{{"a message waited its time", [](const Ctx& c) { return due(waiting_due(c.t), c.at()); }}}},
     kStays,
     [](Ctx& c) {
       refuse_waiting(c, not_up(c), [&](const typing_event::Type& msg) { return message_overdue(c.at(), msg); });
     }},
    {"launch held: its load time passed while a question stands, logged once", in<typing::LaunchHeld>, on(Ev::tick),
     {{{"a question stands", [](const Ctx& c) { return c.is<typing::LaunchHeld>()->asking; }},
       {"its load time passed, not logged yet",
        [](const Ctx& c) { return due(launch_load_due(*c.is<typing::LaunchHeld>()), c.at()); }}}},
     kStays,
     [](Ctx& c) {
       c.is<typing::LaunchHeld>()->told = true;
       note(c, "the launch prompt's time to load passed while the agent asks; it waits for the answer");
     }},
    {"launch held: the prompt shown and the screen still, it goes in", in<typing::LaunchHeld>, on(Ev::tick),
     {{{"the prompt shown, the screen still",
        [](const Ctx& c) { return due(launch_quiet_due(*c.is<typing::LaunchHeld>(), c.t, c.turn), c.at()); }}}},
     to<typing::Looking>, [](Ctx& c) { look_afresh(c, take_message(c)); }},
    {"launch held: its load time passed, its last try", in<typing::LaunchHeld>, on(Ev::tick),
     {{{"no question stands", [](const Ctx& c) { return !c.is<typing::LaunchHeld>()->asking; }},
       {"its load time passed", [](const Ctx& c) { return due(launch_load_due(*c.is<typing::LaunchHeld>()), c.at()); }}}},
     to<typing::Looking>,
     [](Ctx& c) {
       typing_event::Type msg = take_message(c);
       msg.launch->last_try = true;
       look_afresh(c, std::move(msg));
     }},
    {"launch held: the program gone, dropped without a word", in<typing::LaunchHeld>, on(Ev::ended), {},
     to<typing::Free>, done},

    // ---- A message: the fresh look.
    {"looking: a look from before the request, waited past", in<typing::Looking>, on(Ev::look), {{kLookFromBefore}},
     kStays, [](Ctx&) {}},
    // Any key typed into a dialog answers it: the message waits for the
    // user to answer it in the terminal.
    {"looking: a dialog, the message refused with nothing typed", in<typing::Looking>, on(Ev::look),
     {{kAsks, kNotLaunchPrompt}}, to<typing::Free>, [](Ctx& c) { refuse_message(c, kAgentAsking); }},
    {"looking: a dialog, the launch prompt held again", in<typing::Looking>, on(Ev::look), {{kAsks, kLaunchPrompt}},
     to<typing::LaunchHeld>, [](Ctx& c) { refuse_message(c, kAgentAsking); }},
    // Keys typed into a full-screen program that switched to its own screen
    // and has not drawn there yet are lost (OpenCode can take twenty seconds
    // to, and loses them before it switched too).
    {"looking: loading with nothing drawn on its own screen, the message refused", in<typing::Looking>,
     on(Ev::look),
     {{kLoadingNow, {"nothing drawn on its own screen", [](const Ctx& c) { return !c.t.drawn && c.t.blank && c.t.own_screen; }},
       kNotHeldAgain}},
     to<typing::Free>, [](Ctx& c) { refuse_message(c, kNothingDrawn); }},
    {"looking: loading with nothing drawn on its own screen, the launch prompt held again", in<typing::Looking>,
     on(Ev::look),
     {{kLoadingNow, {"nothing drawn on its own screen", [](const Ctx& c) { return !c.t.drawn && c.t.blank && c.t.own_screen; }},
       kLaunchNotLastTry}},
     to<typing::LaunchHeld>, [](Ctx& c) { refuse_message(c, kNothingDrawn); }},
    // Meanwhile the turn knows a message is on its way: the prompt the
    // program comes to before it is typed is no idle session.
    {"looking: loading, the message waits for the program's first screen", in<typing::Looking>, on(Ev::look),
     {{kLoadingNow}}, to<typing::Loading>,
     [](Ctx& c) {
       c.t.phase = typing::Loading{take_message(c), c.at() + kLoadingWait};
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{true}});
       note(c, "the message waits for the agent to load");
     }},
    // The program took the message before from its box and shows nothing
    // of its turn yet: what is submitted now it drops, box emptied and all,
    // and its turn may take seconds to show. (Also once it drew past a
    // frame read as loading.) The caller hears it at once.
    {"a message: the one before taken, its turn not shown yet, refused", in<typing::Looking, typing::Loading>,
     on(Ev::look),
     {{kWaitsForTurn, kNotWorking, {"the one before taken, its turn not begun", [](const Ctx& c) { return taken_not_begun(c.turn); }},
       kNotLaunchPrompt}},
     to<typing::Free>,
     [](Ctx& c) {
       if (c.is<typing::Loading>()) c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse(c, take_message(c).id, kTurnNotShown);
     }},
    // The same behind the launch's turn: OpenCode 1.18.25, given its prompt
    // on its command line, showed its emptied box, then a blank screen, for
    // seconds before that turn, and a message typed then was answered and
    // never reached the model. (The launch prompt the core types is that
    // turn's own.)
    {"a message: the launch's turn not shown yet, refused", in<typing::Looking, typing::Loading>, on(Ev::look),
     {{kWaitsForTurn, {"the prompt on screen", [](const Ctx& c) { return c.now().state == ScreenState::prompt; }},
       kLaunchNotBegun, kNotLaunchPrompt}},
     to<typing::Free>,
     [](Ctx& c) {
       if (c.is<typing::Loading>()) c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse(c, take_message(c).id, kLaunchTurnNotShown);
     }},
    {"looking: the box readied for the message", in<typing::Looking>, on(Ev::look), {}, to<typing::Readying>,
     [](Ctx& c) { ready(c, take_message(c)); }},

    // ---- A message waiting for the program to load.
    {"loading: a dialog came up, the message refused", in<typing::Loading>, on(Ev::look), {{kAsks, kNotLaunchPrompt}},
     to<typing::Free>,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, kAgentAsking);
     }},
    {"loading: a dialog came up, the launch prompt held again", in<typing::Loading>, on(Ev::look),
     {{kAsks, kLaunchPrompt}}, to<typing::LaunchHeld>,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, kAgentAsking);
     }},
    {"loading: the program drew past its start, the box readied for the message", in<typing::Loading>,
     on(Ev::look), {{{"past loading", [](const Ctx& c) { return c.now().state != ScreenState::loading; }}}},
     to<typing::Readying>, [](Ctx& c) { ready(c, take_message(c)); }},
    {"loading: its own screen still blank after its wait, never drawn, the message refused", in<typing::Loading>,
     on(Ev::tick),
     {{kLoadingDue, kBlank, {"on its own screen, never drawn", [](const Ctx& c) { return c.t.own_screen && !c.t.drawn; }},
       kNotHeldAgain}},
     to<typing::Free>,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, kNothingDrawn);
     }},
    // Gemini clears its screen to draw a resumed conversation again, and
    // loses what is typed until it has.
    {"loading: its screen cleared after it drew, blank after the wait, the message refused", in<typing::Loading>,
     on(Ev::tick), {{kLoadingDue, kBlank, {"drawn before", [](const Ctx& c) { return c.t.shown; }}, kNotHeldAgain}},
     to<typing::Free>,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, kStillLoading);
     }},
    // The launch prompt, not at its last try, is held again by either.
    {"loading: its own screen blank after its wait, the launch prompt held again", in<typing::Loading>,
     on(Ev::tick),
     {{kLoadingDue, kBlank,
       {"never drawn on its own screen, or drawn before",
        [](const Ctx& c) { return (c.t.own_screen && !c.t.drawn) || c.t.shown; }},
       kLaunchNotLastTry}},
     to<typing::LaunchHeld>,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, c.t.own_screen && !c.t.drawn ? kNothingDrawn : kStillLoading);
     }},
    // A line-based program may draw nothing before it reads its input.
    {"loading: a blank screen after its wait, the message goes in", in<typing::Loading>, on(Ev::tick),
     {{kLoadingDue, kBlank}}, to<typing::Readying>, [](Ctx& c) { ready(c, take_message(c)); }},
    // Codex holds what is typed over its start screen and shows it in its
    // box once it is up.
    {"loading: a program that keeps what is typed while it loads, after its wait, the message goes in",
     in<typing::Loading>, on(Ev::tick),
     {{kLoadingDue, {"the program keeps keys while it loads", [](const Ctx& c) { return c.keys.keeps_keys_while_loading; }}}},
     to<typing::Readying>, [](Ctx& c) { ready(c, take_message(c)); }},
    // Nothing is typed into a screen that drops keys (Gemini resuming a
    // long conversation): the caller hears why at once.
    {"loading: the program's start screen still drawn after its wait, the message refused", in<typing::Loading>,
     on(Ev::tick), {{kLoadingDue, kNotHeldAgain}}, to<typing::Free>,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, kStillLoading);
     }},
    {"loading: the program's start screen still drawn after its wait, the launch prompt held again",
     in<typing::Loading>, on(Ev::tick), {{kLoadingDue}}, to<typing::LaunchHeld>,
     [](Ctx& c) {
       c.out.turn.emplace_back(TurnEvent{turn_event::MessageHeld{false}});
       refuse_message(c, kStillLoading);
     }},

    // ---- The message's box readied, as the screen shows it.
    // The message the turn awaits still stands in the box (its Enter taken
    // as a new line, or lost): it goes first, as the user sent it, rather
    // than being cleared for this one.
    {"readying: the awaited message in the box, its submit keys first", in<typing::Readying>, on(Ev::ready),
     {{{"the box holds the awaited message", [](const Ctx& c) { return box_needs(c) == BoxFirst::submit_awaited; }}}},
     to<typing::Resubmitting>,
     [](Ctx& c) {
       write(c, submit_standing(c.now().box_text, c.keys.submit));
       c.t.phase = typing::Resubmitting{take_message(c), c.at(), c.at() + kTextShown};
     }},
    // What the program put back in its box (a stopped turn's message), or
    // left there unsent, would go out glued to this message.
    {"readying: other text in the box, emptied first", in<typing::Readying>, on(Ev::ready),
     {{{"the box holds other text it has keys for", [](const Ctx& c) { return box_needs(c) == BoxFirst::clear; }}}},
     to<typing::Clearing>,
     [](Ctx& c) {
       write(c, *c.keys.clear_box);
       c.t.phase = typing::Clearing{take_message(c), {}, c.now().box_text, c.at(), c.at() + kTextShown};
     }},
    {"readying: the text goes in", in<typing::Readying>, on(Ev::ready), {}, to<typing::Pasting>,
     [](Ctx& c) { paste(c, take_message(c), {}, c.now().state == ScreenState::working); }},

    // ---- The awaited message's submit keys went in again.
    {"resubmitting: a dialog came up, the message refused", in<typing::Resubmitting>, on(Ev::look, Ev::tick),
     {{kKeysShownOrDue, kAsks, kNotLaunchPrompt}}, to<typing::Free>, [](Ctx& c) { refuse_message(c, kAgentAsking); }},
    {"resubmitting: a dialog came up, the launch prompt held again", in<typing::Resubmitting>,
     on(Ev::look, Ev::tick), {{kKeysShownOrDue, kAsks, kLaunchPrompt}}, to<typing::LaunchHeld>,
     [](Ctx& c) { refuse_message(c, kAgentAsking); }},
    // Its keys read late: the two go out as one, and the turn awaits them so.
    {"resubmitting: the awaited message still in the box goes out with this one", in<typing::Resubmitting>,
     on(Ev::look, Ev::tick),
     {{kKeysShownOrDue,
       {"the box still holds the awaited message", [](const Ctx& c) { return box_needs(c) == BoxFirst::submit_awaited; }}}},
     to<typing::Pasting>,
     [](Ctx& c) {
       std::string ahead = *awaited_message(c.turn) + "\n";
       paste(c, take_message(c), std::move(ahead), c.now().state == ScreenState::working);
     }},
    {"resubmitting: the awaited message taken, the box readied for this one", in<typing::Resubmitting>,
     on(Ev::look, Ev::tick), {{kKeysShownOrDue}}, to<typing::Readying>, [](Ctx& c) { ready(c, take_message(c)); }},

    // ---- The box's keys went in to empty it.
    // What it held stays under the dialog, and is cleared once the dialog
    // is answered.
    {"clearing: a dialog came up as the box emptied, the message refused", in<typing::Clearing>,
     on(Ev::look, Ev::tick), {{kKeysShownOrDue, kAsks, kNotLaunchPrompt}}, to<typing::Free>,
     [](Ctx& c) { refuse_message(c, kAgentAsking, std::move(c.is<typing::Clearing>()->found)); }},
    {"clearing: a dialog came up as the box emptied, the launch prompt held again", in<typing::Clearing>,
     on(Ev::look, Ev::tick), {{kKeysShownOrDue, kAsks, kLaunchPrompt}}, to<typing::LaunchHeld>,
     [](Ctx& c) { refuse_message(c, kAgentAsking, std::move(c.is<typing::Clearing>()->found)); }},
    {"clearing: the box emptied, the text goes in", in<typing::Clearing>, on(Ev::look, Ev::tick),
     {{kKeysShownOrDue}}, to<typing::Pasting>,
     [](Ctx& c) {
       std::string ahead = std::move(c.is<typing::Clearing>()->ahead);
       paste(c, take_message(c), std::move(ahead), c.now().state == ScreenState::working);
     }},

    // ---- The text went in.
    // The text typed stays in the box under the dialog, where no key
    // reaches it (keys now would go to the dialog): the turn takes it back
    // out once the dialog is gone.
    {"pasting: a dialog came up as the text went in, the message refused", in<typing::Pasting>,
     on(Ev::look, Ev::tick), {{kPasteDue, kAsks, kNotLaunchPrompt}}, to<typing::Free>,
     [](Ctx& c) { refuse_typed(c, kAgentAsking); }},
    {"pasting: a dialog came up as the text went in, the launch prompt held again", in<typing::Pasting>,
     on(Ev::look, Ev::tick), {{kPasteDue, kAsks, kLaunchPrompt}}, to<typing::LaunchHeld>,
     [](Ctx& c) { refuse_typed(c, kAgentAsking); }},
    // The menu the text opened would take the submit keys as a choice of
    // its own. (Only at the prompt: the key would stop a turn at work, or
    // answer a dialog.)
    {"pasting: a text that opens the program's menu waits for it to settle", in<typing::Pasting>,
     on(Ev::look, Ev::tick),
     {{kPasteDue, {"a text that opens the menu", [](const Ctx& c) { return c.is<typing::Pasting>()->msg.menu_close.has_value(); }},
       {"not queued behind work", [](const Ctx& c) { return !c.is<typing::Pasting>()->queued; }}}},
     to<typing::Settling>,
     [](Ctx& c) {
       auto* p = c.is<typing::Pasting>();
       std::string ahead = message_ahead(c.now(), p->awaited, p->msg.text, std::move(p->ahead));
       const Time since = p->since;
       c.t.phase = typing::Settling{take_message(c), std::move(ahead), c.at(), since + kTextShown};
     }},
    // The box as it goes out: the awaited message still ahead of the text
    // (its keys not read yet), or taken meanwhile; as the box shows it.
    // Work drawn since the text went in (the turn of the message before,
    // shown late) takes the submit keys into the program's queue.
    {"pasting: the text shown, the submit keys", in<typing::Pasting>, on(Ev::look, Ev::tick), {{kPasteDue}},
     to<typing::Releasing>,
     [](Ctx& c) {
       auto* p = c.is<typing::Pasting>();
       std::string ahead = message_ahead(c.now(), p->awaited, p->msg.text, std::move(p->ahead));
       const bool queued = p->queued || c.now().state == ScreenState::working;
       const typing_event::Type msg = take_message(c);
       submit(c, msg, std::move(ahead), queued);
     }},

    // ---- A menu the text opened.
    {"settling: the menu still changes", in<typing::Settling>, on(Ev::look), {}, kStays,
     [](Ctx& c) { c.is<typing::Settling>()->changed = c.at(); }},
    {"settling: a dialog came up, the message refused", in<typing::Settling>, on(Ev::tick),
     {{kMenuDue, kAsks, kNotLaunchPrompt}}, to<typing::Free>, [](Ctx& c) { refuse_typed(c, kAgentAsking); }},
    {"settling: a dialog came up, the launch prompt held again", in<typing::Settling>, on(Ev::tick),
     {{kMenuDue, kAsks, kLaunchPrompt}}, to<typing::LaunchHeld>, [](Ctx& c) { refuse_typed(c, kAgentAsking); }},
    {"settling: work drawn meanwhile, the submit keys without closing", in<typing::Settling>, on(Ev::tick),
     {{kMenuDue, kWorking}}, to<typing::Releasing>,
     [](Ctx& c) {
       std::string ahead = std::move(c.is<typing::Settling>()->ahead);
       const typing_event::Type msg = take_message(c);
       submit(c, msg, std::move(ahead), true);
     }},
    // Apart from the submit keys: Esc read together with Enter is one key
    // (Alt+Enter).
    {"settling: the menu settled, closed", in<typing::Settling>, on(Ev::tick), {{kMenuDue}}, to<typing::Closing>,
     [](Ctx& c) {
       auto* s = c.is<typing::Settling>();
       write(c, *s->msg.menu_close);
       std::string ahead = std::move(s->ahead);
       c.t.phase = typing::Closing{take_message(c), std::move(ahead), c.at(), c.at() + kMenuClosed};
     }},
    {"closing: the menu closed, a moment apart, the submit keys", in<typing::Closing>, on(Ev::look, Ev::tick),
     {{{"its moment came", [](const Ctx& c) { return c.at() >= closing_due(*c.is<typing::Closing>()); }}}},
     to<typing::Releasing>,
     [](Ctx& c) {
       std::string ahead = std::move(c.is<typing::Closing>()->ahead);
       const typing_event::Type msg = take_message(c);
       submit(c, msg, std::move(ahead), false);
     }},

    // ---- The submit keys went in.
    {"releasing: the program showed it took the keys, the next request", in<typing::Releasing>,
     on(Ev::look, Ev::tick), {{kKeysShownOrDue}}, to<typing::Free>, done},

    // ---- Text left under a dialog.
    {"clear looking: a look from before the request, waited past", in<typing::ClearLooking>, on(Ev::look),
     {{kLookFromBefore}}, kStays, [](Ctx&) {}},
    // The next message waits until the program drew its box emptied.
    {"clear looking: the box still holds the text, emptied", in<typing::ClearLooking>, on(Ev::look),
     {{{"the program has keys to empty its box", [](const Ctx& c) { return c.keys.clear_box.has_value(); }},
       {"the prompt or work on screen",
        [](const Ctx& c) { return c.now().state == ScreenState::prompt || c.now().state == ScreenState::working; }},
       {"the box holds the text",
        [](const Ctx& c) {
          return c.now().box == BoxState::holds && same_box_text(c.now().box_text, c.is<typing::ClearLooking>()->req.text);
        }}}},
     to<typing::Releasing>,
     [](Ctx& c) {
       write(c, *c.keys.clear_box);
       c.t.phase = typing::Releasing{c.at(), c.at() + kTextShown};
     }},
    {"clear looking: the box holds something else, left alone", in<typing::ClearLooking>, on(Ev::look), {},
     to<typing::Free>, done},

    // ---- An interrupt while the launch's turn shows nothing yet.
    {"launch awaiting turn: the turn shows, the interrupt goes on as one made now", in<typing::LaunchAwaitingTurn>,
     on(Ev::look),
     {{{"the launch's turn shows",
        [](const Ctx& c) { return c.now().state == ScreenState::working || !launch_not_begun(c.turn); }}}},
     to<typing::PressLooking>, interrupt_afresh},
    // Over before any look saw its work, or the program gone: whatever the
    // screen shows now is the interrupt's.
    {"launch awaiting turn: the turn over or the program gone, the screen looked at afresh",
     in<typing::LaunchAwaitingTurn>, on(Ev::tick, Ev::ended),
     {{{"the launch's turn no longer awaited", [](const Ctx& c) { return !launch_not_begun(c.turn); }}}},
     to<typing::PressLooking>, interrupt_afresh},
    {"launch awaiting turn: no turn shown in its time, the interrupt keys anyway", in<typing::LaunchAwaitingTurn>,
     on(Ev::tick), {{kUntilPassed}}, to<typing::Pressing>, [](Ctx& c) { first_press(c, std::nullopt); }},

    // ---- An interrupt: the fresh look.
    {"press looking: a look from before the request, waited past", in<typing::PressLooking>, on(Ev::look),
     {{kLookFromBefore}}, kStays, [](Ctx&) {}},
    // The trust and sign-in questions are the program's way in: the key
    // that cancels them quits it. A dialog's own cancel leaves it running,
    // and ends the turn that asked as stopped.
    {"press looking: a dialog the program can cancel, its cancel key", in<typing::PressLooking>, on(Ev::look),
     {{kAsks, {"a dialog of the turn's", [](const Ctx& c) { return c.now().question == QuestionKind::other; }},
       {"the program has a key that cancels it", [](const Ctx& c) { return c.keys.cancel_question.has_value(); }}}},
     to<typing::Free>,
     [](Ctx& c) {
       write(c, *c.keys.cancel_question);
       c.out.turn.emplace_back(program_input::Press{c.now(), c.at()});
       reply(c, c.is<typing::PressLooking>()->req.id);
       done(c);
     }},
    {"press looking: a dialog the program cannot cancel, the interrupt refused", in<typing::PressLooking>,
     on(Ev::look), {{kAsks}}, to<typing::Free>,
     [](Ctx& c) { refuse(c, c.is<typing::PressLooking>()->req.id, kAgentAsking); }},
    // A press now reaches a program with no turn to stop (OpenCode took the
    // Esc for nothing, or late as the first of its two, and worked on). For
    // a message the program took, whatever the program; for one still in
    // its box, only for a program that takes it from there a moment later:
    // another may never take it, and the stop would wait for nothing.
    {"press looking: the message sent shows no turn yet, the presses wait for it", in<typing::PressLooking>,
     on(Ev::look),
     {{kNotWorking,
       {"the message sent shows no turn yet",
        [](const Ctx& c) { return taken_not_begun(c.turn) || (c.keys.waits_for_turn && sent_not_begun(c.turn)); }}}},
     to<typing::AwaitingTurn>,
     [](Ctx& c) {
       const std::string turn_at_send = *std::get<phase::Sent>(c.turn.phase).turn_at_send;
       reply(c, c.is<typing::PressLooking>()->req.id);
       c.t.phase = typing::AwaitingTurn{turn_at_send, c.at() + kTurnShownForStop};
       note(c, "the interrupt waits for the turn of the message sent to show");
     }},
    // Keys now reach no turn: OpenCode, given its prompt on its command
    // line, dropped the Esc pressed while it loaded, and at the prompt it
    // showed before sending that prompt, and ran the turn to its end. The
    // interrupt is answered at once, as for a message's turn not shown yet:
    // the program may take many seconds to load.
    {"press looking: the launch's turn shows nothing yet, the interrupt waits for it", in<typing::PressLooking>,
     on(Ev::look), {{kNotWorking, kLaunchNotBegun}}, to<typing::LaunchAwaitingTurn>,
     [](Ctx& c) {
       reply(c, c.is<typing::PressLooking>()->req.id);
       c.t.phase = typing::LaunchAwaitingTurn{c.at() + kLaunchShownForStop};
       note(c, "the interrupt waits for the launch's turn to show");
     }},
    {"press looking: the interrupt keys", in<typing::PressLooking>, on(Ev::look), {}, to<typing::Pressing>,
     [](Ctx& c) { first_press(c, c.is<typing::PressLooking>()->req.id); }},
    {"awaiting turn: the turn shows, the interrupt keys", in<typing::AwaitingTurn>, on(Ev::look),
     {{{"the turn shows", [](const Ctx& c) { return turn_shown(c.now(), c.is<typing::AwaitingTurn>()->turn_at_send); }}}},
     to<typing::Pressing>, [](Ctx& c) { first_press(c, std::nullopt); }},
    {"awaiting turn: no turn shown in its time, the interrupt keys anyway", in<typing::AwaitingTurn>, on(Ev::tick),
     {{kUntilPassed}}, to<typing::Pressing>, [](Ctx& c) { first_press(c, std::nullopt); }},

    // ---- The presses.
    {"pressing: the turn stopped", in<typing::Pressing>, on(Ev::look),
     {{kLookAfterPress,
       {"neither work nor loading on screen",
        [](const Ctx& c) { return c.now().state != ScreenState::working && c.now().state != ScreenState::loading; }}}},
     to<typing::StopShowing>, [](Ctx& c) { stop_showing(c, c.is<typing::Pressing>()->reply); }},
    // OpenCode asks for the second: its reading changes. A redraw that shows
    // nothing of it is no sign: two presses that reach a busy program in one
    // read count as one.
    {"pressing: the program showed it took the press, the round's next", in<typing::Pressing>, on(Ev::look),
     {{kLookAfterPress, kRoundNotDone, kWorking,
       {"its reading changed", [](const Ctx& c) { return c.now().what != c.is<typing::Pressing>()->before.what; }}}},
     kStays, press_again},
    // OpenCode at the start of a session's first turn was seen to take the
    // second press for nothing (its ask went away, the turn went on). A
    // message sent meanwhile goes in instead: the program queues it, and a
    // press now would stop its turn.
    {"pressing: still at work after the press's time, pressed again, a few rounds at most", in<typing::Pressing>,
     on(Ev::tick),
     {{kUntilPassed, kWorking,
       {"rounds left", [](const Ctx& c) {
          const auto* p = c.is<typing::Pressing>();
          return p->n < p->presses * kPressRounds;
        }},
       {"within a round, or no request waiting", [](const Ctx& c) {
          const auto* p = c.is<typing::Pressing>();
          return p->n % p->presses != 0 || c.t.waiting.empty();
        }}}},
     kStays, press_again},
    // Claude, stopped with prompts queued, runs them at once: its work
    // never leaves the screen, and a message held for the stop to show
    // would wait out both deadlines, the queued turn perhaps over and told
    // by then, and go in after it as a turn of its own. It goes in now,
    // queued behind that turn as the program queues one sent while a turn
    // works (and owing that turn's end, as no stop is pending); a moment
    // after a look, so the interrupt key is read apart from its text.
    {"pressing: the stop ran the program's queue, its turn at work, the next request a moment apart",
     in<typing::Pressing>, on(Ev::look),
     {{kLookAfterPress, kRoundDone, kWorking,
       {"the turn works on, no stop pending", [](const Ctx& c) { return works_on_unstopped(c.turn); }}}},
     to<typing::StopShowing>,
     [](Ctx& c) {
       auto* p = c.is<typing::Pressing>();
       if (p->reply) reply(c, *p->reply);
       c.t.pressed_since_sent = false;
       c.t.phase = typing::StopShowing{c.at(), c.at() + kKeysAfterText, true};
     }},
    {"pressing: pressed enough, the stop left to show", in<typing::Pressing>, on(Ev::tick), {{kUntilPassed}},
     to<typing::StopShowing>, [](Ctx& c) { stop_showing(c, c.is<typing::Pressing>()->reply); }},

    // ---- The stop: a message after an interrupt waits for it to show. A
    // message typed right after a press can reach the program in the same
    // read as the key (Esc and text read as one Alt key), or before the
    // program put the stopped message back in its box (the two would go
    // out glued).
    {"stop showing: the stopped message back in the box, the next request", in<typing::StopShowing>, on(Ev::look),
     {{{"the stop shown", [](const Ctx& c) { return c.is<typing::StopShowing>()->stopped; }},
       {"the box holds a message", [](const Ctx& c) { return c.now().box == BoxState::holds; }}}},
     to<typing::Free>, done},
    {"stop showing: its time passed, the next request", in<typing::StopShowing>, on(Ev::tick), {{kUntilPassed}},
     to<typing::Free>, done},
};
// clang-format on

std::size_t phase_index(const Ctx& c) { return c.t.phase.index(); }

// One event through `see` and the table; gives the row it fired.
const TypingRow* fire(Ctx& c, std::size_t kind) {
  see(c);
  return table::step(std::span<const TypingRow>(kRows), c, kind, phase_index);
}

}  // namespace

TypingResult step_typing(TypingState& state, const TurnState& turn, const TypingKeys& keys, const TypingEvent& event) {
  TypingResult result;
  // The screen the event's step read, for a box readied after it.
  ScreenReading read = turn.seen.last;
  const auto apply = [&](const TypingEvent& e) {
    Ctx c{state, turn, keys, e, result};
    if (const TypingRow* row = fire(c, e.index())) result.rows.push_back(row->name);
    read = c.now();
  };
  apply(event);
  // The typing's own steps, as long as the last one leaves it to take one.
  const Time at = std::visit([](const auto& e) { return e.at; }, event);
  for (;;) {
    if (std::holds_alternative<typing::Readying>(state.phase)) {
      apply(typing_event::Ready{at, read});
    } else if (std::holds_alternative<typing::Free>(state.phase) && !state.waiting.empty()) {
      apply(typing_event::Next{at});
    } else {
      break;
    }
  }
  assert(!broken_typing_invariant(state));
  return result;
}

TypingResult typing_fire_once(TypingState& state, const TurnState& turn, const TypingKeys& keys,
                              const TypingEvent& event) {
  TypingResult result;
  Ctx c{state, turn, keys, event, result};
  if (const TypingRow* row = fire(c, event.index())) result.rows.push_back(row->name);
  return result;
}

std::optional<std::string_view> broken_typing_invariant(const TypingState& t) {
  if (std::holds_alternative<typing::Free>(t.phase) && !t.waiting.empty()) return "a request waits behind none";
  if (std::holds_alternative<typing::Readying>(t.phase)) return "a box left to ready";
  if (t.drawn && !t.shown) return "drawn past its start, yet nothing shown";
  if (const auto* held = std::get_if<typing::LaunchHeld>(&t.phase); held && !held->msg.launch) {
    return "a message held as the launch prompt";
  }
  if (const auto* p = std::get_if<typing::Pressing>(&t.phase);
      p && (p->presses < 1 || p->n < 1 || p->n > p->presses * kPressRounds)) {
    return "presses out of their rounds";
  }
  return std::nullopt;
}

bool message_going_in(const TypingState& state) {
  constexpr table::Set going_in = in<typing::Looking, typing::Resubmitting, typing::Clearing, typing::Pasting,
                                     typing::Settling, typing::Closing, typing::Readying>;
  if (table::has(going_in, state.phase.index())) return true;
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
          return paste_due(p);
        } else if constexpr (std::is_same_v<P, typing::Settling>) {
          return menu_due(p);
        } else if constexpr (std::is_same_v<P, typing::Closing>) {
          return closing_due(p);
        } else if constexpr (std::is_same_v<P, typing::LaunchHeld>) {
          std::optional<Time> at;
          for (const std::optional<Time> when : {launch_load_due(p), launch_quiet_due(p, state, turn), waiting_due(state)}) {
            if (when && (!at || *when < *at)) at = when;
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
      "launch held", "launch awaiting turn", "readying"};
  static_assert(std::size(kNames) == std::variant_size_v<TypingPhase>);
  return kNames[phase.index()];
}

std::string launch_prompt_not_typed(std::string_view why) {
  return "The prompt could not be typed (" + std::string(why.substr(0, why.find("; "))) +
         "); send it again as a message.";
}

std::vector<std::string_view> typing_row_names() {
  std::vector<std::string_view> names;
  for (const TypingRow& row : kRows) names.push_back(row.name);
  return names;
}

std::vector<RowFit> typing_row_fits(TypingState state, const TurnState& turn, const TypingKeys& keys,
                                    const TypingEvent& event) {
  TypingResult ignored;
  Ctx c{state, turn, keys, event, ignored};
  see(c);
  return table::fits(std::span<const TypingRow>(kRows), state.phase.index(), event.index(), c);
}

}  // namespace kelvo::agent
