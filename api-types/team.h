// Teams of sessions as the HTTP API and the team events carry them, the
// role and team template catalogue, team suggestions, and the request
// bodies that create a team, add a member and post to a team's feed.
//
// They hold no behaviour; the team service fills and consumes them. Writers
// always write every key, an absent value as `null`, list elements in the
// producer's order; a colour slot is a plain unsigned number (the integer
// codec). Readers skip unknown keys, refuse a repeated key with "duplicate
// field `{}`" and the first missing required one in declaration order with
// "missing field `{}`"; `null` for an optional field means not given. Any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-types/modes.h"
#include "json/record.h"

namespace kelvo::types {

// Where a member's task stands.
enum class TaskStatus { queued, active, done };
BOOST_DESCRIBE_ENUM(TaskStatus, queued, active, done)

// What an entry of a team's feed is.
enum class TeamMessageKind { goal, task, report, join, note, reply };
BOOST_DESCRIBE_ENUM(TeamMessageKind, goal, task, report, join, note, reply)

// The kind of work a team template is for.
enum class TeamCategory { software, marketing, sales, research };
BOOST_DESCRIBE_ENUM(TeamCategory, software, marketing, sales, research)

struct TeamMember {
  std::string label;  // unique within the team: lead, developer-2
  std::string role;   // the role template id
  std::string name;   // display name, e.g. "Developer 2"
  std::string session_id;
  std::uint8_t color = 0;  // colour slot of the role template
};
BOOST_DESCRIBE_STRUCT(TeamMember, (), (label, role, name, session_id, color))
json::RecordSpec record_spec(const TeamMember*);

struct TeamTask {
  std::int64_t seq = 0;
  std::string assignee;     // member label
  std::string assigned_by;  // member label
  std::string title;        // first line of the task
  std::string status;       // queued | active | done
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
BOOST_DESCRIBE_STRUCT(TeamTask, (), (seq, assignee, assigned_by, title, status, created_at, updated_at))
json::RecordSpec record_spec(const TeamTask*);

struct Team {
  std::string id;
  std::string project_id;
  std::string title;
  std::string goal;
  std::string template_;  // wire key "template"
  std::vector<TeamMember> members;
  std::vector<TeamTask> tasks;
  std::int64_t created_at = 0;
};
BOOST_DESCRIBE_STRUCT(Team, (), (id, project_id, title, goal, template_, members, tasks, created_at))
json::RecordSpec record_spec(const Team*);

struct TeamMessage {
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::string from;               // member label, or "you"
  std::optional<std::string> to;  // absent: the whole team
  std::string text;
  std::string kind;  // goal | task | report | join | note | reply
};
BOOST_DESCRIBE_STRUCT(TeamMessage, (), (seq, at, from, to, text, kind))
json::RecordSpec record_spec(const TeamMessage*);

struct RoleTemplate {
  std::string id;  // used in labels and rosters
  std::string name;
  std::string summary;
  std::string instructions;
  std::vector<std::string> prefer;             // agent ids, best first
  std::optional<std::string> permission_mode;  // absent: the user's default
  std::uint8_t color = 0;
};
BOOST_DESCRIBE_STRUCT(RoleTemplate, (), (id, name, summary, instructions, prefer, permission_mode, color))
json::RecordSpec record_spec(const RoleTemplate*);

struct TeamTemplate {
  std::string id;
  std::string name;
  std::string summary;
  std::vector<std::string> roles;  // role ids, repeats allowed; the first is the lead
  std::string example;
  std::string category;  // software | marketing | sales | research
};
BOOST_DESCRIBE_STRUCT(TeamTemplate, (), (id, name, summary, roles, example, category))
json::RecordSpec record_spec(const TeamTemplate*);

// The template catalogue, each list in catalogue order.
struct TeamTemplates {
  std::vector<RoleTemplate> roles;
  std::vector<TeamTemplate> teams;
};
BOOST_DESCRIBE_STRUCT(TeamTemplates, (), (roles, teams))
json::RecordSpec record_spec(const TeamTemplates*);

struct SuggestedTeam {
  std::string template_;           // wire key "template"
  std::vector<std::string> roles;  // lead first
  std::string reason;              // English
  std::string reason_key;          // goal.<template> or project.<kind>
  std::vector<std::string> reason_args;
};
BOOST_DESCRIBE_STRUCT(SuggestedTeam, (), (template_, roles, reason, reason_key, reason_args))
json::RecordSpec record_spec(const SuggestedTeam*);

// Body of creating a team. `roles` absent or `null`: the template's own
// roster; an empty list is an empty custom roster, which team creation
// refuses.
struct CreateTeam {
  std::string project_id;
  std::string template_;  // wire key "template"
  std::string goal;
  std::optional<std::vector<std::string>> roles;
};
BOOST_DESCRIBE_STRUCT(CreateTeam, (), (project_id, template_, goal, roles))
json::RecordSpec record_spec(const CreateTeam*);

struct AddMember {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(AddMember, (), (role))
json::RecordSpec record_spec(const AddMember*);

// Body of posting to a team. `to` absent: the lead (unlike a
// `TeamMessage`, where it means the whole team).
struct TeamPost {
  std::string text;
  std::optional<std::string> to;
};
BOOST_DESCRIBE_STRUCT(TeamPost, (), (text, to))
json::RecordSpec record_spec(const TeamPost*);

}  // namespace kelvo::types
