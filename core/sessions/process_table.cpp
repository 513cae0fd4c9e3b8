/*
 * Keeps, per session id, the tracked processes, attached agent, chat process and item counter in
 * one map under one mutex. Registering creates an entry on demand, while plain lookups use find,
 * so asking about an unknown session adds nothing. Lookups hand out shared pointers, so a caller
 * can go on using a process after its entry is gone. Shutdown sets its flag and empties the map in
 * one locked step, and registration checks that flag under the same mutex, so a process is either
 * in the map that shutdown stops or killed on arrival.
 */
#include "core/sessions/process_table.h"

#include <algorithm>
#include <utility>

#include "core/pty/proc.h"
#include "core/sessions/chat_proc.h"

namespace kelvo::sessions {

Result<void> ProcessTable::track(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool is_agent) {
  std::lock_guard lock(mu_);
  return track_locked(session_id, std::move(proc), is_agent, false);
}

Result<void> ProcessTable::track_agent(std::string_view session_id, std::shared_ptr<pty::Proc> proc,
                                       bool awaits_user) {
  std::lock_guard lock(mu_);
  return track_locked(session_id, std::move(proc), true, awaits_user);
}

Result<void> ProcessTable::track_locked(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool is_agent,
                                        bool awaits_user) {
  if (shut_down_) {
    proc->kill();
    return Error::unavailable("shutting down");
  }
  SessionProcs& entry = table_[std::string(session_id)];
  // Only exited processes of the new one's kind go, so a running one of that kind stays beside it.
  // With an exited and a live "run:web" tracked, adding a third leaves two.
  std::erase_if(entry.procs, [&](const std::shared_ptr<pty::Proc>& p) {
    return p->kind() == proc->kind() && p->exit_code().has_value();
  });
  // Copied, not moved, since the agent slot below may take the pointer too. An agent therefore
  // sits in both places, and sweeping it from the list later leaves the agent slot valid.
  entry.procs.push_back(proc);
  if (is_agent) {
    entry.agent = std::move(proc);
    entry.agent_awaits_user = awaits_user;
  }
  return ok();
}

bool ProcessTable::take_agent_awaits_user(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  // Reading and clearing happen under one lock, so of two concurrent callers only one gets true.
  // The end check comes first because the exchange dereferences the iterator.
  return it != table_.end() && std::exchange(it->second.agent_awaits_user, false);
}

Result<void> ProcessTable::track_chat(std::string_view session_id, std::shared_ptr<ChatProc> proc) {
  // Locals are destroyed in reverse order, so declaring this before the lock guard is what makes
  // the release, and a destructor it may trigger, run unlocked.
  std::shared_ptr<ChatProc> replaced;  // released after the mutex
  std::lock_guard lock(mu_);
  if (shut_down_) {
    proc->kill();
    return Error::unavailable("shutting down");
  }
  replaced = std::exchange(table_[std::string(session_id)].chat, std::move(proc));
  return ok();
}

void ProcessTable::drop_chat(std::string_view session_id, const ChatProc& proc) {
  std::shared_ptr<ChatProc> dropped;  // released after the mutex
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  // Compared by identity, so a late call for an old process leaves a newer one in the slot alone.
  if (it == table_.end() || it->second.chat.get() != &proc) return;
  dropped = std::move(it->second.chat);
}

bool ProcessTable::is_tracked(std::string_view session_id, const pty::Proc& proc) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  if (it == table_.end()) return false;
  return std::any_of(it->second.procs.begin(), it->second.procs.end(),
                     [&](const auto& p) { return p.get() == &proc; });
}

std::shared_ptr<pty::Proc> ProcessTable::agent(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  return it == table_.end() ? nullptr : it->second.agent;
}

std::optional<std::string> ProcessTable::session_of_agent(const pty::Proc& proc) {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : table_) {
    if (entry.agent.get() == &proc) return id;
  }
  return std::nullopt;
}

std::shared_ptr<ChatProc> ProcessTable::chat(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  return it == table_.end() ? nullptr : it->second.chat;
}

ItemCounter ProcessTable::item_counter(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  return it == table_.end() ? nullptr : it->second.items;
}

ItemCounter ProcessTable::item_counter(std::string_view session_id, std::uint64_t next) {
  std::lock_guard lock(mu_);
  // This creates the session's entry even when no process is tracked. If a first call passes 5 and
  // a later one 9, the second gets the counter that was created with 5.
  ItemCounter& items = table_[std::string(session_id)].items;
  if (!items) items = std::make_shared<std::atomic<std::uint64_t>>(next);
  return items;
}

Procs ProcessTable::procs_of(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  return it == table_.end() ? Procs() : it->second.procs;
}

std::unordered_map<std::string, Procs> ProcessTable::snapshot() {
  std::unordered_map<std::string, Procs> out;
  std::lock_guard lock(mu_);
  out.reserve(table_.size());
  for (const auto& [id, entry] : table_) out.emplace(id, entry.procs);
  return out;
}

std::shared_ptr<pty::Proc> ProcessTable::running(std::string_view session_id, std::string_view kind) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  if (it == table_.end()) return nullptr;
  for (const auto& p : it->second.procs) {
    // The list is in tracking order, so with several of a kind running the earliest tracked wins.
    if (p->kind() == kind && !p->exit_code()) return p;
  }
  return nullptr;
}

Procs ProcessTable::of_kind(std::string_view session_id, std::string_view kind) {
  Procs out;
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(session_id));
  if (it == table_.end()) return out;
  for (const auto& p : it->second.procs) {
    if (p->kind() == kind) out.push_back(p);
  }
  return out;
}

SessionProcs ProcessTable::take(std::string_view session_id) {
  SessionProcs taken;
  std::lock_guard lock(mu_);
  if (auto it = table_.find(std::string(session_id)); it != table_.end()) {
    taken = std::move(it->second);
    table_.erase(it);
    // Only the chat process is killed here, still under the mutex; the others go back to the
    // caller running. Tracking after this starts a fresh entry.
    if (taken.chat) taken.chat->kill();
  }
  return taken;
}

bool ProcessTable::erase(std::string_view session_id) {
  std::lock_guard lock(mu_);
  return table_.erase(std::string(session_id)) > 0;
}

void ProcessTable::shutdown() {
  std::unordered_map<std::string, SessionProcs> taken;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    taken.swap(table_);
  }
  for (auto& [id, entry] : taken) {
    if (entry.chat) entry.chat->kill();
    // Agents need no kill of their own: each was also put in this list when tracked, and leaves it
    // only once exited.
    for (const auto& proc : entry.procs) proc->kill();
  }
}

bool ProcessTable::shutting_down() {
  std::lock_guard lock(mu_);
  return shut_down_;
}

bool ProcessTable::begin_cleanup(std::string_view session_id) {
  std::lock_guard lock(mu_);
  // False when the id is already marked. The marks live apart from the process map, so taking or
  // erasing the session's entry does not clear them.
  return cleaning_.insert(std::string(session_id)).second;
}

void ProcessTable::end_cleanup(std::string_view session_id) {
  std::lock_guard lock(mu_);
  cleaning_.erase(std::string(session_id));
}

std::shared_ptr<runtime::AsyncMutex> ProcessTable::session_lock(std::string_view session_id) {
  return session_locks_.get(session_id);
}

std::size_t ProcessTable::session_lock_entries() { return session_locks_.entries(); }

std::shared_ptr<runtime::AsyncMutex> ProcessTable::chat_lock(std::string_view session_id) {
  return chat_locks_.get(session_id);
}

std::shared_ptr<runtime::AsyncMutex> SessionLocks::get(std::string_view session_id) {
  std::lock_guard lock(mu_);
  // An entry lives only while someone holds or waits for its lock: a new
  // one made after the last holder let go serialises just as well. Dead
  // entries are swept whenever the table has doubled, so it stays as large
  // as the number of sessions busy at once, not of all sessions ever seen.
  if (locks_.size() >= next_sweep_) {
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    // With 40 entries left after a sweep the next comes at 80; with 10 left it stays at 64.
    next_sweep_ = std::max<std::size_t>(kFirstSweep, 2 * locks_.size());
  }
  auto& slot = locks_[std::string(session_id)];
  auto held = slot.lock();
  // The table keeps only a weak pointer, so the new mutex needs this strong one to survive until
  // the return. Callers must keep the result for as long as they hold or wait for the lock.
  if (!held) {
    held = std::make_shared<runtime::AsyncMutex>();
    slot = held;
  }
  return held;
}

std::size_t SessionLocks::entries() {
  std::lock_guard lock(mu_);
  // Counts expired entries that no sweep has removed yet.
  return locks_.size();
}

}  // namespace kelvo::sessions
