// The one task that owns a session's turn (turn.h): events are posted to
// it as messages, from any thread; it steps the state with each, in the
// order they came, applies the actions (outside any lock: they publish,
// write the database and type keys), and keeps the deadlines the state asks
// for, posting itself their `Tick`.
//
//   auto turn = Turn::start(tasks, traits, apply, prompt_shown);
//   turn->post(turn_event::Keys{"\x1b", now});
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

#include "core/agent/turn.h"
#include "core/runtime/notify.h"
#include "core/runtime/task_group.h"

namespace kelvo::agent {

class Turn : public std::enable_shared_from_this<Turn> {
 public:
  // Applies one event's actions, in order.
  using Apply = std::function<void(const std::vector<TurnAction>&)>;
  // Whether the adapter's prompt pattern matches the screen now (for the
  // quiet time of an agent judged by it); nothing: false.
  using PromptShown = std::function<boost::asio::awaitable<bool>()>;

  // Starts the owner task in `tasks`. Without one (a closed group) every
  // event is dropped.
  static std::shared_ptr<Turn> start(runtime::TaskGroup& tasks, TurnTraits traits, Apply apply,
                                     PromptShown prompt_shown = {});

  void post(TurnEvent event);
  // Posts `event` and completes once its actions were applied (or the task
  // is gone).
  boost::asio::awaitable<void> handled(TurnEvent event);
  // The state once every event posted before was applied; the state as it
  // was made when the task is gone. Whoever must know something of the turn
  // before acting (which message the program still owes a taking of, whether
  // the message sent was taken and not yet begun) asks this copy: the turn's
  // fields are the task's alone.
  boost::asio::awaitable<TurnState> state();
  void close();

 private:
  struct Message {
    std::optional<TurnEvent> event;          // none: `state` asks for a copy
    std::shared_ptr<runtime::Notify> done;  // notified once applied, when someone waits
    std::shared_ptr<TurnState> copy = {};   // ... where `state` wants it
  };
  Turn(TurnTraits traits, Apply apply, PromptShown prompt_shown)
      : traits_(std::move(traits)), apply_(std::move(apply)), prompt_shown_(std::move(prompt_shown)) {}
  static boost::asio::awaitable<void> run(std::shared_ptr<Turn> self);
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
  TurnState state_;
};

}  // namespace kelvo::agent
