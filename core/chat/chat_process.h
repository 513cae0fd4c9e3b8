// One running chat agent process: the long-lived Claude Code process of a
// chat session, or the process of one Codex turn.
//
// Shared by the session's run-time entry (its chat slot), the reader task of
// the process and whoever writes to it at the moment. What it guarantees:
// - lines written through `send_line` never interleave: the input lock is
//   held for one whole line ("the agent is not running" once there is no
//   input);
// - every item of the session takes its number from the session's one
//   counter, shared by all its processes while the core runs, so a number
//   is never handed out twice;
// - the stream state is only touched under its plain lock, through
//   `with_stream`, which is never held across a wait, a write, a database
//   call or an event; the process's turn (chat_turn.h) in it changes only
//   by its `step` (`turn_step`), and a stop asked by setting `interrupted`
//   reaches it before that lock is let go;
// - `kill` returns at once and runs no program: it marks the process dead
//   first, then sends TERM to the process group now and KILL 3 s later to
//   whatever of the group is left (process::kill_group's follow-up, which
//   the core's exit waits for). A process without a pid is only marked
//   dead.
// - `let_go` ends it gracefully: marked dead and released first, then its
//   input closed (at the end of its input Claude Code ends by itself, its
//   conversation kept on disk), and KILL to what is left of its group after
//   `kLetGoGrace`.
//
// Failures: `send_line` fails with "the agent is not running" when the
// process has no input, and with the write's error when the pipe is closed
// or broken (the agent ended); nothing is retried.
//
// Any thread; the input lock is asynchronous (held across the write).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include <mutex>
#include <sys/types.h>

#include "api-types/chat.h"
#include "core/chat/chat_turn.h"
#include "core/sessions/chat_proc.h"
#include "core/sessions/item_counter.h"

namespace kelvo::process {
class Child;
}
namespace kelvo::runtime {
class AsyncMutex;
}

namespace kelvo::chat {

// The text item that streams now: its reserved number and the text so far.
struct OpenText {
  std::uint64_t seq = 0;
  std::string text;
};

// What the reader keeps between the lines of one process, and the process's
// turn.
struct StreamState {
  std::optional<std::string> message_id;  // the assistant message streaming now
  std::optional<OpenText> open_text;
  std::set<std::string> streamed_ids;  // messages whose text was streamed; never emptied
  std::map<std::string, types::ChatItem> pending_tools;  // by tool call id
  // Whether a turn runs and what of it waits (chat_turn.h); changed only
  // through its `step`.
  turn::Machine turn;
  // Set by whoever asks the agent to stop the turn under way, before the
  // request is written; the turn takes it as its `StopAsked` as soon as
  // the lock is let go (`ChatProcess::with_stream`).
  bool interrupted = false;

  // Whether a turn runs: one started and not ended, a message not taken
  // yet, or a permission request waiting for its answer.
  bool busy() const { return turn.busy(); }
};

// How long a process let go has to end by itself.
inline constexpr std::chrono::milliseconds kLetGoGrace{10000};

// The session's item counter: set once from the stored maximum, then shared
// by every process of the session while the core runs.
using SeqCounter = sessions::ItemCounter;

class ChatProcess final : public sessions::ChatProc {
 public:
  // `child` is the started process (null when none could be had: then
  // there is no pid); with `has_input` its input pipe carries the lines
  // (Claude Code), without it every line fails (a Codex turn). `seq` is the
  // session's counter, never null.
  ChatProcess(std::shared_ptr<process::Child> child, bool has_input, SeqCounter seq);
  ~ChatProcess() override;

  // The process (and process group) id; nothing when none was available.
  std::optional<pid_t> pid() const { return pid_; }
  // The child, for its reader (output lines, exit).
  const std::shared_ptr<process::Child>& child() const { return child_; }

  // The next item number of the session.
  std::uint64_t take_seq() { return seq_->fetch_add(1); }
  const SeqCounter& seq_counter() const { return seq_; }

  // Runs `f(StreamState&)` under the stream lock and gives back its result.
  // A stop asked in it reaches the turn before the lock is let go.
  template <class F>
  decltype(auto) with_stream(F&& f) {
    std::lock_guard lock(stream_mu_);
    struct Stop {
      StreamState& s;
      ~Stop() {
        if (std::exchange(s.interrupted, false)) s.turn.step(turn::StopAsked{});
      }
    } stop{stream_};
    return std::forward<F>(f)(stream_);
  }
  // One event of the process's turn, under the stream lock.
  turn::Outcome turn_step(turn::Event event) {
    return with_stream([&](StreamState& s) { return s.turn.step(std::move(event)); });
  }

  bool alive() const { return alive_.load(); }
  // Whether it is the long-lived process of a chat (with input), not a
  // turn's.
  bool long_lived() const { return long_lived_; }
  // Whether the core let it go (`let_go`): its end is nobody's failure.
  bool released() const { return released_.load(); }
  // Ends the process gracefully (see above); returns once its input is
  // closed.
  boost::asio::awaitable<void> let_go();
  // Marks the process dead; whether it was alive until now (the one who
  // swaps `true` out decides what the end means).
  bool mark_dead() { return alive_.exchange(false); }

  boost::asio::awaitable<bool> input_open() override;
  boost::asio::awaitable<Result<void>> send_line(const boost::json::value& value) override;
  void kill() override;

 private:
  std::shared_ptr<process::Child> child_;
  std::optional<pid_t> pid_;
  SeqCounter seq_;
  std::unique_ptr<runtime::AsyncMutex> input_mu_;
  bool input_open_ = false;  // guarded by input_mu_
  std::mutex stream_mu_;
  StreamState stream_;  // guarded by stream_mu_
  std::atomic<bool> alive_{true};
  std::atomic<bool> released_{false};
  bool long_lived_ = false;  // set at construction only
};

}  // namespace kelvo::chat
