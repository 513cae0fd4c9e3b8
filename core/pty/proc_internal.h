// The parts of a `Proc` that the supervisor's reactor shares with it.
// Private to core/pty.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "core/runtime/wait_list.h"

namespace kelvo::pty {

class Proc;

namespace detail {

// The exit cell: empty while the child runs, then its code. The reactor
// stores the code before it reaps the child, and signals are sent only
// while the cell is empty, under the same lock, so a signal can never reach
// a process id that has been reaped and reused.
struct ExitState {
  explicit ExitState(pid_t pid) : pid(pid) {}

  const pid_t pid;
  // Its mutex guards `code`, `on_exit`, `abandoned` and `telling`; wakes
  // the tasks in `Proc::wait`.
  std::shared_ptr<runtime::detail::WaitList> waiters = runtime::detail::WaitList::create();
  std::optional<int> code;
  // `Proc::on_exit` callbacks waiting for the code; the reactor calls them
  // outside the lock once it is stored.
  std::vector<std::function<void(int)>> on_exit;
  bool abandoned = false;  // `Supervisor::shutdown`: callbacks are dropped
  // The reactor is calling callbacks it took; `Supervisor::shutdown` waits
  // for `told` until it is done, so none runs after the shutdown.
  bool telling = false;
  std::condition_variable told;
};

// One queued write and its outcome.
struct WriteDone {
  std::shared_ptr<runtime::detail::WaitList> waiters = runtime::detail::WaitList::create();
  // Wakes the thread blocked in `Proc::write` (with waiters->mutex).
  std::condition_variable finished;
  bool done = false;  // guarded by waiters->mutex, as is `result`
  Result<void> result;
};

// The terminal's input: the writes queued for the reactor, which performs
// them in order on its non-blocking descriptor, waiting for room when the
// child does not read.
//
// Every pending write ends: with "process input is closed" once `Proc::kill`
// closes the input (or `Supervisor::shutdown` drops the asynchronous
// ones), with EIO once the terminal is hung up (nobody holds the child side
// any more, so nothing will ever read).
struct Input {
  struct Pending {
    std::string bytes;
    std::size_t written = 0;
    std::shared_ptr<WriteDone> done;
    bool blocking = false;  // from `Proc::write`: wakes a thread, never a task
  };

  std::mutex mutex;  // guards everything below
  std::list<Pending> queue;
  std::size_t backlog = 0;  // bytes of the queued writes, not yet done
  bool closed = false;      // by `Proc::kill`, or the reactor is gone
  bool hung_up = false;     // the child side is gone
  bool abandoned = false;   // `Supervisor::shutdown`: no more asynchronous writes
  // Tells the reactor that the queue has work; set before the process is
  // handed out, cheap, never blocks.
  std::function<void()> wake_writer;

  // Queues `bytes`. Refuses them ("process input is closed") after `close`,
  // and, unless `blocking`, after `abandon` or when the backlog would grow
  // beyond `Proc::kMaxInputBacklog` (`Proc::kInputBacklogged`). After the
  // hang-up the write is done at once, with EIO.
  Result<std::shared_ptr<WriteDone>> submit(std::string bytes, bool blocking);
  // Fails every pending write now ("process input is closed") and refuses
  // later ones.
  void close();
  // Ends pending writes with EIO, and later ones at once.
  void hang_up();
  // Fails the pending asynchronous writes now ("process input is closed"),
  // on the caller's thread, and refuses later ones; blocking writes go on.
  void abandon();
  // The reactor: writes what the descriptor takes, in order. True when a
  // write waits for room.
  bool flush(int fd);
};

// The supervisor's table. A running process is held (`strong`); one that
// has exited and is drained is only referenced (`weak`), and its entry goes
// with the process.
struct ProcTable {
  struct Entry {
    std::shared_ptr<Proc> strong;
    std::weak_ptr<Proc> weak;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> procs;
  bool shut_down = false;  // `Supervisor::shutdown` has run: no new processes
};

}  // namespace detail
}  // namespace kelvo::pty
