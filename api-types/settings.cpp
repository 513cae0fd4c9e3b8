/*
 * Describes the user settings for the schema: what each one does, which texts the fixed choices
 * take, and that its default is to be shown. The defaults themselves aren't written here; they are
 * the member initialisers of `Settings`, for example "acceptEdits" for `permission_mode` and
 * "kelvo/" for `branch_prefix`. The value sets serve the schema only, since reading accepts any
 * text and the check comes when settings are saved.
 */
#include "api-types/settings.h"

namespace kelvo::types {

// Every entry sets `show_default`, because any key may be left out of the JSON and a client needs
// to see what it then gets; a new setting should do the same. `notify_finished` has no description
// of its own: the one on `notify_needs_you` covers both. `editor` draws on Editor, whose first
// enumerator is `auto_` because C++ reserves `auto`. `effort` adds "" to the levels, and that is
// also its default.
json::RecordSpec record_spec(const Settings*) {
  return {
      .name = "Settings",
      .description = "How Kelvo works for this user on this machine. Sessions use these defaults, so starting\n"
                     "work only needs a prompt; each session can still override agent and model.",
      .fields = {
          {.member = "default_agent",
           .description = "Agent for new sessions when the project doesn't set one (`claude-code`, `codex`, …).",
           .show_default = true},
          {.member = "models",
           .description = "Model per agent id (`claude-code` → `sonnet`). Missing = the agent's own default.",
           .show_default = true},
          {.member = "permission_mode",
           .description = "What chat agents may do without asking: `default | acceptEdits | plan | bypassPermissions`.",
           .show_default = true,
           .values = json::enum_names<PermissionMode>},
          {.member = "instructions",
           .description = "Extra instructions every agent gets with Kelvo's context (house rules, style, …).",
           .show_default = true},
          {.member = "ai_titles", .description = "Name new sessions with a short AI-written title.", .show_default = true},
          {.member = "auto_start_services",
           .description = "Start the project's dev servers (`[run]`) when a session is ready.",
           .show_default = true},
          {.member = "branch_prefix",
           .description = "Branch prefix when the project's kelvo.toml doesn't set one.",
           .show_default = true},
          {.member = "delete_branch_on_archive",
           .description = "Default for \"also delete the branch\" when archiving.",
           .show_default = true},
          {.member = "draft_prs", .description = "Open pull requests as drafts by default.", .show_default = true},
          {.member = "editor",
           .description = "Preferred editor for \"Open in editor\": `auto | cursor | code | zed | windsurf | idea`.",
           .show_default = true,
           .values = json::enum_names<Editor>},
          {.member = "notify_needs_you",
           .description = "Desktop notifications: when an agent needs you, and when it finishes a turn.",
           .show_default = true},
          {.member = "notify_finished", .show_default = true},
          {.member = "team_auto_extend",
           .description = "Team leads may add members (up to 8) when the work calls for it.",
           .show_default = true},
          {.member = "effort",
           .description = "Claude's default effort for new sessions: `low | medium | high | xhigh | max`, or \"\"\n"
                          "for Claude's own default.",
           .show_default = true,
           .values = effort_or_default_names},
      }};
}

}  // namespace kelvo::types
