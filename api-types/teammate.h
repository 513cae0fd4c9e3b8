// Teammates and the roster over the API: a lasting teammate as the board
// shows it (`Teammate`), a teammate as saved in the `[team]` roster of a
// project's kelvo.toml (`TeamMemberSpec`, the shape shared teams take as
// well), the whole roster to save (`SaveTeam`) and the bodies that add or
// change one teammate (`CreateTeammate`, `UpdateTeammate`).
//
// They hold no behaviour; the board's roster operations fill and consume
// them and apply their own limits (number of teammates, size of notes).
// Writers always write every key, an absent value as `null`; a colour is a
// plain unsigned number (the integer codec, as for every colour slot).
//
// A `TeamMemberSpec` is read field by field: `name` and `role` are required
// (a member lacking both is refused for `name`), `id` defaults to the empty
// text, the other five take a string or `null` (not given). Within a list,
// the reader's error names the element's position and field (`members[1]`),
// and the first refused element ends the reading of the whole list. Writing
// cannot fail. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json/record.h"

namespace kelvo::json {
class Reader;
class Writer;
template <class T>
class ReadResult;
}  // namespace kelvo::json

namespace kelvo::types {

// Where a teammate is: free for a card, working on one, or waiting for the
// owner.
enum class TeammateState { free, working, needs_you };
BOOST_DESCRIBE_ENUM(TeammateState, free, working, needs_you)

struct Teammate {
  std::string id;
  std::string project_id;
  std::string name;
  std::string role;       // the role template id
  std::string role_name;  // the role's display name
  std::uint8_t color = 0;
  std::optional<std::string> avatar;  // an uploaded file's path
  std::string strengths;
  std::string knowledge;
  std::optional<std::string> agent;  // absent: the role and the settings decide
  std::optional<std::string> model;
  std::string state;                   // free | working | needs_you, kept as plain text
  std::optional<std::string> card_id;  // the card they are on
  std::uint32_t done = 0;              // their done cards that are not archived
  std::int64_t created_at = 0;
};
BOOST_DESCRIBE_STRUCT(Teammate, (),
                      (id, project_id, name, role, role_name, color, avatar, strengths, knowledge, agent, model,
                       state, card_id, done, created_at))
json::RecordSpec record_spec(const Teammate*);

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

// Writes `key` and the members as a JSON array (`[]` when empty), each with
// all eight keys, into the open object of `w`. The same bytes as a
// `std::vector<TeamMemberSpec>` field of a declared record.
void serialize_member_specs(json::Writer& w, std::string_view key, const std::vector<TeamMemberSpec>& list);

// Reads the JSON array at the cursor of `r` (request bytes) into `out`.
// On a refusal the reader's error path starts with the element's position
// (`[1].name`); the caller prefixes its own key, as a record's reader does
// (`members[1]`). Returns false once refused; `out` is then unusable.
bool read_member_specs(json::Reader& r, std::vector<TeamMemberSpec>& out);

// The same rules applied to an already parsed JSON value. The error's path
// starts at the list (`[1]`); its line and column count in the value's
// compact text. A parsed value has no repeated keys left to refuse, so read
// answers whose duplicates matter from their text instead.
json::ReadResult<std::vector<TeamMemberSpec>> member_specs_from_value(const boost::json::value& v);

// Body of saving the whole roster.
struct SaveTeam {
  std::vector<TeamMemberSpec> members;
};
BOOST_DESCRIBE_STRUCT(SaveTeam, (), (members))
json::RecordSpec record_spec(const SaveTeam*);

// Body of adding a teammate.
struct CreateTeammate {
  std::string role;
  std::optional<std::string> name;  // absent: the roster operation chooses
};
BOOST_DESCRIBE_STRUCT(CreateTeammate, (), (role, name))
json::RecordSpec record_spec(const CreateTeammate*);

// Body of changing a teammate: a field not given (absent or `null`) stays.
struct UpdateTeammate {
  std::optional<std::string> name;
  std::optional<std::string> avatar;  // "" removes the photo
  std::optional<std::string> strengths;
  std::optional<std::string> knowledge;  // replaces the old notes
  std::optional<std::string> agent;      // "" returns the choice to the role and settings
  std::optional<std::string> model;
};
BOOST_DESCRIBE_STRUCT(UpdateTeammate, (), (name, avatar, strengths, knowledge, agent, model))
json::RecordSpec record_spec(const UpdateTeammate*);

}  // namespace kelvo::types
