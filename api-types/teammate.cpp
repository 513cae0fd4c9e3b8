/*
 * Describes the roster records for JSON and carries lists of `TeamMemberSpec` between memory,
 * request text and parsed values. The three list functions all go through the codec for
 * `std::vector<TeamMemberSpec>`, so the rules for a member stay the same whichever way a list
 * arrives. Keeping them here lets the header get by with forward declarations of the reader and
 * writer.
 */
#include "api-types/teammate.h"

#include <boost/json/serialize.hpp>

#include "json/codec.h"

namespace kelvo::types {

json::RecordSpec record_spec(const Teammate*) {
  return {.name = "Teammate",
          .description = "A lasting member of a project's team: an agent with a name, a face, strengths and its own\n"
                         "knowledge, that takes cards from the board one at a time.",
          .fields = {
              {.member = "role", .description = "Role template id (`lead`, `developer`, `copywriter`, …)."},
              {.member = "role_name", .description = "The role's display name."},
              {.member = "color", .description = "Ensemble colour 1–8."},
              {.member = "avatar",
               .description = "Photo, as an uploaded file's path (served from `/api/v1/uploads/…`)."},
              {.member = "strengths",
               .description = "What they're good at and how they work (part of every task they take)."},
              {.member = "knowledge",
               .description = "Notes they keep across tasks (they add to it with the `remember` tool; editable)."},
              {.member = "agent", .description = "Agent and model; None = picked from the role and settings."},
              {.member = "state",
               .description = "`free`, `working` or `needs_you`.",
               .values = json::enum_names<TeammateState>},
              {.member = "card_id", .description = "The card they're on."},
          }};
}

// `.defaulted` keeps `id` out of the schema's required list and lets a member without it read as
// an empty text. `name` and `role` have no entry, which leaves them required and without a
// description.
json::RecordSpec record_spec(const TeamMemberSpec*) {
  return {.name = "TeamMemberSpec",
          .description = "A teammate as saved in the project's kelvo.toml.",
          .fields = {
              {.member = "id", .description = "Stable id; empty = made from the name.", .defaulted = true},
              {.member = "photo",
               .description = "A path in the repository, or an uploaded file's path (copied into `.kelvo/team/`)."},
              {.member = "teammate_id", .description = "An existing teammate this becomes (keeps their notes and history)."},
          }};
}

// The key and the array must be written as a pair, because a key alone would leave the open object
// without its value.
void serialize_member_specs(json::Writer& w, std::string_view key, const std::vector<TeamMemberSpec>& list) {
  w.key(key);
  json::Codec<std::vector<TeamMemberSpec>>::write(w, list);
}

// Elements are read straight into `out`, which is why its content means nothing after a refusal.
bool read_member_specs(json::Reader& r, std::vector<TeamMemberSpec>& out) {
  return json::Codec<std::vector<TeamMemberSpec>>::read(r, out);
}

// Spacing of the original text is lost on the way: `[ {"name":"a"} ]` becomes `[{"name":"a"}]`, so
// the missing `role` is reported at column 13, not 14. The members own their strings, so the
// temporary text may go once the call ends.
json::ReadResult<std::vector<TeamMemberSpec>> member_specs_from_value(const boost::json::value& v) {
  // One reader for both sources: the value goes back to text (its members
  // in their parsed order) and through the strict list reader.
  return json::read<std::vector<TeamMemberSpec>>(boost::json::serialize(v));
}

json::RecordSpec record_spec(const SaveTeam*) { return {.name = "SaveTeam"}; }

json::RecordSpec record_spec(const CreateTeammate*) {
  return {.name = "CreateTeammate",
          .fields = {
              {.member = "role", .description = "Role template id."},
          }};
}

// An empty text is a value of its own here, distinct from a field not given: `"avatar":""` removes
// the photo, while leaving `avatar` out keeps it.
json::RecordSpec record_spec(const UpdateTeammate*) {
  return {.name = "UpdateTeammate",
          .fields = {
              {.member = "avatar", .description = "An uploaded file's path, or \"\" to remove the photo."},
              {.member = "agent", .description = "\"\" = automatic."},
          }};
}

}  // namespace kelvo::types
