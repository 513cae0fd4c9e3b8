// The one way the core runs another program: git, agents' one-shot prompts,
// version probes, scripts. (Programs in a pseudo-terminal are the terminal
// supervisor's.)
//
//   process::Command cmd;
//   cmd.program = "git";
//   cmd.args = {"status", "--porcelain"};
//   cmd.cwd = worktree;
//   cmd.env = {{"LC_ALL", "C"}};
//   auto out = co_await process::run(std::move(cmd));   // from a task
//   auto out = process::run_sync(cmd);                  // from a blocking-pool thread
//
// Every child gets:
// - its argument vector as given (never through a shell);
// - the core's environment with `env_remove` removed and `env` set in order
//   (or only `env` with `env_clear`); a program name without a slash is
//   looked up on the PATH of that environment;
// - its own working folder when `cwd` is set;
// - standard input from the null device, or a pipe (`Stdin::piped`);
// - standard output captured through a pipe, standard error too unless
//   `stderr_file` sends it to a file;
// - no other descriptor of the core (everything above 2 is closed);
// - default signal dispositions and an empty signal mask;
// - its own process group, so that killing it reaches its children too;
// - SIGKILL when the core ends, however it ends (a crash or a kill -9
//   included), unless `outlives_core`: a child started from a thread that
//   ends before it (not a runtime thread, nor the one waiting for it) gets
//   it at that thread's end.
//
// A child whose wait is abandoned (the awaiting task is cancelled or
// destroyed, or its `Child` dropped while running) has its process group
// killed, and is reaped in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/result.h"
#include "core/process/line_buffer.h"
#include "core/runtime/asio_fwd.h"
#include "base/utf8.h"

namespace kelvo::process {

using kelvo::EnvPairs;

// Outputs are raw bytes; this makes text of them (U+FFFD for ill-formed
// sequences).
using kelvo::lossy_utf8;

enum class Stdin { null, piped };

struct Command {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  EnvPairs env;                         // set, in order, after removals
  std::vector<std::string> env_remove;  // names taken out of the inherited environment
  bool env_clear = false;               // inherit nothing
  Stdin stdin_mode = Stdin::null;
  // Standard error appended to this file (made with mode 0666 before the
  // umask when missing) instead of captured: its `Output::err` stays empty
  // and `Child::read_stderr` gives its end at once. A file that cannot be
  // opened fails the start.
  std::optional<std::filesystem::path> stderr_file;
  // The same for standard output: `Output::out` stays empty and
  // `Child::read_stdout` gives its end at once.
  std::optional<std::filesystem::path> stdout_file;
  // With `Stdin::piped`, what `run`/`run_sync` write before closing the
  // input. (A `Child` leaves writing to its owner.)
  std::string input;
  // `run`/`run_sync` kill the process group once this has passed.
  std::optional<std::chrono::milliseconds> timeout;
  // A program the user keeps (an editor, the file manager): it is not ended
  // when the core ends. Every other child is (see below).
  bool outlives_core = false;
  // A session's program (an agent): its process group is recorded in the
  // data folder, so that what is left of it (what it started, or the real
  // program under a launcher) ends with the core, however the core ends,
  // or at the latest at the next start (group_record.h).
  bool record_group = false;
};

struct ExitStatus {
  std::optional<int> code;    // the exit status, when it exited
  std::optional<int> signal;  // the signal that ended it, otherwise
  bool success() const { return code && *code == 0; }
};

struct Output {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  ExitStatus status;
  bool timed_out = false;  // killed because `timeout` passed
  bool success() const { return !timed_out && status.success(); }
};

// Runs `cmd` to its end, capturing both outputs. Fails only when the
// program cannot be started (the system's error, e.g. "No such file or
// directory"); a non-zero exit is an `Output` whose `success()` is false.
boost::asio::awaitable<Result<Output>> run(Command cmd);

// The same for threads that may block (the blocking pool, tests).
Result<Output> run_sync(const Command& cmd);

// A started child whose input and output its owner drives.
class Child {
 public:
  // Starts `cmd`; its pipes are served by `ex`.
  static Result<Child> spawn(const Command& cmd, const boost::asio::any_io_executor& ex);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills the process group when the child was not waited for yet.
  ~Child();

  pid_t pid() const;

  // Writes all of `bytes` to the child's input (`Stdin::piped` only).
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);
  // Closes the input; the child sees its end.
  void close_stdin();

  // Reads what is there of standard output (or error): 0 at its end.
  boost::asio::awaitable<Result<std::size_t>> read_stdout(std::span<char> buf);
  boost::asio::awaitable<Result<std::size_t>> read_stderr(std::span<char> buf);
  // The same, appended to `into` and sized by what the pipe holds: nothing
  // is held for the child while it is quiet.
  boost::asio::awaitable<Result<std::size_t>> append_stdout(std::string& into);
  boost::asio::awaitable<Result<std::size_t>> append_stderr(std::string& into);
  // The next line of standard output without its "\n"; nothing at the end.
  // A last line without "\n" is still given. Reading is linear in the
  // line's length however it arrives (line_buffer.h).
  boost::asio::awaitable<Result<std::optional<std::string>>> read_line();
  // The same, for output whose lines may be of any length: a line longer
  // than `cap` bytes keeps its first `cap` and tells how many it dropped.
  boost::asio::awaitable<Result<std::optional<LineBuffer::Line>>> read_line(std::size_t cap);

  // Waits for the exit and reaps the child.
  boost::asio::awaitable<ExitStatus> wait();
  // The exit status when the child has exited (and reaps it); nothing while
  // it runs.
  std::optional<ExitStatus> try_wait();

  // SIGTERM to the process group now, SIGKILL after `grace` unless the child
  // was reaped by then. Returns at once.
  void kill_group(std::chrono::milliseconds grace);
  // SIGKILL to the process group now, unless the child was reaped.
  void kill();
  // Lets the child run on by itself: from here on this handle neither
  // signals nor reaps it (a program the user keeps, such as an editor, once
  // the core stops waiting for it). Only the destructor may follow.
  void disown();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SIGTERM to process group `pgid` now and SIGKILL after `grace`, from a
// short-lived thread; returns at once, never fails.
void kill_group(pid_t pgid, std::chrono::milliseconds grace);

}  // namespace kelvo::process
