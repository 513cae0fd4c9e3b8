// Teams of sessions as the HTTP API and the team events carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace kelvo::types {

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

}  // namespace kelvo::types
