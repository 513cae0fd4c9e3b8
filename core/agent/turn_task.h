// The one task that owns a session's turn (turn.h): events are posted to
// it as messages, from any thread; it steps the state with each, in the
// order they came, applies the actions (outside any lock: they publish,
// write the database and type keys), and keeps the deadlines the state asks
// for, posting itself their `Tick`. What the program does with keys, stops
// and its screen comes in raw (`program_input`) and is translated by the
// task's `ProgramEvents` (program_events.h), with the screen as the turn
// last read it.
//
// Typing and pressing (typing.h) are the same task's: a message or an
// interrupt is a request it answers once it typed or pressed, deciding
// each step from the turn's live state.
//
//   auto turn = Turn::start(tasks, traits, quirks, keys, io);
//   turn->post(program_input::Keys{"\x1b", now});
//   co_await turn->handled(turn_event::HookStop{...});  // once applied
//   Result<void> typed = co_await turn->type("Say hi", std::nullopt);
//
// The task runs only while it has something to do: messages to handle, or
// a deadline to keep. With neither it ends, and the next message starts it
// again in `tasks`; a turn at rest (most sessions, most of the time) holds
// no task, and no coroutine frames with it. One task runs at a time.
//
// The turn ends once the program's exit was told (`Exited`), or on
// `close`; events posted after that are dropped, and `handled` completes
// at once.
//
// Thread safety: `post`, `handled` and `close` from any thread or task.
// The state is the running task's alone; the mailbox, and whether a task
// runs, are under `mu_`.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/agent/program_events.h"
#include "core/agent/turn.h"
#include "core/agent/typing.h"
#include "core/runtime/notify.h"
#include "core/runtime/task_group.h"

namespace kelvo::agent {

class Turn : public std::enable_shared_from_this<Turn> {
 public:
  // What the task does with what the machine decides: the turn's actions,
  // in order; the typing's keys (`paste`: a message's text, in paste
  // brackets where the program asked for them), refused at once or queued
  // to the terminal; a fresh look at the screen, posted back as a
  // `program_input::Look`.
  struct Io {
    std::function<void(const std::vector<TurnAction>&)> apply;
    std::function<Result<void>(std::string keys, bool paste)> write;
    std::function<void()> look_now;
    // Whether the adapter's prompt pattern matches the screen now (for the
    // quiet time of an agent judged by it); nothing: false.
    std::function<boost::asio::awaitable<bool>()> prompt_shown;
    // The launch prompt could not go in: the session is told `told`
    // (`launch_prompt_not_typed`); `asking`: the program's question still
    // stands, and the session still waits for its answer.
    std::function<void(const std::string& told, bool asking)> untyped;
  };

  // Starts the owner task in `tasks`, which must outlive the turn (the
  // core's group: the actions `io` applies hold the core). Without a task
  // (a closed group) every event is dropped, and every request refused.
  static std::shared_ptr<Turn> start(runtime::TaskGroup& tasks, TurnTraits traits, ProgramQuirks quirks,
                                     TypingKeys keys, Io io);

  void post(TurnInput input);
  // Posts `input` and completes once its actions were applied (or the task
  // is gone).
  boost::asio::awaitable<void> handled(TurnInput input);
  // A look at the screen, for the turn and the typing alike: `blank` when
  // nothing is drawn at all, `own_screen` when on the program's own screen,
  // `prompt_shown` when a screen its reader does not know shows the prompt.
  void looked(program_input::Look look, bool blank, bool own_screen, bool prompt_shown);
  // Types `text` as a submitted message (typing.h): done once its submit
  // keys went in, or refused with why. `menu_close`: the keys that close
  // the menu the text opens, if it opens one.
  boost::asio::awaitable<Result<void>> type(std::string text, std::optional<std::string> menu_close);
  // Hands over the launch prompt `text` (typing.h), typed once the program
  // is up; the program gets `load` to come up. Nobody waits for it: what
  // becomes of it the session is told (`Io::untyped`).
  void type_at_launch(std::string text, std::optional<std::string> menu_close, TurnClock::duration load);
  // Presses the program's interrupt keys (typing.h): done once a round of
  // them went in, or refused with why.
  boost::asio::awaitable<Result<void>> press();
  // The state once every event posted before was applied; the state as it
  // was made when the task is gone. For tests and reports only: every
  // decision about the turn is the task's own.
  boost::asio::awaitable<TurnState> state();
  void close();

 private:
  // A request's answer, once the typing gives it.
  struct Reply {
    runtime::Notify done;
    Result<void> result = ok();
  };
  // One look for the turn and the typing alike (`looked`): read as the
  // program means it once, then given to each.
  struct Looked {
    program_input::Look look;
    bool blank, own_screen, prompt_shown;
  };
  using Input = std::variant<TurnInput, TypingEvent, Looked>;
  struct Message {
    std::optional<Input> input;             // none: `state` asks for a copy
    std::shared_ptr<runtime::Notify> done;  // notified once applied, when someone waits
    std::shared_ptr<TurnState> copy = {};   // ... where `state` wants it
  };
  Turn(runtime::TaskGroup& tasks, TurnTraits traits, ProgramQuirks quirks, TypingKeys keys, Io io)
      : tasks_(tasks), traits_(std::move(traits)), keys_(std::move(keys)), io_(std::move(io)), program_(quirks) {}
  static boost::asio::awaitable<void> run(std::shared_ptr<Turn> self);
  // Starts the task (it was at rest); once the group refuses it, the turn
  // is closed.
  void resume();
  void push(Message message);
  // Holding mu_: queues `message`; true when the task is at rest and must
  // be started (`resume`, once mu_ is released), false when it is told
  // through `news_`.
  bool enqueue(Message message);
  // Wakes the task for what `enqueue` queued.
  void wake(bool start);
  boost::asio::awaitable<Result<void>> request(TypingEvent event, std::uint64_t id);
  // Translates `input` and steps the state with what it gives.
  void handle(const Input& input);
  void handle_turn(const TurnInput& input);
  void apply(const TurnEvent& event);
  void apply_typing(const TypingEvent& event);
  void answer(std::uint64_t id, Result<void> result);
  std::optional<TurnClock::time_point> next_deadline() const;
  // Takes the waiting messages; none once closed.
  std::vector<Message> take();
  void finish();

  runtime::TaskGroup& tasks_;
  const TurnTraits traits_;
  const TypingKeys keys_;
  const Io io_;
  runtime::Notify news_;  // a message came, or the turn was closed

  std::mutex mu_;
  // A task runs, or was started and will take the mailbox: false while the
  // turn is at rest.
  bool running_ = true;                                          // guarded by mu_
  // A vector, not a deque: an empty deque holds a block of its own, and
  // every live session keeps an empty mailbox nearly all the time (taking
  // the messages leaves a fresh one behind).
  std::vector<Message> mailbox_;                                 // guarded by mu_
  bool closed_ = false;                                          // guarded by mu_
  std::uint64_t next_id_ = 1;                                    // guarded by mu_
  std::map<std::uint64_t, std::shared_ptr<Reply>> replies_;      // guarded by mu_

  // The task's own:
  ProgramEvents program_;
  std::optional<TurnClock::time_point> looked_again_;  // the program's `look_again` a look was asked for
  TurnState state_;
  TypingState typing_;
};

}  // namespace kelvo::agent
