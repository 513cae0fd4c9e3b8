// A task group: the owner of a service's background tasks (watchers, loops),
// so that they can be cancelled together and waited for at exit.
//
//   runtime::TaskGroup tasks(rt);
//   tasks.spawn([self]() -> awaitable<void> { co_await self->watch(); }, "watcher");
//   ...
//   tasks.close();          // no new tasks from here on
//   tasks.cancel_all();     // ask the running ones to end
//   co_await tasks.wait();  // until every one has ended
//
// Guarantees:
// - Each task runs detached on its own strand of the runtime (so a task
//   never runs beside itself, and tasks never wait for one another). An
//   exception that escapes a task is logged as `spawn` logs it ("task
//   failed", with the task's `what`); nobody else sees it.
// - `cancel_all` asks every task started before it to end: a task waiting
//   in an operation that honours Asio's cancellation (a timer, a channel,
//   `sleep_for`, a notify, a process wait) ends at once, its wait throwing
//   `system_error` with `operation_aborted`; one busy in an operation that
//   cannot be cancelled (a blocking job) ends at its next wait; one not yet
//   started does not start. A task that ends this way is not logged as
//   failed. Tasks started after `cancel_all` are not affected by it.
// - After `close`, `spawn` starts nothing: it gives false and logs the
//   refusal at debug level ("task refused: its group is closed").
// - `wait` and `wait_blocking` return once no task of the group runs; a task
//   counts as ended when its coroutine has finished, or when the runtime
//   dropped it unfinished (the runtime stopped).
//
// Threads: every member may be called from any thread, io threads included,
// except `wait_blocking`, which blocks (never on a runtime thread). A task
// of the group must not wait for its own group. Locks: two per group (one
// for the count of running tasks, one for the list of them), never held
// across a wait nor while a task runs, never one inside the other.
//
// Destroying the group closes it and cancels what still runs, without
// waiting: the tasks keep what they share with the group alive until they
// end.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime.h"
#include "core/runtime/task.h"

namespace kelvo::runtime {

class TaskGroup {
 public:
  explicit TaskGroup(Runtime& rt);
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` as a task of the group; false (and `task` dropped unrun)
  // once the group is closed.
  bool spawn(awaitable<void> task, std::string what = "task");

  // Starts the coroutine `fn()`, keeping `fn` (and so its captures) alive
  // until it ends.
  template <class F>
    requires std::is_invocable_r_v<awaitable<void>, F&>
  bool spawn(F fn, std::string what = "task") {
    return spawn(detail::hold_closure(std::move(fn)), std::move(what));
  }

  // Asks every task running now to end (see above). Idempotent.
  void cancel_all();

  // Refuses new tasks from now on. Idempotent.
  void close();

  // Completes once no task of the group runs. The calling task itself can
  // be cancelled as usual.
  awaitable<void> wait();
  // The same for a plain thread: blocks until no task of the group runs.
  void wait_blocking();

  // Tasks of the group that have not ended yet (for tests and diagnostics).
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::runtime
