// The session core: session records, their status and timeline, and what
// the core runs for them now.
//
// One `Sessions` exists per core, built at start-up (see core/app/services.h)
// and shared by the services above it: creation and setup, the agent, hooks,
// checkpoints, changes, services, archive ... each in its own folder, each
// reaching the records, the run-time map and the events through here.
//
// Conventions:
// - Recording and publishing never fail their caller: `record_event`,
//   `set_status`, `publish` and `attention` drop database failures.
//   Reading a session returns them, with `not_found("session")` for an
//   unknown id.
// - Locks: the status lock is taken before the database lock and held for
//   one status write; a session's publish lock is taken before the run-time
//   map's mutex and the database lock and held while its record is read and
//   published. Neither is held across a wait. The per-session lock
//   (`procs().session_lock`) serialises the operations that start things in
//   one session's worktree and is held across waits.
// - Every change that `get` shows is followed by a `session_updated`
//   whose record was read after the change.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api-types/event.h"
#include "api-types/session.h"
#include "base/page_allocator.h"
#include "base/result.h"
#include "config/repo_config.h"
#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/task_group.h"
#include "core/sessions/process_table.h"
#include "core/sessions/project_removals.h"
#include "core/sessions/session_row.h"
#include "core/sessions/session_services.h"
#include "core/sessions/status_change.h"
#include "core/sessions/store.h"

namespace kelvo::events {
class EventBus;
}
namespace kelvo::pty {
class Proc;
class Supervisor;
}  // namespace kelvo::pty
namespace kelvo::configs {
class ProjectConfigs;
struct Reading;
}  // namespace kelvo::configs

namespace kelvo::sessions {

// An ordered list of environment variables; a later pair replaces an
// earlier one of the same name when a process is started.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// One tracked process with its exit code read once for one record, so that
// every part of the record (processes, services, setup status) tells the
// same story about it.
struct ProcState {
  std::shared_ptr<pty::Proc> proc;
  std::optional<int> exit_code;
};
using ProcStates = std::vector<ProcState>;
// The states of every tracked process, by session id.
using RunningStates = std::unordered_map<std::string, ProcStates>;

class Sessions {
 public:
  // The core of one server. The git program is fixed here ($KELVO_GIT, else
  // "git"); the pseudo-terminal supervisor is new and owned by it.
  // Background tasks of the services run on `rt`, in the core's task group.
  static std::shared_ptr<Sessions> create(runtime::Runtime& rt, db::Db db, std::filesystem::path data_dir,
                                          std::shared_ptr<events::EventBus> events, std::string hook_command,
                                          std::shared_ptr<configs::ProjectConfigs> configs);
  ~Sessions();

  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // ---- Shared parts ------------------------------------------------------
  db::Db& db() { return store_.db(); }
  SessionStore& store() { return store_; }
  ProcessTable& procs() { return procs_; }
  // The projects being removed right now (see `ProjectRemovals`).
  ProjectRemovals& removals() { return removals_; }
  events::EventBus& events() { return *events_; }
  pty::Supervisor& pty() { return *pty_; }
  configs::ProjectConfigs& configs() { return *configs_; }
  // The group of every background task of the session services (setup
  // runs, watchers of agents and services, checkpoints, archive clean-ups,
  // titles): closed, cancelled and awaited in the exit sequence.
  runtime::TaskGroup& tasks() { return tasks_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& git_program() const { return git_; }
  const std::string& hook_command() const { return hook_command_; }

  // Held while a new session's branch and worktree folder are chosen and
  // its row is stored, and while an archived session's branch is checked
  // and deleted: a name is taken together with the row that holds it. Taken
  // before the database lock, never while holding another lock.
  runtime::AsyncMutex& names_lock() { return names_mu_; }

  // Held by the core around each git command that adds or removes a
  // worktree of the repository at `repo_root` (add, remove, prune) or that
  // reads the repository's list of worktrees while one may be removed
  // (branch -D). Git reads that list with no lock of its own and dies
  // ("Invalid path ...") when an entry vanishes under it, so two of these
  // at once in one repository could fail either. Held across the command's
  // wait and nothing else (a new session's setup takes it before reading
  // its row, so that queued setups hold nothing: see `Setup`); taken after
  // the naming lock where both are held (an archive's branch -D), never
  // before it.
  std::shared_ptr<runtime::AsyncMutex> worktrees_lock(const std::filesystem::path& repo_root) {
    return worktree_locks_.of(repo_root.native());
  }

  // The port the core listens on (0 until set); agents' hook URLs use it.
  void set_port(std::uint16_t port);
  std::uint16_t port() const;

  // The folder of a session's logs and run-time files:
  // <data dir>/logs/<session id>. Only computed; writers create it.
  std::filesystem::path state_dir(std::string_view session_id) const;

  // ---- Session records ---------------------------------------------------
  Result<SessionRow> load(std::string_view id);
  // `load` for work that needs the session's worktree or its agent: an
  // archived session is refused (`refuse_archived`).
  Result<SessionRow> load_live(std::string_view id);
  Result<types::Session> get(std::string_view id);
  // The sessions' records (what `get` gives each), newest activity first
  // and archived sessions only when asked for, as one compact JSON array
  // for answering many clients. The encoded list is kept and
  // handed out again, shared and immutable, while everything it was made
  // from is unchanged: the database (its change stamp: rows, agent-defined
  // services, setup events, trust approvals), the tracked processes and
  // their exits, each listed project's reading of kelvo.toml, and the
  // publishes since (every change a record shows is published, among them
  // the core's own files of the state folder). After a change, each
  // record's bytes are taken from the last body while the same holds for
  // that record alone: its row (`ListCache::Rows::versions`), its
  // processes and their exits, its project's trusted configuration, its
  // agent-defined services, its setup status and its session's publishes;
  // only the other records are encoded again. A body is never written
  // while anyone else can reach it.
  Result<std::shared_ptr<const PageString>> list_body(bool include_archived);
  // Builds the API record of a loaded row (what `get` gives): its
  // processes, setup status and services, the latter two from `cfg` (the
  // session's configuration when already at hand, else read here).
  types::Session view_of(const SessionRow& row, const config::RepoConfig* cfg = nullptr);
  // Publishes `session_updated` with the current record; silent when the
  // session cannot be loaded. One session's records are read and published
  // one at a time, so its last event shows its latest state.
  void publish(std::string_view id);
  // Sets the status and `last_error` (cleared without a message), refreshes
  // `updated_at` and publishes. An archived session keeps its status. For
  // callers that set a status outright (tests, tools); what happens to a
  // session goes through `observe` and `report` instead.
  void set_status(std::string_view id, types::SessionStatus status,
                  std::optional<std::string> last_error = std::nullopt);
  // Applies what a watcher of `proc` saw to the session's status by
  // `next_status`: the current status and the process's exit are read, and
  // the change written, under the status lock, so that nothing the process
  // showed overrides its exit once that is known. Publishes a change; gives
  // the new status, or nothing when the session keeps its status.
  std::optional<types::SessionStatus> observe(std::string_view id, const pty::Proc& proc, Signal seen,
                                              std::optional<std::string> last_error = std::nullopt);
  // The same for what the agent reported or the core saw itself (hooks,
  // the agent's start and exit, the setup): `last_error` is written with a
  // new status (and cleared without one).
  std::optional<types::SessionStatus> report(std::string_view id, Signal signal,
                                             std::optional<std::string> last_error = std::nullopt);
  // The same, giving the failure of storing the new status (a full disk, a
  // database locked by another program) rather than dropping it: the
  // stored session then keeps its status, for whoever must tell the change
  // again once storage takes it (the end of a chat turn).
  Result<std::optional<types::SessionStatus>> report_kept(std::string_view id, Signal signal,
                                                          std::optional<std::string> last_error = std::nullopt);
  // Whether the session's status, as last written here, waits for the
  // user (`waiting_for_input`): read from memory, for watchers and typed
  // keys that ask often. Only a change through `observe` or `report`
  // makes a session wait.
  bool waits_for_user(std::string_view id);
  // Records a timeline entry; the payload is stored as compact JSON with
  // object keys in byte order.
  void record_event(std::string_view session_id, std::string_view kind, const boost::json::value& payload);
  Result<void> set_agent_session_id(std::string_view id, std::string_view agent_session_id);
  // Marks the session unread and publishes `session_attention`, then
  // `session_updated`. Silent when the session cannot be loaded.
  void attention(std::string_view id, types::AttentionKind kind, std::string body);
  Result<void> mark_read(std::string_view id);
  // Stores `title` as `usable_title` gives it and publishes the record;
  // its refusal otherwise, and `refuse_archived`'s for an archived session
  // (whose title stays as it was archived with). Gives the record as `get`
  // shows it, read in the write's own transaction (nothing when no session
  // has the id); the event carries that same record. Reads kelvo.toml when
  // it changed.
  Result<std::optional<types::Session>> rename(std::string_view id, std::string_view title);
  // The title a rename stores: `title` without Unicode white space at
  // either end; "the title is empty" (Invalid) when nothing is left. Every
  // writer of a title, the generated one included, goes through it.
  static Result<std::string_view> usable_title(std::string_view title);
  // The live (not archived) session whose hook token is `token`;
  // NotFound "session" otherwise. The hook endpoints ask it before they
  // take a body.
  Result<std::string> session_for_token(std::string_view token);

  // ---- Run-time state ----------------------------------------------------
  // The attached terminal agent while it still runs.
  std::shared_ptr<pty::Proc> agent_proc_if_running(std::string_view session_id);

  // ---- Environment and configuration (environment.cpp) -------------------
  // The variables every process of the session gets: the six session
  // variables, the port variables and the project's allowed `[env]` entries
  // expanded against those.
  EnvList base_env(const SessionRow& row);
  // The same with the project's or the session's configuration already at
  // hand (only its `[env]` is read).
  EnvList base_env(const SessionRow& row, const config::RepoConfig& cfg);
  // The project's trusted configuration plus the services agents defined
  // for this session (the project's own win on equal names).
  config::RepoConfig session_config(const SessionRow& row);
  // The same over the project's trusted configuration already at hand.
  config::RepoConfig session_config(const SessionRow& row, config::RepoConfig trusted);
  // The same with the session's services already read.
  static config::RepoConfig session_config(config::RepoConfig trusted, ServiceMap services);
  bool config_needs_approval(std::string_view session_id);
  // The services agents defined for this session (kv "session_services:"
  // and the session id); empty when absent or when any entry is unusable.
  std::map<std::string, config::RunService> session_services(std::string_view session_id);

 private:
  Sessions(runtime::Runtime& rt, db::Db db, std::filesystem::path data_dir, std::shared_ptr<events::EventBus> events,
           std::string hook_command, std::shared_ptr<configs::ProjectConfigs> configs);

  // Sets `setup_status` from the configuration, the processes and the
  // `setup.exit` file; true when only the session's latest `setup` event can
  // tell, which the caller then reads.
  bool fill_setup_status(types::Session& session, const config::RepoConfig& cfg, const ProcStates& procs);
  // Replaces `services` with the states of the configuration's services and
  // of those in `defined` (the agent-defined ones not yet merged into `cfg`,
  // or null).
  void fill_services(types::Session& session, const SessionRow& row, const config::RepoConfig& cfg,
                     const ServiceMap* defined, const ProcStates& procs);
  // The record `publish` and `attention` send: `view_of` over the project's
  // last reading of kelvo.toml, so that no file is read on their thread.
  types::Session published_view(const SessionRow& row);
  // `observe` and `report`: the decision and its write under the status
  // lock, then the publish. `watched`: the process a watcher observes, whose
  // exit is read under the lock (none for a report).
  Result<std::optional<types::SessionStatus>> transition(std::string_view id, Signal signal,
                                                         const std::optional<std::string>& last_error,
                                                         const pty::Proc* watched);
  // The publish lock of one session.
  std::mutex& publish_lock(std::string_view id);
  // The place of a session's publish counter in `published_`.
  std::size_t published_index(std::string_view id) const;
  // Counts a publish of the session, before its record is read.
  void count_publish(std::string_view id);

  // One tracked process as an encoded list shows it.
  struct ProcKey {
    std::string session_id;
    std::string proc_id;
    std::optional<int> exit_code;
    bool operator==(const ProcKey&) const = default;
  };
  using ReadingList = std::vector<std::pair<std::string, std::shared_ptr<const configs::Reading>>>;
  // One project's trusted configuration as an encoded list used it; the
  // version stays while later listings find the same configuration.
  struct ListedConfig {
    std::string project_id;
    config::RepoConfig trusted;
    std::uint64_t version = 0;
  };
  // One record of an encoded list: where its bytes are in the body and
  // what they were made from. By the row's place in the rows read
  // (`ListCache::Rows::read`); the row's version tells whether the row
  // there now is the same.
  struct EncodedRecord {
    std::uint64_t row_version = 0;
    std::uint64_t config_version = 0;  // its project's; 0 for an archived session
    std::uint32_t config_at = 0;       // its project's in `ListSources::configs`, unless archived
    std::uint32_t published_at = 0;    // its publish counter's place in `published_`
    std::uint64_t published = 0;       // its publish counter before anything was read
    std::uint32_t procs_at = 0;        // its processes in `ListSources::procs`
    std::uint32_t procs_count = 0;
    std::optional<types::SetupStatus> setup;
    bool setup_from_event = false;  // the setup status rests on its latest `setup` event
    std::size_t at = 0;             // its bytes in the body
    std::size_t size = 0;
  };
  // What one encoded list was made from.
  struct ListSources {
    // The rows read at one change stamp, not held: while a body is kept
    // its rows may go, so that the next reading never adds to them.
    std::weak_ptr<const ListCache::Rows> rows;
    std::size_t count = 0;        // of the rows
    std::uint64_t publishes = 0;  // `publishes_` before anything was read
    std::vector<ProcKey> procs;   // by session id, each session's in tracking order
    ReadingList readings;         // each listed project's, by root path
    std::vector<ListedConfig> configs;  // each listed project's trusted view
    ServicesBySession services;   // the agent-defined services of the rows
    std::vector<EncodedRecord> records;  // by the rows' place in `read`
  };
  struct EncodedList {
    ListSources sources;
    // Never written once made: its last holder hands it back to `bodies_`.
    std::shared_ptr<PageString> body;
  };

  // The states of every tracked process, each exit code read once.
  RunningStates running_states();
  static std::vector<ProcKey> proc_keys(const RunningStates& running);
  // Whether every reading is still the project's current one.
  bool readings_current(const ReadingList& readings);

  SessionStore store_;
  ProcessTable procs_;
  ProjectRemovals removals_;
  runtime::TaskGroup tasks_;
  std::string git_;
  std::filesystem::path data_dir_;
  std::shared_ptr<events::EventBus> events_;
  std::shared_ptr<pty::Supervisor> pty_;
  std::shared_ptr<configs::ProjectConfigs> configs_;
  std::string hook_command_;
  // "<data dir>/logs/": the state folders' common prefix.
  std::string logs_prefix_;

  // Serialises status writes: a watcher's decision and the exit of its
  // process are applied one after the other (see `observe`).
  std::mutex status_mu_;
  // Sessions whose last status written by `set_status` or `transition`
  // is `waiting_for_input`. One archived meanwhile may stay listed, which
  // only costs a read.
  std::set<std::string, std::less<>> waiting_;  // guarded by status_mu_
  // Publish locks, chosen by a hash of the session id: a fixed set that
  // never grows, shared by unrelated sessions now and then.
  std::array<std::mutex, 16> publish_mu_;
  // Bumped at each publish, before its record is read.
  std::atomic<std::uint64_t> publishes_{0};
  // The same by a hash of the session id: a kept record is encoded again
  // once its session (or one sharing its counter) published since.
  std::array<std::atomic<std::uint64_t>, 256> published_{};
  // Numbers the trusted configurations listings use (`ListedConfig`).
  std::atomic<std::uint64_t> config_versions_{0};

  std::mutex encoded_mu_;
  std::shared_ptr<const EncodedList> encoded_[2];  // by include_archived; guarded by encoded_mu_
  // Bodies of lists that nobody holds any more, by include_archived, for
  // the next list to be written into. A body comes back here only from the
  // deleter its last holder runs (a kept list, a listing reading it, an
  // answer being sent), so the pool's lock alone orders every read of a
  // body before it is written again. Why a pool beside the page allocator
  // the bodies are mapped with: base/page_allocator.h.
  struct BodyPool {
    std::mutex mu;
    std::unique_ptr<PageString> free[2];  // guarded by mu
  };
  const std::shared_ptr<BodyPool> bodies_ = std::make_shared<BodyPool>();

  runtime::AsyncMutex names_mu_;
  // By repository root (see `worktrees_lock`).
  runtime::KeyedAsyncMutex worktree_locks_;

  mutable std::mutex port_mu_;
  std::uint16_t port_ = 0;  // guarded by port_mu_
};

}  // namespace kelvo::sessions
