/*
 * Fills in the API-document entry of each team operation. A builder chains whatever applies, such
 * as the path parameter, the body type, the answer and the refusal statuses, onto the Operation it
 * is given. The handlers do not read these entries, so a new status or body type in a handler must
 * be entered here as well.
 */
#include "core/api/teams/docs.h"

#include "api-types/session.h"
#include "api-types/team.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::teams::docs {

using openapi::Security;

void project_team(openapi::Operation& o) {
  o.summary("The team Kelvo suggests for a project, from kelvo.toml or what's in it.")
      .path("id")
      .returns<types::SuggestedTeam>()
      .refuses({404, 500});
}

void team_templates(openapi::Operation& o) {
  o.summary("Built-in roles and team templates.")
      .returns<types::TeamTemplates>();
}

void list_teams(openapi::Operation& o) {
  o.returns_list<types::Team>()
      .refuses({500});
}

void create_team(openapi::Operation& o) {
  o.summary("Start a team: one chat session per member; the lead starts planning the goal.")
      .body<types::CreateTeam>()
      .returns<types::Team>()
      .refuses({400, 404, 500, 503});
}

// `goal` is marked as required, as it is in the handler's own query.
void suggest_team(openapi::Operation& o) {
  o.summary("The team Kelvo suggests for a goal (instant; based on the goal's words).")
      .query("goal", {{"type", "string"}}, true, "What the team should achieve.")
      .returns<types::SuggestedTeam>();
}

void get_team(openapi::Operation& o) {
  o.path("id")
      .returns<types::Team>()
      .refuses({404, 500});
}

void add_member(openapi::Operation& o) {
  o.summary("Add a member to a team.")
      .path("id")
      .body<types::AddMember>()
      .returns<types::TeamMember>()
      .refuses({400, 404, 500, 503});
}

// The body may be left out, and both flags then count as false: uncommitted changes are not
// discarded and branches are not deleted.
void archive_team(openapi::Operation& o) {
  o.summary("Archive a whole team: every member's session, worktree and (optionally) branch.\n"
            "Refused with 409 if a member has uncommitted changes and `discard_changes` is false.")
      .path("id")
      .optional_body<types::ArchiveRequest>()
      .empty(204)
      .refuses({404, 409, 500});
}

// Shares its body type with the renaming of a session; the handler takes the team's new name from
// `title`.
void rename_team(openapi::Operation& o) {
  o.summary("Rename a team.")
      .path("id")
      .body<types::RenameSession>()
      .returns<types::Team>()
      .refuses({400, 404, 500});
}

// There is no 404 here because an unknown team answers with an empty list.
void team_messages(openapi::Operation& o) {
  o.summary("The team feed: tasks, reports and messages from the user.")
      .path("id")
      .returns_list<types::TeamMessage>()
      .refuses({500});
}

// The 404 also stands for a member the team does not have, the 400 for a blank text.
void post_team_message(openapi::Operation& o) {
  o.summary("Write to a member (the lead by default).")
      .path("id")
      .body<types::TeamPost>()
      .empty(204)
      .refuses({400, 404, 409, 500, 503});
}

}  // namespace kelvo::api::teams::docs
