// Sessions as clients see them, and the request bodies that steer them.
//
// The session service fills `Session` from its tables and run-time state;
// responses and the `session_updated` event write it with the same writer,
// so the same state gives the same bytes everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-types/modes.h"
#include "json/record.h"

namespace kelvo::types {

// Life-cycle state of a session. No operation moves a session into
// `reviewing` or `merged`, but stored sessions may carry them.
enum class SessionStatus { setting_up, running, waiting_for_input, idle, error, reviewing, merged, archived };
BOOST_DESCRIBE_ENUM(SessionStatus, setting_up, running, waiting_for_input, idle, error, reviewing, merged,
                    archived)
json::EnumSpec enum_spec(const SessionStatus*);

// Why a `session_attention` event was raised.
enum class AttentionKind { needs_input, finished, error };
BOOST_DESCRIBE_ENUM(AttentionKind, needs_input, finished, error)
json::EnumSpec enum_spec(const AttentionKind*);

// How a session shows its agent: `chat` renders the agent's structured
// stream, `terminal` its own interface in a pseudo-terminal. Stored as the
// same texts; a stored text other than `chat` reads as `terminal`.
enum class SessionMode { terminal, chat };
BOOST_DESCRIBE_ENUM(SessionMode, terminal, chat)
json::EnumSpec enum_spec(const SessionMode*);

// State of one tracked process: it has no exit code yet, or it has one.
enum class ProcessStatus { running, exited };
BOOST_DESCRIBE_ENUM(ProcessStatus, running, exited)
json::EnumSpec enum_spec(const ProcessStatus*);

// State of one service: never started in this run of the core, or the
// state of its latest process.
enum class ServiceStatus { stopped, running, exited };
BOOST_DESCRIBE_ENUM(ServiceStatus, stopped, running, exited)
json::EnumSpec enum_spec(const ServiceStatus*);

// State of the `[setup]` script in a session's worktree: not run yet,
// running, or ended with exit code 0 (`done`) or another (`failed`).
enum class SetupStatus { pending, running, done, failed };
BOOST_DESCRIBE_ENUM(SetupStatus, pending, running, done, failed)
json::EnumSpec enum_spec(const SetupStatus*);

// The four above are shown in schemas in place, as strings with their
// values listed.

// Whose conversation a session is: one agent, the owner's chat with the
// project's lead, a teammate's board card, or an older team run.
enum class SessionKind { solo, lead, card, team };
BOOST_DESCRIBE_ENUM(SessionKind, solo, lead, card, team)

struct ProcessInfo {
  std::string id;
  std::string kind;  // agent | setup | teardown | run:<name> | terminal
  ProcessStatus status = ProcessStatus::running;
  std::optional<std::int32_t> exit_code;
};
BOOST_DESCRIBE_STRUCT(ProcessInfo, (), (id, kind, status, exit_code))
json::RecordSpec record_spec(const ProcessInfo*);

struct ServiceInfo {
  std::string name;
  std::string cmd;
  std::optional<std::string> url;  // with the session's variables expanded
  ServiceStatus status = ServiceStatus::stopped;
  std::optional<std::string> process_id;
  std::optional<std::int32_t> exit_code;
};
BOOST_DESCRIBE_STRUCT(ServiceInfo, (), (name, cmd, url, status, process_id, exit_code))
json::RecordSpec record_spec(const ServiceInfo*);

struct Session {
  std::string id;
  std::string project_id;
  std::string title;
  std::string prompt;
  std::string agent;
  std::optional<std::string> model;
  std::string branch;
  std::string base_ref;
  std::string worktree_path;
  SessionStatus status = SessionStatus::setting_up;
  std::vector<std::uint16_t> ports;  // KELVO_PORT, KELVO_PORT_1, …
  std::optional<std::string> last_error;
  bool unread = false;
  std::vector<ProcessInfo> processes;
  std::vector<ServiceInfo> services;
  std::optional<SetupStatus> setup_status;
  std::optional<std::string> pr_url;
  SessionMode mode = SessionMode::terminal;
  std::optional<std::string> permission_mode;
  std::optional<std::string> team_id;
  std::optional<std::string> role;
  std::optional<std::string> effort;
  std::optional<std::string> card_id;
  std::optional<std::string> teammate_id;
  std::string kind = "solo";
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
BOOST_DESCRIBE_STRUCT(Session, (),
                      (id, project_id, title, prompt, agent, model, branch, base_ref, worktree_path, status, ports,
                       last_error, unread, processes, services, setup_status, pr_url, mode, permission_mode, team_id,
                       role, effort, card_id, teammate_id, kind, created_at, updated_at))
json::RecordSpec record_spec(const Session*);

// Body of creating a session. The defaults its descriptions name (base
// branch, mode, permission mode, effort, derived title) are the session
// service's to apply; here they stay absent.
struct CreateSession {
  std::string project_id;
  std::string prompt;  // missing reads as empty; null is refused
  std::optional<std::string> title;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<std::string> base;
  std::optional<std::string> mode;  // text: an unknown one is the session service's to refuse
  std::optional<std::string> permission_mode;
  std::optional<std::string> effort;
};
BOOST_DESCRIBE_STRUCT(CreateSession, (), (project_id, prompt, title, agent, model, base, mode, permission_mode, effort))
json::RecordSpec record_spec(const CreateSession*);

struct SessionInput {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(SessionInput, (), (text))
json::RecordSpec record_spec(const SessionInput*);

// Renames a session, or a team.
struct RenameSession {
  std::string title;
};
BOOST_DESCRIBE_STRUCT(RenameSession, (), (title))
json::RecordSpec record_spec(const RenameSession*);

struct ArchiveRequest {
  bool delete_branch = false;
  bool discard_changes = false;
};
BOOST_DESCRIBE_STRUCT(ArchiveRequest, (), (delete_branch, discard_changes))
json::RecordSpec record_spec(const ArchiveRequest*);

struct TerminalOpened {
  std::string process_id;
};
BOOST_DESCRIBE_STRUCT(TerminalOpened, (), (process_id))
json::RecordSpec record_spec(const TerminalOpened*);

}  // namespace kelvo::types
