/*
 * Supplies the JSON-facing wording of the team records: a schema name, descriptions and a few key
 * names that the C++ declarations cannot carry. Each `record_spec` overload is picked by its
 * pointer type alone; the unnamed argument is never read, so there is no object behind it to rely
 * on. A field needs an entry here only when it has something to add, since the field list itself
 * comes from the `BOOST_DESCRIBE_STRUCT` lines in the header. The overloads share no state and can
 * be called in any order.
 */
#include "api-types/team.h"

namespace kelvo::types {

// `session_id` and `color` have no entry because they need no wording; they are still part of the
// record. The `.member` texts must match the C++ member names, so renaming a member means changing
// its entry too.
json::RecordSpec record_spec(const TeamMember*) {
  return {.name = "TeamMember",
          .fields = {
              {.member = "label", .description = "Unique within the team: `lead`, `developer-2`."},
              {.member = "role", .description = "Role template id."},
              {.member = "name", .description = "Display name, e.g. \"Developer 2\"."},
          }};
}

// `status` is a plain string in the struct, and `TaskStatus` only supplies its list of values. A
// new status therefore needs the enumerator, its `BOOST_DESCRIBE_ENUM` entry and the description
// text here, which is written by hand.
json::RecordSpec record_spec(const TeamTask*) {
  return {.name = "TeamTask",
          .description = "A task the lead (or the user) gave a member.",
          .fields = {
              {.member = "assignee", .description = "Member label."},
              {.member = "title", .description = "First line of the task."},
              {.member = "status", .description = "`queued | active | done`", .values = json::enum_names<TaskStatus>},
          }};
}

// `template` is a C++ keyword, so the member carries an underscore and `.key` gives the name used
// in JSON.
json::RecordSpec record_spec(const Team*) {
  return {.name = "Team",
          .fields = {
              {.member = "template_", .key = "template"},
              {.member = "tasks", .description = "Tasks handed out in the team, oldest first."},
          }};
}

json::RecordSpec record_spec(const TeamMessage*) {
  return {.name = "TeamMessage",
          .fields = {
              {.member = "from", .description = "Member label, or `you` for the user."},
              {.member = "to", .description = "Member label it was sent to; `None` = the whole team."},
              {.member = "kind",
               .description = "`goal | task | report | join | note | reply`",
               .values = json::enum_names<TeamMessageKind>},
          }};
}

// `permission_mode` takes its values from the shared `PermissionMode` enum, so this list follows
// that enum and is not kept here.
json::RecordSpec record_spec(const RoleTemplate*) {
  return {.name = "RoleTemplate",
          .description = "A role a team member can play.",
          .fields = {
              {.member = "summary", .description = "One line for pickers."},
              {.member = "instructions", .description = "What the member is told about its job (added to its context)."},
              {.member = "prefer",
               .description = "Agents that suit the role, best first; the first installed one is used."},
              {.member = "permission_mode",
               .description = "Permission mode for this role's sessions (`None` = the user's default).",
               .values = json::enum_names<PermissionMode>},
              {.member = "color", .description = "Ensemble colour slot (1–8) for avatars."},
          }};
}

// The order and the repeats in `roles` both carry meaning: `lead, developer, developer` is a team
// of three with two developers, so the list must not be sorted or made unique.
json::RecordSpec record_spec(const TeamTemplate*) {
  return {.name = "TeamTemplate",
          .description = "A ready-made team.",
          .fields = {
              {.member = "roles",
               .description = "Role ids; repeats mean several members with that role. The first is the lead."},
              {.member = "example", .description = "Example goal shown as the placeholder."},
              {.member = "category",
               .description = "The kind of work, for grouping: `software`, `marketing`, `sales` or `research`.",
               .values = json::enum_names<TeamCategory>},
          }};
}

json::RecordSpec record_spec(const TeamTemplates*) { return {.name = "TeamTemplates"}; }

// `reason` is a finished English sentence, while `reason_key` with `reason_args` lets the UI build
// the same reason in another language. The two adjacent literals join into one description with a
// line break inside.
json::RecordSpec record_spec(const SuggestedTeam*) {
  return {.name = "SuggestedTeam",
          .description = "The team Kelvo suggests for a goal.",
          .fields = {
              {.member = "template_", .key = "template"},
              {.member = "roles", .description = "Role ids, lead first."},
              {.member = "reason", .description = "Why this team, in one sentence (English)."},
              {.member = "reason_key",
               .description = "Translation key for the reason (`goal.<template>`, `project.<kind>`), so the UI can\n"
                              "show it in the user's language; `reason_args` fill `{{a}}`, `{{b}}`."},
          }};
}

json::RecordSpec record_spec(const CreateTeam*) {
  return {.name = "CreateTeam",
          .fields = {
              {.member = "template_", .key = "template", .description = "Team template id."},
              {.member = "roles",
               .description = "Role ids to use instead of the template's (custom roster). The first is the lead."},
          }};
}

json::RecordSpec record_spec(const AddMember*) {
  return {.name = "AddMember",
          .fields = {
              {.member = "role", .description = "Role template id."},
          }};
}

json::RecordSpec record_spec(const TeamPost*) {
  return {.name = "TeamPost",
          .fields = {
              {.member = "to", .description = "Member label; `None` = the lead."},
          }};
}

}  // namespace kelvo::types
