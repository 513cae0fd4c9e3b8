// One child process supervised in its own pseudo-terminal.
//
// A `Proc` is made by `Supervisor::spawn` and always handled through a
// `std::shared_ptr`. The supervisor's reactor thread serves it, outside the
// asynchronous runtime: it copies every read of the terminal (at most
// 64 KiB) to the log file, the scrollback and the output broadcast, performs
// the queued input, and reaps the child and stores its exit code.
//
// Output (`Output`): each read becomes one immutable `Chunk` shared by every
// listener, and `subscribe` / `attach` take their snapshot and register
// under the lock the reader appends under, so a listener sees every byte
// exactly once. Watchers (`subscribe`) never slow the reader: one that falls
// more than 1024 reads behind skips ahead (`runtime::Lagged`). Terminal
// clients (`attach`) get every read while they keep up: when every client
// holds a window of unread output, or one holds several, reading pauses
// until it takes some, and a client that stops reading is skipped ahead
// and told (`runtime::Lagged`). Once the exit code is known and the
// terminal is drained (every holder of the child side has closed it), the
// output closes and listeners get `runtime::Closed` after the last chunk;
// the scrollback stays for late subscribers as long as the `Proc` lives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/pty/output.h"

namespace kelvo::pty {

class Supervisor;

// A terminal's window size.
struct TermSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

namespace detail {
struct ExitState;
struct Input;
struct ProcTable;
class Reactor;
}  // namespace detail

class Proc {
 public:
  static constexpr std::size_t kReadSize = 65536;  // bytes per read
  // Input queued and not yet taken by the child, at
  // most. Beyond it, writes are refused (a `Conflict`, this text) rather
  // than held: a child that does not read its input would otherwise gather
  // any amount of memory, or hold its callers for good.
  static constexpr std::size_t kMaxInputBacklog = std::size_t{16} << 20;  // 16 MiB
  static constexpr std::string_view kInputBacklogged =
      "the process is not reading its input; try again later";

  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // A fresh ULID made at spawn.
  const std::string& id() const { return id_; }
  // The caller's label: "agent", "setup", "teardown", "run:<name>", "terminal".
  const std::string& kind() const { return kind_; }
  // The child's process id, which is also its process group and session id.
  std::optional<std::uint32_t> pid() const { return static_cast<std::uint32_t>(pid_); }

  // The scrollback as text (invalid UTF-8, such as a character cut at the
  // front by the size cap, shows as U+FFFD).
  std::string recent_output() const;
  // The end of that text, at most `max_bytes` long and starting at a
  // character boundary (as `utf8_tail` cuts it), without copying the rest
  // of the scrollback: for watchers that look at the screen often.
  std::string recent_output(std::size_t max_bytes) const;

  // For watchers: the scrollback so far and a receiver of everything after
  // it, without gap or overlap, that never holds the terminal back. After
  // the output has closed, the receiver is closed too.
  Subscription subscribe();

  // For terminal clients: the same, with a receiver that takes every read
  // waiting at once and gets all of them while it keeps reading (see
  // `Output`). `probe`: the client's connection's count of what it took,
  // by which a client that reads slowly is told from one that stopped.
  Attachment attach(DeliveryProbe probe = {});
  // The same for a client that was skipped ahead and starts over: it paces
  // nothing until it takes (`Output::reattach`).
  Attachment reattach(DeliveryProbe probe = {});

  // Writes all of `bytes` to the terminal's input. Blocks while the child
  // does not read and the terminal's input queue is full, so callers on the
  // asynchronous runtime use `write_async`; the reactor performs the write,
  // so never call it from inside this module's callbacks. Fails with
  // "process input is closed" after `kill`, or with the system's error of
  // the write (e.g. "Input/output error" once the child and everything that
  // held its terminal are gone). Both are marked invalid: the caller is
  // shown them, and the core did nothing wrong.
  Result<void> write(std::string_view bytes);

  // Like `write`, but awaited: a child that does not read its input never
  // holds up a runtime thread. Writes happen in the order of the calls (those of
  // `write_queued` included). The caller keeps the `Proc` alive while
  // awaiting. Fails at once with `kInputBacklogged` (a `Conflict`) when the
  // input queued holds too much already.
  boost::asio::awaitable<Result<void>> write_async(std::string bytes);

  // Queues `bytes` like `write_async` and returns at
  // once, without waiting for the child to read them. Fails only with what
  // is known at once: "process input is closed" after `kill`, or
  // `kInputBacklogged`. The outcome of the write itself is not reported.
  Result<void> write_queued(std::string bytes);

  // Sets the terminal's window size. Does nothing after `kill`; fails with
  // the system's error otherwise.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows);
  // The window size the terminal has now: as started, then as last resized.
  TermSize size() const;

  // Empty while the child runs; then its exit status, 1 when a signal ended
  // it, -1 when waiting for it failed.
  std::optional<int> exit_code() const;

  // Completes with the exit code once it is known (at once after the exit).
  // The caller keeps the `Proc` alive while awaiting. After
  // `Supervisor::shutdown` a wait for a child that has not exited is dropped
  // instead: the awaiting task ends without resuming.
  boost::asio::awaitable<int> wait();
  // Calls `fn` with the exit code once it is known: at once, on the
  // caller's thread, when the child has exited already; else on the
  // reactor's thread right after the code is stored, so `fn` must be cheap
  // and never block (hand the work to a task). Unlike `wait`, nothing waits
  // meanwhile: a watcher that only wants the exit costs one callback. After
  // `Supervisor::shutdown`, callbacks for a child that has not exited are
  // dropped uncalled, later ones too; one that the reactor is calling is
  // waited for, so `fn` must not shut the supervisor down.
  void on_exit(std::function<void(int)> fn);

  // Stops the process group: SIGTERM to the group when the child still runs
  // (or when it has exited but members of its group still hold the
  // terminal), SIGHUP to the child, and SIGKILL 3 seconds later to whatever
  // of the group is left then, the child's exit notwithstanding
  // (`process::follow_up_group_kill`, which the core's exit waits for);
  // closes input and resizing. Returns at once and reports nothing. The
  // record stays; the exit code arrives as usual.
  void kill();

 private:
  friend class Supervisor;
  friend class detail::Reactor;

  Proc(std::string id, std::string kind, int master, pid_t pid, TermSize size);

  // The reader (the supervisor's reactor thread): one read's worth of output
  // (up to kReadSize). Returns false when reading must pause: a terminal
  // client is full. The reactor then stops reading this terminal until
  // `on_resume_` is called.
  bool on_output(const char* data, std::size_t n);
  // The reactor, every 250 ms while this terminal's reading is paused (from
  // on_output returning false). Lets the output side skip ahead clients that
  // stopped reading while others keep up; it calls `on_resume_` itself when
  // reading may go on.
  void on_paused_tick(std::chrono::steady_clock::time_point now);
  // The reactor: listeners wait for a wake-up `on_output` deferred (output
  // streaming in reads close together is handed over in fewer wake-ups);
  // `flush_output` gives it. The reactor flushes within about a millisecond.
  bool output_wake_owed() const;
  void flush_output();
  // Set by the reactor (which hands it to the output too) before the first
  // read; called from any thread
  // (also from inside on_output / on_paused_tick on the reactor thread),
  // possibly more than once; it must be cheap and never block.
  std::function<void()> on_resume_;
  // The reactor at end of file / after the exit code: closes the output
  // once both have happened.
  void on_drained();
  void on_exited();
  void close_output_if_done();
  // For `Supervisor::shutdown`: listeners get `Closed` now, pending and
  // later awaited or queued writes fail, tasks and callbacks waiting for the exit are dropped (so are later
  // ones while the child runs), and from then on no thread of this process
  // wakes anybody.
  void end_waits();

  const std::string id_;
  const std::string kind_;
  const pid_t pid_;
  std::weak_ptr<detail::ProcTable> table_;

  Output output_;

  mutable std::mutex out_mutex_;  // guards drained_, exited_, released_
  bool drained_ = false;
  bool exited_ = false;
  bool released_ = false;  // done and let go by the supervisor's table

  mutable std::mutex master_mutex_;
  int master_;  // -1 after kill; guarded by master_mutex_
  TermSize size_;  // guarded by master_mutex_

  std::shared_ptr<detail::Input> input_;
  std::shared_ptr<detail::ExitState> exit_;
};

}  // namespace kelvo::pty
