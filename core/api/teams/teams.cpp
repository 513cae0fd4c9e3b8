#include "core/api/teams/handlers.h"

#include "api-types/session.h"
#include "api-types/team.h"
#include "core/api/reply.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/teams/team_service.h"
#include "core/teams/teams.h"

namespace kelvo::api::teams {

awaitable<Response> team_templates(State, Request&) {
  co_return json_ok(types::TeamTemplates{kelvo::teams::role_templates(), kelvo::teams::team_templates()});
}

awaitable<Response> list_teams(State state, Request&) {
  auto list = state.services->teams->teams();
  if (!list) co_return err(std::move(list).error());
  co_return json_ok(*list);
}

awaitable<Response> get_team(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto team = state.services->teams->team(*id);
  if (!team) co_return err(std::move(team).error());
  co_return json_ok(*team);
}

awaitable<Response> rename_team(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::RenameSession>(req);
  if (!body) co_return std::move(body).rejection();
  auto team = state.services->teams->rename_team(*id, body->title);
  if (!team) co_return err(std::move(team).error());
  co_return json_ok(*team);
}

awaitable<Response> team_messages(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto feed = state.services->teams->team_messages(*id);
  if (!feed) co_return err(std::move(feed).error());
  co_return json_ok(*feed);
}

awaitable<Response> post_team_message(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::TeamPost>(req);
  if (!body) co_return std::move(body).rejection();
  auto sent =
      co_await state.services->teams->deliver_team_message(std::move(*id), std::move(body->text), std::move(body->to));
  if (!sent) co_return err(std::move(sent).error());
  co_return no_body(204);
}

}  // namespace kelvo::api::teams
