#include "core/teams/team_service.h"

#include "core/sessions/errors.h"

namespace kelvo::teams {

awaitable<Result<types::Team>> TeamService::create_team(types::CreateTeam, std::string) {
  co_return Error::internal("creating a team is not built yet");
}

awaitable<Result<types::TeamMember>> TeamService::add_member(std::string, std::string, std::string,
                                                             std::optional<std::string>) {
  co_return Error::internal("adding a member is not built yet");
}

}  // namespace kelvo::teams
