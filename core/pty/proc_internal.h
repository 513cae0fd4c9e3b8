// The parts of a `Proc` that its threads share with it. Private to core/pty.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/result.h"
#include "base/unique_fd.h"
#include "core/runtime/wait_list.h"

namespace kelvo::pty {

class Proc;

namespace detail {

// Names a thread of this module for debuggers and `ps` (cut to the 15
// characters Linux keeps).
void name_thread(std::thread& t, const std::string& name);

// The exit cell: empty while the child runs, then its code. The waiter
// thread stores the code before it reaps the child, and signals are sent
// only while the cell is empty, under the same lock, so a signal can never
// reach a process id that has been reaped and reused.
struct ExitState {
  explicit ExitState(pid_t pid) : pid(pid) {}

  const pid_t pid;
  // Its mutex guards `code`; wakes the tasks in `Proc::wait`.
  std::shared_ptr<runtime::detail::WaitList> waiters = runtime::detail::WaitList::create();
  std::optional<int> code;
};

// One queued asynchronous write and its outcome.
struct WriteDone {
  std::shared_ptr<runtime::detail::WaitList> waiters = runtime::detail::WaitList::create();
  bool done = false;  // guarded by waiters->mutex, as is `result`
  Result<void> result;
};

// The terminal's input side and the writer thread's queue.
//
// The master side is non-blocking. A write that finds the terminal's input
// queue full waits in poll() for room or for `wake`, which `Proc::kill`
// (input closed) and the reader's end of file (nobody holds the child side
// any more, so nothing will ever read) set for good. A pending write thus
// always ends; a blocking write would not: the kernel does not wake a writer
// that sleeps on a full queue when the child side goes away.
struct Input : std::enable_shared_from_this<Input> {
  Input();
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::mutex fd_mutex;  // guards fd and hung_up
  // Shared so that a write in progress keeps it open; null once closed by
  // `Proc::kill`.
  std::shared_ptr<UniqueFd> fd;
  bool hung_up = false;    // the child side is gone
  const int wake;          // an eventfd; readable once input is closed or hung up

  // Held across one whole write so that concurrent writes never interleave.
  // Never taken by `Proc::kill`, which therefore cannot be held up by a
  // write the child does not read.
  std::mutex order;

  std::mutex queue_mutex;  // guards everything below
  std::condition_variable queue_ready;
  std::deque<std::pair<std::string, std::shared_ptr<WriteDone>>> queue;
  std::shared_ptr<WriteDone> writing;  // the write the writer thread is doing
  std::size_t backlog = 0;  // bytes of the queued writes and of `writing`, not yet done
  bool thread_running = false;
  bool stopped = false;    // no more queued writes are taken
  bool abandoned = false;  // outcomes are no longer the writer thread's to give

  // Writes all of `bytes`; the error texts of `Proc::write`.
  Result<void> write(std::string_view bytes);
  // Queues `bytes` for the writer thread, starting it (named after the
  // process `proc_id`) when needed. Refuses them (`Proc::kInputBacklogged`)
  // when the backlog would grow beyond `Proc::kMaxInputBacklog`.
  Result<std::shared_ptr<WriteDone>> submit(std::string bytes, std::string_view proc_id);
  // Closes the input and lets the writer thread end once its queue is done.
  void close_input();
  // Ends pending and later writes with the system's error for a terminal
  // whose other side is gone.
  void hang_up();
  void stop();
  // Fails every pending write now ("process input is closed"), on the
  // caller's thread, and refuses later ones; whatever the writer thread
  // still finishes wakes nobody.
  void abandon();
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
