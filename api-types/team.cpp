#include "api-types/team.h"

namespace kelvo::types {

json::RecordSpec record_spec(const TeamMember*) {
  return {.name = "TeamMember",
          .fields = {
              {.member = "label", .description = "Unique within the team: `lead`, `developer-2`."},
              {.member = "role", .description = "Role template id."},
              {.member = "name", .description = "Display name, e.g. \"Developer 2\"."},
          }};
}

json::RecordSpec record_spec(const TeamTask*) {
  return {.name = "TeamTask",
          .description = "A task the lead (or the user) gave a member.",
          .fields = {
              {.member = "assignee", .description = "Member label."},
              {.member = "title", .description = "First line of the task."},
              {.member = "status", .description = "`queued | active | done`"},
          }};
}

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
              {.member = "kind", .description = "`goal | task | report | join | note | reply`"},
          }};
}

}  // namespace kelvo::types
