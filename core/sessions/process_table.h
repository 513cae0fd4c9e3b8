// The run-time map: what the core runs for each session right now, and the
// per-session locks that serialise starting things in a session's worktree
// and starting its chat process.
//
// Entries are made by the first tracked process (or chat process, or item
// counter) of a session and removed by archiving or shutdown; nothing here
// touches the database or waits.
//
// Locks: the table's mutex is held for one lookup or change, never across a
// wait; it may be held while the database lock is taken, never the reverse.
// A session lock (`session_lock`) and a chat lock (`chat_lock`) are held
// across waits by their holders.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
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
#include "core/sessions/item_counter.h"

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
  // The attached agent was started without a prompt and has not reported
  // its start yet: when it does, it waits for the user.
  bool agent_awaits_user = false;
  // The chat agent of a chat session, the last one registered; it may have
  // ended.
  std::shared_ptr<ChatProc> chat;
  // The session's chat item counter, once a chat process needed it.
  ItemCounter items;
};

// Locks by session id, each the same one for as long as anybody holds or
// waits for it, and dropped once nobody does.
class SessionLocks {
 public:
  std::shared_ptr<runtime::AsyncMutex> get(std::string_view session_id);
  // How many locks are kept now.
  std::size_t entries();

 private:
  static constexpr std::size_t kFirstSweep = 64;
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks_;  // guarded by mu_
  std::size_t next_sweep_ = kFirstSweep;                                     // guarded by mu_
};

class ProcessTable {
 public:
  // Registers a started process of the session (as its agent when
  // `is_agent`); exited processes of the same kind are dropped first. After
  // `shutdown` the process is killed instead and "shutting down" returned:
  // nothing would stop it when the core exits.
  Result<void> track(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool is_agent);
  // `track` of the session's agent, noting under the same lock whether it
  // was started without a prompt (`awaits_user`).
  Result<void> track_agent(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool awaits_user);
  // Whether the attached agent was started without a prompt and this is the
  // first time its start is asked about: true once per start, false after.
  bool take_agent_awaits_user(std::string_view session_id);
  bool is_tracked(std::string_view session_id, const pty::Proc& proc);
  // Puts a started chat process into the session's chat slot; the handle it
  // replaces is released, not stopped. After `shutdown` the process is
  // killed instead and "shutting down" returned, as by `track`.
  Result<void> track_chat(std::string_view session_id, std::shared_ptr<ChatProc> proc);
  // Empties the session's chat slot when it still holds `proc`, so that the
  // handle (and its descriptors) goes with its last other holder.
  void drop_chat(std::string_view session_id, const ChatProc& proc);
  // The session's attached terminal agent, running or not.
  std::shared_ptr<pty::Proc> agent(std::string_view session_id);
  // The session whose attached terminal agent `proc` is, if any.
  std::optional<std::string> session_of_agent(const pty::Proc& proc);
  // The session's chat process, running or not.
  std::shared_ptr<ChatProc> chat(std::string_view session_id);
  // The session's chat item counter; null until one was set.
  ItemCounter item_counter(std::string_view session_id);
  // The session's chat item counter, set to `next` when it has none yet: a
  // counter, once set, is never replaced while the entry lives.
  ItemCounter item_counter(std::string_view session_id, std::uint64_t next);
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
  // The lock held from looking for a session's live chat process to
  // registering a new one, and while a process's end is being told, so
  // that a session starts one chat process at a time and a late end never
  // overwrites a new turn's status. Kept like the session lock.
  std::shared_ptr<runtime::AsyncMutex> chat_lock(std::string_view session_id);

 private:
  std::mutex mu_;
  bool shut_down_ = false;                                // guarded by mu_
  std::unordered_map<std::string, SessionProcs> table_;  // guarded by mu_
  // Sessions whose archive clean-up runs now.
  std::unordered_set<std::string> cleaning_;  // guarded by mu_

  SessionLocks session_locks_;
  SessionLocks chat_locks_;

  // `track` with mu_ held.
  Result<void> track_locked(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool is_agent,
                            bool awaits_user);
};

}  // namespace kelvo::sessions
