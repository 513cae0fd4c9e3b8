// A teammate as saved in the `[team]` roster of a project's kelvo.toml, the
// shape shared teams take as well.
//
// Read field by field: `name` and `role` are required (a member lacking both
// is refused for `name`), `id` defaults to the empty text, the other five
// take a string or `null`. Within a list, the reader's error names the
// element's position and field (`members[1]`), and the first refused element
// ends the reading of the whole list. Any thread.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"

namespace kelvo::types {

struct TeamMemberSpec {
  std::string id;  // empty: made from the name
  std::string name;
  std::string role;  // the role template id
  std::optional<std::string> strengths;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<std::string> photo;
  std::optional<std::string> teammate_id;
};
BOOST_DESCRIBE_STRUCT(TeamMemberSpec, (), (id, name, role, strengths, agent, model, photo, teammate_id))
json::RecordSpec record_spec(const TeamMemberSpec*);

}  // namespace kelvo::types
