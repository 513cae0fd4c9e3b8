#include "api-types/teammate.h"

namespace kelvo::types {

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

}  // namespace kelvo::types
