// The one thread that serves every terminal of a supervisor. Private to
// core/pty.
//
// It waits (epoll) on each terminal's descriptor, on a pidfd per child and
// on an eventfd through which other threads hand it work, so a live
// terminal costs a few descriptors and a small record instead of threads of
// its own.
//
// Guarantees:
// - Output: each read (up to `Proc::kReadSize`, into one buffer of the
//   reactor's) goes to `Proc::on_output`, and to the log file in order. The
//   log is written in batches: at the end of the first round that does not
//   read the terminal (so a quiet terminal's log is written at once, however
//   busy the others), when `kLogBatch` bytes wait, before reading pauses,
//   and before `on_drained` (so the log holds every byte once the output
//   closes). A log that cannot be written loses only itself.
//   A terminal is read at most once per round of ready descriptors, so one
//   busy terminal cannot starve the others. When `on_output` returns false
//   the terminal is not read until its `on_resume_` is called; meanwhile
//   `on_paused_tick` runs every `kPausedTick`. A resume asked for before
//   the pause was applied (from inside `on_output`) is not lost: requests
//   are taken after the current round. A read that fails (EIO once nobody
//   holds the child side) or ends drains the terminal: log closed,
//   `on_drained`.
// - Deferred wakes: when `on_output` left the listeners a wake owed
//   (streaming output), `flush_output` follows within `Output::kWakeGap`,
//   or at once when the reactor finds nothing else to do.
// - Input: the writes queued in the process's `Input` are performed in
//   order, non-blocking; a full input queue makes the reactor wait for room
//   (EPOLLOUT), never block.
// - Exit: once the pidfd is readable the code is stored under the exit lock
//   (waitid without reaping) and the waiting tasks woken, then the child is
//   reaped, then `on_exited`. So no signal sent under that lock can reach a
//   reaped process id.
// - A terminal's record holds its descriptors and weak references only: it
//   never keeps a `Proc` alive, and it goes (descriptors closed) once the
//   terminal is drained and the child reaped.
// - Destruction stops and joins the thread (never call it from the reactor
//   thread); terminals still served then get no more output or exit code,
//   and their pending and later writes fail with "process input is closed".
//
// Threads and locks: `prepare` and `serve` from any thread; `mutex_` guards the record
// table and the start. Everything else runs on the thread "pty-reactor".
// Callbacks into a `Proc` are made without any lock of the reactor held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kelvo::pty {

class Proc;

namespace detail {

// Writes all of `data` to `fd` (a log file), retrying interrupted and
// short writes; the first failure ends it, unreported: a log that cannot
// be written loses only itself.
void write_all_ignoring_errors(int fd, const char* data, std::size_t n);

class Reactor {
 public:
  static constexpr std::chrono::milliseconds kPausedTick{250};
  // Output of a terminal held for its log, at most (plus one read).
  static constexpr std::size_t kLogBatch = std::size_t{256} << 10;

  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // A terminal's record (opaque outside the reactor).
  struct Terminal;

  // Readies `proc` to be served, before anybody else can see it: sets its
  // `on_resume_` and its input's wake-up. Starts the thread at the first
  // call. Fails with the system's error (the thread, the epoll set).
  Result<std::shared_ptr<Terminal>> prepare(const std::shared_ptr<Proc>& proc);
  // Serves the prepared terminal from now on. Takes `io` (a non-blocking
  // duplicate of the terminal's master side, for reading and input), `log`
  // (may hold nothing) and `pidfd` (the child's). Fails with the system's
  // error (the epoll set); the descriptors are closed then and nothing is
  // kept.
  Result<void> serve(std::shared_ptr<Terminal> t, UniqueFd io, UniqueFd log, UniqueFd pidfd);

  // Seams for tests of the pause, set before the first spawn. `pause`:
  // after each `on_output` that did not ask to pause, true pauses reading as
  // if it had; it gets the process and its `on_resume_`. `paused_tick`:
  // after each `on_paused_tick`.
  struct TestHooks {
    std::function<bool(Proc&, const std::function<void()>& resume)> pause;
    std::function<void(Proc&)> paused_tick;
  };
  TestHooks test_hooks;

 private:
  struct Mailbox;

  Result<void> start();  // with mutex_ held
  void run();
  // Takes the posted requests; true when the reactor is to stop.
  bool take_requests(std::vector<std::shared_ptr<Terminal>>& batch);
  void on_io(Terminal& t, std::uint32_t events);
  void read_once(Terminal& t);
  void write_input(Terminal& t);
  void on_exit(Terminal& t);
  void drain(Terminal& t);
  void pause(Terminal& t);
  void resume(Terminal& t);
  static std::uint32_t wanted(const Terminal& t);
  // Makes the epoll registration of `t.io` match what `t` waits for.
  void update_interest(Terminal& t);
  void tick(std::chrono::steady_clock::time_point now);
  // Gives the deferred wake-ups that are due (all of them when `idle`).
  void flush_owed(std::chrono::steady_clock::time_point now, bool idle);
  int timeout_ms(std::chrono::steady_clock::time_point now) const;
  // Writes what `t` holds for its log (`release`: and lets go of the
  // buffer); `write_logs`: of every terminal not read in this round,
  // releasing.
  void write_log(Terminal& t, bool release = true);
  void write_logs();
  // Lets go of a drained and reaped terminal at the end of the round.
  void remove(Terminal& t);
  void forget_removed();
  void tear_down();

  std::mutex mutex_;  // guards terminals_, the start of the thread
  std::unordered_map<Terminal*, std::shared_ptr<Terminal>> terminals_;
  UniqueFd epoll_;
  std::shared_ptr<Mailbox> mailbox_;
  std::thread thread_;

  // The reactor thread's own.
  std::unique_ptr<char[]> buffer_;
  // Paused terminals and those whose registration must be retried.
  std::vector<Terminal*> ticking_;
  std::vector<Terminal*> removed_;  // this round
  std::vector<Terminal*> owing_;   // listeners wait for a deferred wake
  std::vector<Terminal*> logging_;  // output waits for the log
  std::uint64_t round_ = 0;  // rounds of ready descriptors so far
};

}  // namespace detail
}  // namespace kelvo::pty
