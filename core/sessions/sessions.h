// The session service: projects, sessions and everything the core runs for
// them.
//
// One `Sessions` exists per core, built at start-up by `Sessions::create`
// and shared by every request handler and background task. Its member
// functions are defined over several source files by topic (sessions.cpp for
// records and run-time state, sessions_create.cpp, sessions_setup.cpp,
// sessions_agent.cpp, sessions_hooks.cpp, sessions_recovery.cpp,
// sessions_projects.cpp, sessions_settings.cpp, sessions_trust.cpp, ...).
//
// Conventions:
// - Recording and publishing never fail their caller: `event`,
//   `set_status`, `publish` and `attention` drop database failures.
//   Reading a session returns them, with `not_found("session")` for an
//   unknown id.
// - Locks: the runtime mutex (the map of `Runtime` entries) may be held
//   while the database lock is taken, never the reverse; neither is held
//   across a wait. The per-session lock (`session_lock`) serialises the
//   operations that start things in one session's worktree (the agent,
//   services, checkpoints and restores) and is held across waits. The
//   naming lock (`names_mu_`) is held across git queries while a new
//   session's names are chosen and its row stored; it is taken before the
//   database lock, never while holding another lock.
//   The status lock is taken before the database lock and held for one
//   status write; a session's publish lock is taken before the runtime
//   mutex and the database lock and held while its record is read and
//   published. Neither is held across a wait.
// - Every change that `get` shows is followed by a `session_updated`
//   whose record was read after the change.
// - Detached tasks hold a shared handle on the service
//   (`shared_from_this`), so the service lives as long as any of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "api-types/chat.h"
#include "api-types/event.h"
#include "api-types/git.h"
#include "api-types/project.h"
#include "api-types/session.h"
#include "api-types/settings.h"
#include "api-types/system.h"
#include "base/result.h"
#include "config/repo_config.h"
#include "core/db/db.h"
#include "core/git/change_records.h"
#include "core/projects/config_cache.h"
#include "core/runtime/async_mutex.h"
#include "core/sessions/list_cache.h"
#include "core/sessions/runtime_entry.h"
#include "core/sessions/session_row.h"
#include "core/sessions/session_services.h"
#include "core/sessions/status_change.h"
#include "core/sessions/trust/review.h"
#include "core/sessions/trust/state.h"

namespace kelvo::events {
class EventBus;
}
namespace kelvo::pty {
class Proc;
class Supervisor;
struct Subscription;
}  // namespace kelvo::pty
namespace kelvo::adapters {
struct Heuristics;
}
namespace kelvo::git {
class Git;
}

namespace kelvo::sessions {

using boost::asio::awaitable;

// An ordered list of environment variables; a later pair replaces an
// earlier one of the same name when a process is started.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// A session's tracked processes in tracking order.
using Procs = std::vector<std::shared_ptr<pty::Proc>>;

// One tracked process with its exit code read once for one record, so that
// every part of the record (processes, services, setup status) tells the
// same story about it.
struct ProcState {
  std::shared_ptr<pty::Proc> proc;
  std::optional<int> exit_code;
};
using ProcStates = std::vector<ProcState>;

class Sessions : public std::enable_shared_from_this<Sessions> {
 public:
  // The service of one core. The git program is fixed here ($KELVO_GIT,
  // else "git"); the pseudo-terminal supervisor is new and owned by it.
  static std::shared_ptr<Sessions> create(db::Db db, std::filesystem::path data_dir,
                                          std::shared_ptr<events::EventBus> events,
                                          std::string hook_command);
  ~Sessions();

  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // ---- Shared parts ------------------------------------------------------
  db::Db& db() { return db_; }
  events::EventBus& events() { return *events_; }
  pty::Supervisor& pty() { return *pty_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& git_program() const { return git_; }
  const std::string& hook_command() const { return hook_command_; }
  // Each project's kelvo.toml as last read: every reading of the file goes
  // through it.
  projects::ConfigCache& configs() { return configs_; }

  // The port the core listens on (0 until set); agents' hook URLs use it.
  void set_port(std::uint16_t port);
  std::uint16_t port() const;

  // Whether session titles may be written by an agent (off until start-up
  // turns it on unless KELVO_NO_AI_TITLES is set).
  void set_ai_titles_allowed(bool allowed) { ai_titles_allowed_ = allowed; }
  bool ai_titles_allowed() const { return ai_titles_allowed_; }

  // The folder of a session's logs and run-time files:
  // <data dir>/logs/<session id>. Only computed; writers create it.
  std::filesystem::path state_dir(std::string_view session_id) const;

  // The lock that serialises starting things in one session's worktree;
  // the same one for as long as anybody holds or waits for it.
  std::shared_ptr<runtime::AsyncMutex> session_lock(std::string_view session_id);
  // How many session locks are kept now (for tests: they are dropped once
  // nobody holds them).
  std::size_t session_lock_entries();

  // ---- Session records (sessions.cpp) ------------------------------------
  Result<SessionRow> load(std::string_view id);
  Result<types::Session> get(std::string_view id);
  // Newest activity first; archived sessions only when asked for.
  Result<std::vector<types::Session>> list(bool include_archived);
  // Publishes `session_updated` with the current record; silent when the
  // session cannot be loaded. One session's records are read and published
  // one at a time, so its last event shows its latest state.
  void publish(std::string_view id);
  // Sets the status and `last_error` (cleared without a message), refreshes
  // `updated_at` and publishes. An archived session keeps its status.
  void set_status(std::string_view id, types::SessionStatus status,
                  std::optional<std::string> last_error = std::nullopt);
  // Applies what a watcher of `proc` saw to the session's status by
  // `next_status`: the current status and the process's exit are read, and
  // the change written, under the status lock, so that nothing the process
  // showed overrides its exit once that is known. Publishes a change; gives
  // the new status, or nothing when the session keeps its status.
  std::optional<types::SessionStatus> observe(std::string_view id, const pty::Proc& proc, Observation seen);
  // Records a timeline entry; the payload is stored as compact JSON with
  // object keys in byte order.
  void event(std::string_view session_id, std::string_view kind, const boost::json::value& payload);
  Result<void> set_agent_session_id(std::string_view id, std::string_view agent_session_id);
  // Marks the session unread and publishes `session_attention`, then
  // `session_updated`. Silent when the session cannot be loaded.
  void attention(std::string_view id, types::AttentionKind kind, std::string body);
  Result<void> mark_read(std::string_view id);

  // ---- Run-time state (sessions.cpp) --------------------------------------
  // Registers a started process of the session (as its agent when
  // `is_agent`); exited processes of the same kind are dropped first. After
  // `shutdown` the process is killed instead and "shutting down" returned:
  // nothing would stop it when the core exits.
  Result<void> track(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool is_agent);
  // Whether `proc` is still in the session's run-time entry.
  bool is_tracked(std::string_view session_id, const pty::Proc& proc);
  // The session's attached terminal agent, running or not.
  std::shared_ptr<pty::Proc> agent_proc(std::string_view session_id);
  // The attached terminal agent while it still runs.
  std::shared_ptr<pty::Proc> agent_proc_if_running(std::string_view session_id);
  // The session's running chat process.
  std::shared_ptr<chat::ChatProc> chat_proc(std::string_view session_id);
  // Takes the whole run-time map out and stops every process in it,
  // without waiting for them and without touching the database.
  void shutdown();
  // Whether `shutdown` has run: work cut short by it is left as stored, for
  // recovery at the next start, rather than recorded as a failure.
  bool shutting_down();

  // ---- Environment and configuration (sessions_env.cpp) ------------------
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
  bool config_needs_approval(std::string_view session_id);
  // The services agents defined for this session (kv "session_services:"
  // and the session id); empty when absent or when any entry is unusable.
  std::map<std::string, config::RunService> session_services(std::string_view session_id);

  // ---- Creation (sessions_create.cpp) ------------------------------------
  // Checks the request, stores the session as `setting_up` with its ports
  // and starts the detached setup; answers at once.
  awaitable<Result<types::Session>> create_with(types::CreateSession request, std::string owner,
                                                std::optional<std::pair<std::string, std::string>> team);

  // ---- Setup (sessions_setup.cpp) ----------------------------------------
  // The detached setup task of a new session.
  awaitable<void> setup_and_launch(std::string session_id);
  // Runs a `[setup]` or `[teardown]` script in a pseudo-terminal and waits
  // for its exit code.
  awaitable<Result<int>> run_script(const SessionRow& row, std::string kind, std::string script,
                                    std::optional<std::vector<std::string>> shell);
  // Runs the `[setup]` script again on request; gives its exit code.
  awaitable<Result<int>> run_setup(std::string session_id);

  // ---- Agent (sessions_agent.cpp) ----------------------------------------
  awaitable<Result<void>> start_agent(std::string session_id, bool resume);
  // Terminal input is handed to the agent's writer and not awaited; a
  // writer holding too much unread input refuses it at once with the
  // `Conflict` "the agent is not reading its input; try again later".
  awaitable<Result<void>> send_input(std::string session_id, std::string text);
  awaitable<Result<void>> interrupt(std::string session_id);

  // ---- Hooks (sessions_hooks.cpp) ----------------------------------------
  // Turns one hook event of an agent into a timeline entry, a status and
  // attention. "StopFailure" (a turn that ended in an error) ends the turn
  // as "Stop" does, with the error's text as the session's message and as
  // an `error` attention.
  awaitable<Result<void>> hook(std::string token, boost::json::value payload);
  // The live (not archived) session whose hook token is `token`;
  // NotFound "session" otherwise. The hook endpoints ask it before they
  // take a body.
  Result<std::string> session_for_token(std::string_view token);

  // ---- Agent tools (sessions_tools.cpp) ----------------------------------
  // Runs one tool call of the agent whose hook token is `token`: the
  // session is looked up first (NotFound "session" for an unknown or
  // archived one), then the tool by its exact name ("unknown tool {name}"
  // for a name it does not know). Gives the text the agent reads.
  awaitable<Result<std::string>> call_tool(std::string token, std::string name, boost::json::value args);

  // ---- Recovery (sessions_recovery.cpp) ----------------------------------
  // Puts the stored state in line with a fresh start; gives the number of
  // sessions reset to idle.
  Result<std::uint64_t> recover();

  // ---- Projects (sessions_projects.cpp) ----------------------------------
  awaitable<Result<types::Project>> add_project(std::string path, std::string owner, bool init);
  Result<std::vector<types::Project>> projects();
  Result<types::Project> project(std::string_view id);
  Result<types::Project> update_project(std::string_view id, const types::UpdateProject& update);

  // ---- Settings and agents (sessions_settings.cpp) -----------------------
  types::Settings settings();
  Result<types::Settings> save_settings(types::Settings settings);
  std::optional<std::string> claude_bin();
  void set_codex_bin(std::optional<std::string> path);
  std::optional<std::string> codex_bin();
  // The agents offered (with a project: its trusted custom agents too), in
  // registry order. Blocks while the version probes run, all at once, so
  // for at most one probe's time limit: call it off the runtime's threads.
  Result<std::vector<types::AgentInfo>> agents(std::optional<std::string> project_id);

  // ---- Configuration trust (sessions_trust.cpp) --------------------------
  std::optional<trust::Approval> stored_approval(std::string_view project_id);
  // The trust state of one reading of the project's configuration.
  trust::TrustState trust_state_of(std::string_view project_id, const config::RepoConfig& cfg);
  // The project's configuration as loaded, with its trust state.
  std::pair<config::RepoConfig, trust::TrustState> trust_state(std::string_view project_id,
                                                               const std::string& root_path);
  config::RepoConfig trusted_config(std::string_view project_id, const std::string& root_path);
  Result<void> record_approval(std::string_view project_id, const std::string& root_path);
  Result<types::Project> approve_config(std::string_view project_id, std::string_view fingerprint);
  Result<trust::ConfigTrust> config_trust(std::string_view project_id);
  void publish_config_change(std::string_view project_id);

  // ---- A session's changes (sessions_changes.cpp, sessions_commit.cpp) --
  // The worktree's changes against the session's base commit (its base ref
  // when none was recorded); "the session's worktree is missing ({path})"
  // when there is no worktree (as for `diff`).
  awaitable<Result<std::vector<git::ChangedFile>>> changed_files(std::string session_id);
  // One file at the session's base and in the worktree now.
  awaitable<Result<git::FileDiff>> diff(std::string session_id, std::string path);
  // Stages everything and commits with the user's own identity; gives the
  // new commit id.
  awaitable<Result<std::string>> commit(std::string session_id, std::string message);

  // ---- Publishing (sessions_publish.cpp) ---------------------------------
  // Pushes the session's branch to `origin`; gives git's output.
  awaitable<Result<std::string>> push(std::string session_id);
  // Pushes, opens a pull request with `gh` and stores its address.
  awaitable<Result<types::Session>> create_pr(std::string session_id, types::CreatePr request);
  // Asks `gh` for the state of the session's pull request.
  awaitable<Result<types::PrStatus>> pr_status(std::string session_id);

  // ---- Checkpoints (sessions_checkpoints.cpp) ----------------------------
  // <data dir>/logs/<session id>/checkpoint.index; only composed.
  std::filesystem::path checkpoint_index(std::string_view session_id) const;
  // A snapshot of the worktree now; nothing when it equals the last one,
  // the worktree is gone or the session is archived.
  awaitable<Result<std::optional<types::Checkpoint>>> checkpoint(std::string session_id, std::string label);
  // Takes an automatic checkpoint of the session's worktree in the
  // background; the caller learns nothing of the outcome.
  void checkpoint_later(std::string session_id, std::string label);
  // Newest first.
  Result<std::vector<types::Checkpoint>> checkpoints(std::string_view session_id);
  // Puts the worktree's files back to checkpoint `seq`, after a "Before
  // restore" snapshot.
  awaitable<Result<void>> restore_checkpoint(std::string session_id, std::int64_t seq);

  // ---- Services and terminals (sessions_services.cpp, sessions_terminal.cpp)
  // Starts the `[run]` service `name` of the session's effective
  // configuration in a pseudo-terminal; a running one is left alone.
  awaitable<Result<void>> start_service(std::string session_id, std::string name);
  // Stops every process of the service; never fails.
  Result<void> stop_service(std::string_view session_id, std::string_view name);
  // Adds or replaces a service an agent defined for its own session.
  Result<void> add_session_service(std::string_view session_id, std::string name, config::RunService service);
  // The session's running shell terminal, started when there is none; gives
  // its process id.
  awaitable<Result<std::string>> open_terminal(std::string session_id);

  // ---- Uploads and review comments (sessions_uploads.cpp,
  // sessions_comments.cpp) -------------------------------------------------
  Result<types::Upload> save_upload(std::optional<std::string> project_id, std::string_view name,
                                    std::string_view bytes);
  std::optional<std::filesystem::path> find_upload(std::string_view id, std::string_view name) const;
  awaitable<Result<void>> send_comments(std::string session_id, std::vector<types::ReviewComment> comments);

  // ---- End of a session's and a project's life (sessions_archive.cpp,
  // sessions_remove_project.cpp, sessions_workspace.cpp) --------------------
  // Stops the session and marks it archived; the clean-up (teardown,
  // worktree, branch, checkpoint refs, ports) runs in the background and
  // leaves alone a folder or branch that another live session's row names.
  // An archived session whose worktree is still there gets the clean-up
  // again.
  awaitable<Result<void>> archive(std::string session_id, bool discard_changes, bool delete_branch);
  // Marks the team archived once none of its sessions is live.
  void archive_team_row(std::string_view team_id);
  // How long the clean-up waits for a teardown script (120 s; tests
  // shorten it).
  void set_teardown_limit(std::chrono::milliseconds limit) { teardown_limit_ = limit; }
  awaitable<Result<void>> remove_project(std::string project_id, bool archive_sessions, bool discard_changes);
  awaitable<Result<types::Project>> create_workspace(types::CreateWorkspace request, std::string owner);

  // ---- Chat neighbours (sessions_chat.cpp) -------------------------------
  awaitable<Result<void>> chat_send(std::string session_id, std::string text);
  awaitable<Result<void>> launch_chat(std::string session_id);
  // The stored transcript in `seq` order.
  Result<std::vector<types::ChatItem>> chat_items(std::string_view id);
  // The highest stored `seq`; 0 without items or on failure.
  std::uint64_t chat_max_seq(std::string_view id);
  // Stores the item (replacing one with the same `seq`) when `persist`, then
  // publishes `chat_item`. Never fails.
  void chat_emit(std::string_view id, types::ChatItem item, bool persist);
  // Asks an agent for a short title in the background when the session's
  // prompt is long enough and AI titles are allowed.
  void generate_title_later(std::string session_id);
  Result<void> rename(std::string_view id, std::string_view title);

 private:
  Sessions(db::Db db, std::filesystem::path data_dir, std::shared_ptr<events::EventBus> events,
           std::string hook_command);

  // Whether a new session may not take the branch or worktree folder
  // (sessions_create.cpp); asked under `names_mu_`.
  awaitable<Result<bool>> branch_taken(const git::Git& repo, std::string project_id, std::string branch);
  Result<bool> folder_taken(const std::filesystem::path& worktree);

  // Checkpoints and restores hold the session's lock around this.
  awaitable<Result<std::optional<types::Checkpoint>>> checkpoint_locked(const std::string& session_id,
                                                                        const std::string& label);
  void watch_service_exit(std::string session_id, std::shared_ptr<pty::Proc> proc);
  // Publishes the session once `proc` has exited (detached), so that its
  // clients see the process's end.
  void publish_on_exit(std::string session_id, std::shared_ptr<pty::Proc> proc);
  awaitable<void> archive_cleanup(SessionRow row, bool discard_changes, bool delete_branch);
  // The clean-up's work in the repository: teardown, worktree, branch and
  // checkpoint refs; stops at the first failure that leaves work in place.
  awaitable<Result<void>> remove_archived_work(const SessionRow& row, bool discard_changes, bool delete_branch);
  // Whether another live session's row names the session's worktree folder.
  Result<bool> worktree_of_another(const SessionRow& row);

  // Detached agent watchers (sessions_agent.cpp).
  void watch_agent_exit(std::string session_id, std::shared_ptr<pty::Proc> proc);
  void type_when_ready(std::shared_ptr<pty::Proc> proc, pty::Subscription sub, std::string text);
  void spawn_heuristics(std::string session_id, std::shared_ptr<pty::Proc> proc, pty::Subscription sub,
                        const adapters::Heuristics& heuristics);
  void spawn_attention_watch(std::string session_id, std::shared_ptr<pty::Proc> proc, pty::Subscription sub,
                             std::vector<std::string> patterns);
  awaitable<Result<void>> start_agent_locked(std::string session_id, bool resume);

  // `chat_items` of a session known to exist.
  Result<std::vector<types::ChatItem>> stored_chat_items(std::string_view id);

  // Recovery steps of one chat session (sessions_recovery.cpp).
  void import_transcript(const std::string& id);
  void close_open_items(const std::string& id);

  // <state folder>/restore.pending: present, holding the checkpoint's
  // number, while a restore changes the worktree's files.
  std::filesystem::path restore_marker(std::string_view session_id) const;
  // Recovery step (sessions_checkpoints.cpp): a live session whose restore
  // the previous run left unfinished gets the status `error` with a message
  // that its worktree may be half-restored; the marker is then removed.
  Result<void> report_interrupted_restores();

  // The stored row of a project that is not removed; NotFound "project"
  // otherwise. For callers that read its kelvo.toml themselves.
  Result<ProjectRow> project_row(std::string_view id);
  // The API record of a stored project, with what one reading of its
  // kelvo.toml says (diagnostics, presence, trust state).
  types::Project project_of(ProjectRow row);

  // Builds the API record of a loaded row (what `get` gives): its
  // processes, setup status and services, the latter two from `cfg` (the
  // session's configuration when already at hand, else read here).
  types::Session view_of(const SessionRow& row, const config::RepoConfig* cfg = nullptr);
  // A copy of the session's tracked processes, taken under the runtime
  // mutex.
  Procs procs_of(std::string_view session_id);
  // Sets `setup_status` from the configuration, the processes and the
  // `setup.exit` file; true when only the session's latest `setup` event can
  // tell, which the caller then reads.
  bool fill_setup_status(types::Session& session, const config::RepoConfig& cfg, const ProcStates& procs);
  // Replaces `services` with the states of the configuration's services and
  // of those in `defined` (the agent-defined ones not yet merged into `cfg`,
  // or null).
  void fill_services(types::Session& session, const SessionRow& row, const config::RepoConfig& cfg,
                     const ServiceMap* defined, const ProcStates& procs);
  // The status write of `set_status` and `observe`; the caller holds the
  // status lock.
  void write_status(std::string_view id, types::SessionStatus status, const std::optional<std::string>& last_error);
  // The publish lock of one session.
  std::mutex& publish_lock(std::string_view id);

  db::Db db_;
  std::string git_;
  std::filesystem::path data_dir_;
  std::shared_ptr<events::EventBus> events_;
  std::shared_ptr<pty::Supervisor> pty_;
  std::string hook_command_;
  // "<data dir>/logs/": the state folders' common prefix.
  std::string logs_prefix_;

  // Serialises status writes: a watcher's decision and the exit of its
  // process are applied one after the other (see `observe`).
  std::mutex status_mu_;
  // Publish locks, chosen by a hash of the session id: a fixed set that
  // never grows, shared by unrelated sessions now and then.
  std::array<std::mutex, 16> publish_mu_;

  std::mutex runtime_mu_;
  bool shut_down_ = false;  // guarded by runtime_mu_
  std::unordered_map<std::string, Runtime> runtime_;

  // Guarded by the database mutex (used only with a held connection).
  ListCache list_cache_;

  // Thread-safe by itself (its own mutex); never held with another lock.
  projects::ConfigCache configs_;

  mutable std::mutex port_mu_;
  std::uint16_t port_ = 0;

  std::atomic<bool> ai_titles_allowed_{false};

  std::mutex codex_mu_;
  std::optional<std::string> codex_bin_;

  // Held while a new session's branch and worktree folder are chosen and
  // its row is stored, and while an archived session's branch is checked
  // and deleted: a name is taken together with the row that holds it.
  runtime::AsyncMutex names_mu_;

  // Sessions whose archive clean-up runs now; a repeated archive call
  // leaves them to it.
  std::unordered_set<std::string> cleaning_;  // guarded by runtime_mu_

  static constexpr std::size_t kFirstLockSweep = 64;
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> session_locks_;  // guarded by locks_mu_
  std::size_t next_lock_sweep_ = kFirstLockSweep;  // guarded by locks_mu_

  // Overlapping saves must not interleave their writes of settings.json.
  std::mutex settings_mu_;

  std::chrono::milliseconds teardown_limit_{std::chrono::seconds(120)};
};

}  // namespace kelvo::sessions
