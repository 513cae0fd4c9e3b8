#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "api-types/team.h"
#include "core/api/reply.h"
#include "core/api/teams/handlers.h"
#include "core/configs/project_configs.h"
#include "core/onboarding/detect.h"
#include "core/runtime/task.h"
#include "core/server/extract.h"
#include "core/teams/suggest.h"

namespace kelvo::api::teams {

awaitable<Response> suggest_team(State, Request& req) {
  std::string goal;
  server::Query query;
  query.required("goal", goal);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  co_return json_ok(kelvo::teams::suggest_team(goal));
}

awaitable<Response> project_team(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto project = state.services->configs->project_row(*id);
  if (!project) co_return err(std::move(project).error());

  // The configuration read, the stack detection and the scan all block on
  // the file system: off the async threads, with a copy of the root.
  auto suggest = [root = std::filesystem::path(project->root_path)] {
    return kelvo::teams::suggest_team_for_project(root, detect::labels);
  };
  std::optional<types::SuggestedTeam> team;
  std::string failure;
  try {
    team.emplace(co_await runtime::spawn_blocking(suggest));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the team suggestion ended abnormally";
  }
  // A job that failed is the core's own failure, not the caller's.
  if (!team) co_return err(Error(failure));
  co_return json_ok(*team);
}

}  // namespace kelvo::api::teams
