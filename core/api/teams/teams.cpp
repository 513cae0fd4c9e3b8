#include "core/api/teams/handlers.h"

#include "api-types/team.h"
#include "core/api/reply.h"
#include "core/teams/teams.h"

namespace kelvo::api::teams {

awaitable<Response> team_templates(State, Request&) {
  co_return json_ok(types::TeamTemplates{kelvo::teams::role_templates(), kelvo::teams::team_templates()});
}

}  // namespace kelvo::api::teams
