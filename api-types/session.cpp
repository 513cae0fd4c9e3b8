/*
 * Describes the session records and their enums for the schemas. A state held as an enum member
 * brings its values with its type, while a choice held as text, such as `permission_mode` or
 * `kind`, needs `values` to name its set. Those sets are passed as functions and come from the
 * same enums the header declares. The descriptions also repeat many of the texts by hand, so a new
 * enumerator means changing both the enum and the wording here.
 */
#include "api-types/session.h"

namespace kelvo::types {

// SessionStatus and AttentionKind leave `inline_schema` unset, unlike the four enums after them,
// which ask to be written out where they are used.
json::EnumSpec enum_spec(const SessionStatus*) { return {.name = "SessionStatus"}; }
json::EnumSpec enum_spec(const AttentionKind*) { return {.name = "AttentionKind"}; }
json::EnumSpec enum_spec(const SessionMode*) { return {.name = "SessionMode", .inline_schema = true}; }
json::EnumSpec enum_spec(const ProcessStatus*) { return {.name = "ProcessStatus", .inline_schema = true}; }
json::EnumSpec enum_spec(const ServiceStatus*) { return {.name = "ServiceStatus", .inline_schema = true}; }
json::EnumSpec enum_spec(const SetupStatus*) { return {.name = "SetupStatus", .inline_schema = true}; }

// `kind` has no `values` because it isn't a closed set: a service called web gives `run:web`, and
// the name part comes from the project's own configuration.
json::RecordSpec record_spec(const ProcessInfo*) {
  return {.name = "ProcessInfo",
          .fields = {
              {.member = "kind", .description = "`agent | setup | teardown | run:<name> | terminal`"},
              {.member = "status", .description = "`running | exited`"},
          }};
}

// `url` is described as already expanded, so clients can open it as it stands and need not know
// the session's variables.
json::RecordSpec record_spec(const ServiceInfo*) {
  return {.name = "ServiceInfo",
          .fields = {
              {.member = "url", .description = "URL with `$KELVO_*` expanded, e.g. `http://localhost:41234`."},
              {.member = "status", .description = "`stopped | running | exited`"},
          }};
}

// The optional members without a value mean "none" or "not set", as each description says.
// `effort` lists only the real levels here, without "", because a session on the default effort
// has the member absent. `kind` is a plain string marked `defaulted`, and its initial value in the
// struct is "solo".
json::RecordSpec record_spec(const Session*) {
  return {
      .name = "Session",
      .fields = {
          {.member = "ports", .description = "`KELVO_PORT`, `KELVO_PORT_1`, … in order."},
          {.member = "unread", .description = "Activity the user hasn't looked at yet."},
          {.member = "services", .description = "`[run]` services from kelvo.toml (dev servers) and their state."},
          {.member = "setup_status",
           .description = "The `[setup]` script in this worktree: `pending` (not run yet; team members run it on\n"
                          "demand), `running`, `done` or `failed`. None when the project has no setup script."},
          {.member = "pr_url", .description = "Pull request opened for this session's branch, if any."},
          {.member = "mode",
           .description = "`chat` (Kelvo renders the agent's structured stream) or `terminal` (the agent's own TUI)."},
          {.member = "permission_mode",
           .description = "Chat sessions: `default | acceptEdits | plan | bypassPermissions`.",
           .values = json::enum_names<PermissionMode>},
          {.member = "team_id",
           .description = "The team this session belongs to, and its member label there (`lead`, `developer-2`)."},
          {.member = "effort",
           .description = "Claude's effort for this session (`low` … `max`); None = the setting's default.",
           .values = json::enum_names<Effort>},
          {.member = "card_id",
           .description = "The board card this session works on (a teammate's session), if any."},
          {.member = "teammate_id",
           .description = "The project teammate this conversation is with (lead chat or a card), if any."},
          {.member = "kind",
           .description = "Whose conversation this is: `solo` (one agent), `lead` (the owner's chat with the\n"
                          "project's lead), `card` (a teammate working a board card) or `team` (an older team run).",
           .defaulted = true,
           .values = json::enum_names<SessionKind>},
      }};
}

// Only `project_id` has to be sent: `{"project_id": "p1"}` reads with an empty prompt and every
// optional absent. `effort` takes its choices from `effort_or_default_names`, so besides the five
// levels it lists "", which asks for the default; `Session` has no such entry. `agent` lists no
// values because a project can define agents of its own.
json::RecordSpec record_spec(const CreateSession*) {
  return {
      .name = "CreateSession",
      .fields = {
          {.member = "prompt",
           .description = "What the agent should do. Also used to derive the title/branch if `title` is empty.",
           .defaulted = true},
          {.member = "agent", .description = "Adapter id (`claude-code`, `shell`, or a custom agent from kelvo.toml)."},
          {.member = "base", .description = "Branch/commit to start from (default: project base branch)."},
          {.member = "mode",
           .description = "`chat` or `terminal`. Default: `chat` for agents that support it (Claude Code).",
           .values = json::enum_names<SessionMode>},
          {.member = "permission_mode",
           .description =
               "Chat sessions: `default | acceptEdits | plan | bypassPermissions` (default `acceptEdits`).",
           .values = json::enum_names<PermissionMode>},
          {.member = "effort",
           .description = "Claude's effort: `low | medium | high | xhigh | max` (default from settings).",
           .values = effort_or_default_names},
      }};
}

// `text` isn't marked `defaulted`, so a body without it is an error, not an empty input.
json::RecordSpec record_spec(const SessionInput*) { return {.name = "SessionInput"}; }

json::RecordSpec record_spec(const RenameSession*) { return {.name = "RenameSession"}; }

// Both flags read as false when missing, so `{}` is the careful choice: the branch stays, and a
// worktree with uncommitted changes is refused. They are independent; deleting the branch doesn't
// also discard changes.
json::RecordSpec record_spec(const ArchiveRequest*) {
  return {.name = "ArchiveRequest",
          .fields = {
              {.member = "delete_branch",
               .description = "Also delete the session branch (its commits remain reachable only via reflog).",
               .defaulted = true},
              {.member = "discard_changes",
               .description = "Discard uncommitted changes in the worktree. Without it, archiving a dirty worktree\n"
                              "is refused so no work is lost silently.",
               .defaulted = true},
          }};
}

json::RecordSpec record_spec(const TerminalOpened*) { return {.name = "TerminalOpened"}; }

}  // namespace kelvo::types
