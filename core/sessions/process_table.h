// The run-time map: what the core runs for each session right now, and the
// per-session lock that serialises starting things in a session's worktree.
//
// Entries are made by the first tracked process of a session and removed
// by archiving or shutdown; nothing here touches the database or waits.
//
// Locks: the table's mutex is held for one lookup or change, never across a
// wait; it may be held while the database lock is taken, never the reverse.
// A session lock (`session_lock`) is held across waits by its holders.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "core/runtime/async_mutex.h"

namespace kelvo::pty {
class Proc;
}

namespace kelvo::sessions {

class ChatProc;

// A session's tracked processes in tracking order.
using Procs = std::vector<std::shared_ptr<pty::Proc>>;

// What the core runs for one session.
struct SessionProcs {
  // Every pseudo-terminal process of the session in tracking order (agent,
  // setup, teardown, "run:<name>" services, terminals). An exited process
  // stays until a new one of the same kind is tracked.
  Procs procs;
  // The terminal agent attached to the session (the last one tracked as the
  // agent); it may have exited.
  std::shared_ptr<pty::Proc> agent;
  // The running chat agent of a chat session.
  std::shared_ptr<ChatProc> chat;
};

class ProcessTable {
 public:
  // Registers a started process of the session (as its agent when
  // `is_agent`); exited processes of the same kind are dropped first. After
  // `shutdown` the process is killed instead and "shutting down" returned:
  // nothing would stop it when the core exits.
  Result<void> track(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool is_agent);
  bool is_tracked(std::string_view session_id, const pty::Proc& proc);
  // The session's attached terminal agent, running or not.
  std::shared_ptr<pty::Proc> agent(std::string_view session_id);
  std::shared_ptr<ChatProc> chat(std::string_view session_id);
  // A copy of the session's tracked processes.
  Procs procs_of(std::string_view session_id);
  // The tracked processes of every session, copied at one moment.
  std::unordered_map<std::string, Procs> snapshot();
  // The session's running process of `kind`, if any.
  std::shared_ptr<pty::Proc> running(std::string_view session_id, std::string_view kind);
  // Every tracked process of `kind` (running or not).
  Procs of_kind(std::string_view session_id, std::string_view kind);
  // Takes the session's entry out (its chat process is killed at once);
  // the caller stops the rest.
  SessionProcs take(std::string_view session_id);
  // Removes the session's entry; whether there was one.
  bool erase(std::string_view session_id);

  // Takes the whole map out and stops every process in it, without waiting
  // for them.
  void shutdown();
  // Whether `shutdown` has run: work cut short by it is left as stored, for
  // recovery at the next start, rather than recorded as a failure.
  bool shutting_down();

  // Marks the session's archive clean-up as running; false when one runs.
  bool begin_cleanup(std::string_view session_id);
  void end_cleanup(std::string_view session_id);

  // The lock that serialises starting things in one session's worktree;
  // the same one for as long as anybody holds or waits for it.
  std::shared_ptr<runtime::AsyncMutex> session_lock(std::string_view session_id);
  // How many session locks are kept now (for tests: they are dropped once
  // nobody holds them).
  std::size_t session_lock_entries();

 private:
  std::mutex mu_;
  bool shut_down_ = false;                                // guarded by mu_
  std::unordered_map<std::string, SessionProcs> table_;  // guarded by mu_
  // Sessions whose archive clean-up runs now.
  std::unordered_set<std::string> cleaning_;  // guarded by mu_

  static constexpr std::size_t kFirstLockSweep = 64;
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks_;  // guarded by locks_mu_
  std::size_t next_lock_sweep_ = kFirstLockSweep;                            // guarded by locks_mu_
};

}  // namespace kelvo::sessions
