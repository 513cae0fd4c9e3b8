#include "core/teams/team_service.h"

#include "core/sessions/errors.h"

namespace kelvo::teams {

awaitable<Result<void>> TeamService::archive_team(std::string, bool, bool) {
  co_return Error::internal("archiving a team is not built yet");
}

}  // namespace kelvo::teams
