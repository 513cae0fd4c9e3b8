// The one task that owns a session's turn (turn.h): events are posted to
// it as messages, from any thread; it steps the state with each, in the
// order they came, applies the actions (outside any lock: they publish,
// write the database and type keys), and keeps the deadlines the state asks
// for, posting itself their `Tick`. What the program does with keys, stops
// and its screen comes in raw (`program_input`) and is translated by the
// task's `ProgramEvents` (program_events.h), with the screen as the turn
// last read it.
//
//   auto turn = Turn::start(tasks, traits, quirks, apply, prompt_shown);
//   turn->post(program_input::Keys{"\x1b", now});
//   co_await turn->handled(turn_event::HookStop{...});  // once applied
//
// The task ends once the state is `ended` (the program's output ended), or
// on `close`; events posted after that are dropped, and `handled`
// completes at once.
//
// Thread safety: `post`, `handled` and `close` from any thread or task.
// The state is the task's alone; the mailbox is under `mu_`.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agent/program_events.h"
#include "core/agent/turn.h"
#include "core/runtime/notify.h"
#include "core/runtime/task_group.h"

namespace kelvo::agent {

// What the program did, before its translation into the turn's events.
namespace program_input {
// Keys the user typed in the terminal.
struct Keys {
  std::string keys;
  TurnClock::time_point at;
};
// One press of the interrupt keys by the API's interrupt; `now`: the
// screen read right before.
struct Press {
  adapters::ScreenReading now;
  TurnClock::time_point at;
};
// A look at the screen: `changed` when its text differs from the last.
struct Look {
  adapters::ScreenReading reading;
  bool changed = false;
  TurnClock::time_point at;
};
}  // namespace program_input

using TurnInput = std::variant<TurnEvent, program_input::Keys, program_input::Press, program_input::Look>;

class Turn : public std::enable_shared_from_this<Turn> {
 public:
  // Applies one event's actions, in order.
  using Apply = std::function<void(const std::vector<TurnAction>&)>;
  // Whether the adapter's prompt pattern matches the screen now (for the
  // quiet time of an agent judged by it); nothing: false.
  using PromptShown = std::function<boost::asio::awaitable<bool>()>;

  // Starts the owner task in `tasks`. Without one (a closed group) every
  // event is dropped.
  static std::shared_ptr<Turn> start(runtime::TaskGroup& tasks, TurnTraits traits, ProgramQuirks quirks,
                                     Apply apply, PromptShown prompt_shown = {});

  void post(TurnInput input);
  // Posts `input` and completes once its actions were applied (or the task
  // is gone).
  boost::asio::awaitable<void> handled(TurnInput input);
  // The state once every event posted before was applied; the state as it
  // was made when the task is gone. Whoever must know something of the turn
  // before acting (which message the program still owes a taking of, whether
  // the message sent was taken and not yet begun) asks this copy: the turn's
  // fields are the task's alone.
  boost::asio::awaitable<TurnState> state();
  void close();

 private:
  struct Message {
    std::optional<TurnInput> input;          // none: `state` asks for a copy
    std::shared_ptr<runtime::Notify> done;  // notified once applied, when someone waits
    std::shared_ptr<TurnState> copy = {};   // ... where `state` wants it
  };
  Turn(TurnTraits traits, ProgramQuirks quirks, Apply apply, PromptShown prompt_shown)
      : traits_(std::move(traits)),
        apply_(std::move(apply)),
        prompt_shown_(std::move(prompt_shown)),
        program_(quirks) {}
  static boost::asio::awaitable<void> run(std::shared_ptr<Turn> self);
  // Translates `input` and steps the state with what it gives.
  void handle(const TurnInput& input);
  void apply(const TurnEvent& event);
  // Takes the waiting messages; none once closed.
  std::deque<Message> take();
  void finish();

  const TurnTraits traits_;
  const Apply apply_;
  const PromptShown prompt_shown_;
  runtime::Notify news_;  // a message came, or the turn was closed

  std::mutex mu_;
  std::deque<Message> mailbox_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_

  // The task's own:
  ProgramEvents program_;
  TurnState state_;
};

}  // namespace kelvo::agent
