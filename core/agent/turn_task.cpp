/*
 * Runs a session's turn and its typing as two state machines stepped by one coroutine, fed from a
 * mailbox that other threads fill under a mutex. Callers queue a message and, where they need an
 * outcome, wait on a notification or on a reply kept by id. The coroutine takes messages in
 * batches, steps the machines outside the lock, carries out their actions and then sleeps until
 * the earliest deadline or new mail. The machines feed each other directly: turn actions can
 * become typing events, and typing results go back in as turn input. With no mail and no deadline
 * the coroutine ends, and the next message spawns it again.
 */
#include "core/agent/turn_task.h"

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/sessions/errors.h"

namespace kelvo::agent {
namespace {
constexpr std::string_view kTarget = "kelvo_core::agent::turn";

// Which rows an event fired, for reading a turn back from the debug log.
void log_rows(std::string_view machine, std::string_view phase, const std::vector<std::string_view>& rows) {
  if (rows.empty() || !log::enabled(log::Level::debug, kTarget)) return;
  for (std::string_view row : rows) log::debug(kTarget, "row", {{"machine", machine}, {"phase", phase}, {"row", row}});
}
}  // namespace

std::shared_ptr<Turn> Turn::start(runtime::TaskGroup& tasks, TurnTraits traits, ProgramQuirks quirks, TypingKeys keys,
                                  Io io) {
  // The object must belong to a shared_ptr before `resume` runs, since that calls
  // shared_from_this.
  std::shared_ptr<Turn> turn(new Turn(tasks, std::move(traits), quirks, std::move(keys), std::move(io)));
  turn->resume();
  return turn;
}

void Turn::resume() {
  // A refused coroutine never enters its body, so the `Finish` guard inside `run` does not exist
  // yet and the turn has to be closed here.
  if (!tasks_.spawn(run(shared_from_this()), "agent turn")) finish();
}

bool Turn::enqueue(Message message) {
  mailbox_.push_back(std::move(message));
  // Gives true only for the message that finds the turn at rest. Of two messages posted to a
  // resting turn, the first flips `running_` and gets true, the second gets false, so one task is
  // spawned and not two.
  return !std::exchange(running_, true);
}

void Turn::wake(bool start) {
  if (start) {
    resume();
  } else {
    news_.notify_one();
  }
}

void Turn::push(Message message) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // This fires before `handled` starts to wait, so it counts on the notification being kept
      // until then.
      if (message.done) message.done->notify_one();
      return;
    }
    start = enqueue(std::move(message));
  }
  // Called with `mu_` released: a refused spawn leads to `finish`, which locks `mu_` itself and
  // would deadlock.
  wake(start);
}

void Turn::post(TurnInput input) { push(Message{Input(std::move(input)), nullptr}); }

void Turn::looked(program_input::Look look, bool blank, bool own_screen, bool prompt_shown) {
  push(Message{Input(Looked{std::move(look), blank, own_screen, prompt_shown}), nullptr});
}

boost::asio::awaitable<void> Turn::handled(TurnInput input) {
  auto done = std::make_shared<runtime::Notify>();
  push(Message{Input(std::move(input)), done});
  co_await done->notified();
}

boost::asio::awaitable<Result<void>> Turn::request(TypingEvent event, std::uint64_t id) {
  auto reply = std::make_shared<Reply>();
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return sessions::conflict("the agent is not running; resume it first");
    // Registered under the same lock that checks `closed_` and queues the event. The task can
    // therefore not answer before the entry exists, and a `finish` that comes later finds it and
    // refuses it.
    replies_[id] = reply;
    start = enqueue(Message{Input(std::move(event)), nullptr});
  }
  wake(start);
  co_await reply->done.notified();
  co_return std::move(reply->result);
}

boost::asio::awaitable<Result<void>> Turn::type(std::string text, std::optional<std::string> menu_close) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  TypingEvent event = typing_event::Type{id, std::move(text), std::move(menu_close), TurnClock::now()};
  co_return co_await request(std::move(event), id);
}

void Turn::type_at_launch(std::string text, std::optional<std::string> menu_close, TurnClock::duration load) {
  const auto now = TurnClock::now();
  // Id 0 is no request's: its answer reaches nobody.
  TypingEvent event =
      typing_event::Type{0, std::move(text), std::move(menu_close), now, typing_event::Launch{load, now + load}};
  // Goes through `push` rather than `request`, so no entry is made in `replies_` and `answer`
  // returns early for it.
  push(Message{Input(std::move(event)), nullptr});
}

boost::asio::awaitable<Result<void>> Turn::press() {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  TypingEvent event = typing_event::Press{id, TurnClock::now()};
  co_return co_await request(std::move(event), id);
}

boost::asio::awaitable<TurnState> Turn::state() {
  auto done = std::make_shared<runtime::Notify>();
  auto copy = std::make_shared<TurnState>();
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return TurnState{};
    // The copy is taken when the task reaches this message, after those queued ahead of it. If
    // `finish` drops the message instead, `copy` keeps its default value and the caller gets that.
    start = enqueue(Message{std::nullopt, done, copy});
  }
  wake(start);
  co_await done->notified();
  co_return *copy;
}

void Turn::close() {
  // `closed_` is set before the wake-up, so a sleeping task finds it set and returns. A batch the
  // task already took is still handled to its end.
  finish();
  news_.notify_one();
}

std::vector<Turn::Message> Turn::take() {
  std::lock_guard lock(mu_);
  // Empties the mailbox in one step, so the batch is handled without the lock and whatever is
  // posted meanwhile waits for the next round.
  return std::exchange(mailbox_, {});
}

void Turn::finish() {
  std::vector<Message> left;
  std::map<std::uint64_t, std::shared_ptr<Reply>> unanswered;
  {
    // Both containers are emptied under the lock and their waiters woken outside it. A second call
    // finds them empty, so `close` followed by the guard in `run` does no harm.
    std::lock_guard lock(mu_);
    closed_ = true;
    left = std::exchange(mailbox_, {});
    unanswered = std::exchange(replies_, {});
  }
  // Whoever waits for a message the task will not handle goes on.
  for (Message& m : left) {
    if (m.done) m.done->notify_one();
  }
  // A message or an interrupt the program went before: nothing reaches it.
  for (auto& [id, reply] : unanswered) {
    reply->result = sessions::conflict("the agent is not running; resume it first");
    reply->done.notify_one();
  }
}

void Turn::answer(std::uint64_t id, Result<void> result) {
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find(id);
    // An id that was answered before, or refused by `finish`, is no longer here, so a request gets
    // one result at most.
    if (it == replies_.end()) return;
    reply = std::move(it->second);
    replies_.erase(it);
  }
  reply->result = std::move(result);
  reply->done.notify_one();
}

std::optional<TurnClock::time_point> Turn::next_deadline() const {
  auto at = deadline(state_, traits_);
  if (auto typing = typing_deadline(typing_, state_); typing && (!at || *typing < *at)) at = typing;
  // The earliest of the three times wins: with the turn at 5 s, typing at 2 s and the look at 3 s,
  // the result is 2 s. A look already asked for is left out, or its past time would wake the loop
  // again and again.
  if (auto again = program_.look_again(); again && again != looked_again_ && (!at || *again < *at)) at = again;
  return at;
}

boost::asio::awaitable<void> Turn::run(std::shared_ptr<Turn> self) {
  // Closes the turn however the task ends (the runtime may drop it
  // unfinished), unless it only came to rest.
  struct Finish {
    Turn* turn;
    bool at_rest = false;
    ~Finish() {
      if (!at_rest) turn->finish();
    }
  } finish{self.get()};
  for (;;) {
    for (Message& m : self->take()) {
      if (m.input) self->handle(*m.input);
      // Filled before `done` is notified, as the waiter reads it right after waking.
      if (m.copy) *m.copy = self->state_;
      if (m.done) m.done->notify_one();
    }
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      // Mail that came during the batch is handled before any deadline is considered.
      if (!self->mailbox_.empty()) continue;
    }
    // Leaves `at_rest` false, so the guard closes the turn for good.
    if (const auto* ended = std::get_if<phase::Ended>(&self->state_.phase); ended && ended->exited) co_return;
    const auto at = self->next_deadline();
    if (!at) {
      // Nothing to wait for but the next message: the task ends, and that
      // message starts another. Decided under the lock a message is queued
      // under, so that none falls between.
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      // Checked again because the lock was free while the deadline was worked out. `running_` was
      // still true then, so a sender in that gap only notified and did not spawn a task.
      if (!self->mailbox_.empty()) continue;
      self->running_ = false;
      finish.at_rest = true;
      co_return;
    }
    using namespace runtime::operators;
    const auto woke = co_await (self->news_.notified() || runtime::sleep_for(*at - TurnClock::now()));
    // News came first: the messages are handled before any tick, and the deadline is worked out
    // anew from the state they leave.
    if (woke.index() == 0) continue;
    bool prompt = false;
    if (self->io_.prompt_shown) prompt = co_await self->io_.prompt_shown();
    // Read after the prompt check, which may suspend, so the ticks carry the time at which they
    // are applied.
    const auto now = TurnClock::now();
    // A prompt held as still loading that stood its time: a look reads it
    // again, once.
    if (auto again = self->program_.look_again(); again && *again <= now && again != self->looked_again_) {
      self->looked_again_ = again;
      if (self->io_.look_now) self->io_.look_now();
    }
    // The turn steps first because the typing's step reads `state_`.
    self->apply(turn_event::Tick{now, prompt});
    self->apply_typing(typing_event::Tick{now});
  }
}

void Turn::apply(const TurnEvent& event) {
  const StepResult result = step(state_, traits_, event);
  log_rows("turn", phase_name(state_.phase), result.rows);
  if (!result.actions.empty() && io_.apply) io_.apply(result.actions);
  // Keys the turn types, and text it empties the box of, are the typing's
  // steps: never in the middle of a message being typed.
  for (const TurnAction& a : result.actions) {
    if (a.kind == TurnAction::Kind::submit_again && a.text) {
      // May reach the typing in the middle of a message. Its table then drops these keys, while a
      // `Clear` waits behind the request in progress.
      apply_typing(typing_event::Keys{submit_standing(*a.text, keys_.submit), TurnClock::now()});
    } else if (a.kind == TurnAction::Kind::clear_box && a.text) {
      apply_typing(typing_event::Clear{*a.text, TurnClock::now()});
    }
  }
}

void Turn::handle_turn(const TurnInput& input) {
  std::visit(
      [this](const auto& in) {
        using In = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<In, TurnEvent>) {
          if (const auto* stop = std::get_if<turn_event::HookStop>(&in)) {
            turn_event::HookStop seen = *stop;
            // Only the typing knows this, so it is filled in here on a copy, before the stop is
            // translated and stepped.
            seen.message_going_in = message_going_in(typing_);
            apply(program_.event(seen));
          } else {
            apply(program_.event(in));
          }
        } else if constexpr (std::is_same_v<In, program_input::Keys>) {
          for (const TurnEvent& e : program_.keys(in.keys, state_.seen.last, in.at)) apply(e);
        } else if constexpr (std::is_same_v<In, program_input::Press>) {
          for (const TurnEvent& e : program_.press(in.now, in.at)) apply(e);
        } else {
          apply(program_.look(program_.seen(in.reading, in.at), in.changed, in.at));
        }
      },
      input);
}

void Turn::handle(const Input& input) {
  if (const auto* turn = std::get_if<TurnInput>(&input)) {
    handle_turn(*turn);
    // The program is gone: the typing holds nothing for it any more.
    if (const auto* event = std::get_if<TurnEvent>(turn); event && std::holds_alternative<turn_event::Ended>(*event)) {
      apply_typing(typing_event::Ended{TurnClock::now()});
    }
  } else if (const auto* typing = std::get_if<TypingEvent>(&input)) {
    apply_typing(*typing);
  } else {
    // The screen as the program means it, read once: the turn takes it,
    // then the typing, right after.
    const Looked& looked = std::get<Looked>(input);
    const program_input::Look& look = looked.look;
    adapters::ScreenReading seen = program_.seen(look.reading, look.at);
    // The turn takes the reading first, since the typing judges the launch prompt's quiet time by
    // the turn's `seen`. Only then is `seen` moved away.
    apply(program_.look(seen, look.changed, look.at));
    apply_typing(typing_event::Look{std::move(seen), look.at, looked.blank, looked.own_screen, looked.prompt_shown});
  }
}

void Turn::apply_typing(const TypingEvent& event) {
  TypingResult result = step_typing(typing_, state_, keys_, event);
  log_rows("typing", typing_phase_name(typing_.phase), result.rows);
  // Keys the terminal refused: what the step decided after them did not
  // happen, and the request they were for is refused with why.
  std::optional<Error> refused;
  for (TypingAction& a : result.actions) {
    switch (a.kind) {
      case TypingAction::Kind::write:
      case TypingAction::Kind::paste: {
        // Leaves the switch, not the loop: later writes are skipped, but notes and replies still
        // go through. For write, paste, reply with the write refused, the paste is dropped and the
        // reply becomes an error.
        if (refused) break;
        Result<void> written = io_.write ? io_.write(std::move(a.text), a.kind == TypingAction::Kind::paste)
                                         : Result<void>(sessions::conflict(std::string(kAgentNotReading)));
        if (!written) refused = std::move(written).error();
        break;
      }
      case TypingAction::Kind::note:
        log::info(kTarget, a.text);
        break;
      case TypingAction::Kind::untyped:
        if (io_.untyped) io_.untyped(a.text, a.asking);
        break;
      case TypingAction::Kind::look_now:
        if (!refused && io_.look_now) io_.look_now();
        break;
      case TypingAction::Kind::reply:
        if (refused) {
          // A conflict is given the fixed "not reading" text; another error keeps its own message
          // and goes out as invalid.
          answer(a.id, refused->is_conflict() ? Result<void>(sessions::conflict(std::string(kAgentNotReading)))
                                              : Result<void>(Error::invalid(refused->message())));
        } else if (a.error) {
          answer(a.id, a.invalid ? Result<void>(Error::invalid(*a.error)) : Result<void>(sessions::conflict(*a.error)));
        } else {
          answer(a.id, ok());
        }
        break;
    }
  }
  if (refused) {
    // The step already moved the typing on as if the keys went in, so this event brings it back to
    // free and refuses a request not answered above. It writes no keys itself, so the recursion
    // ends there. Returning skips `result.turn`, so the turn never hears of a message as sent when
    // its keys were refused.
    apply_typing(typing_event::WriteRefused{TurnClock::now(), refused->message(), refused->is_conflict()});
    return;
  }
  // What the typing tells the turn happens now, before anything else comes.
  for (const TurnInput& in : result.turn) handle_turn(in);
}

}  // namespace kelvo::agent
