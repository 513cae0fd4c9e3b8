/*
 * Turns team requests into calls on the team service and the service's results into responses. A
 * handler reads the path id first and the body last, and returns the rejection of the first one
 * that fails, so the service is not called with input that could not be read. Service errors leave
 * through err() and records through json_ok(), while archiving and posting answer 204. Creating,
 * adding, archiving and posting are awaited; the reads and the rename are plain calls that finish
 * before the coroutine goes on.
 */
#include "core/api/teams/handlers.h"

#include "api-types/session.h"
#include "api-types/team.h"
#include "core/api/owner.h"
#include "core/api/reply.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/teams/team_service.h"
#include "core/teams/teams.h"

namespace kelvo::api::teams {

awaitable<Response> team_templates(State, Request&) {
  co_return json_ok(types::TeamTemplates{kelvo::teams::role_templates(), kelvo::teams::team_templates()});
}

awaitable<Response> create_team(State state, Request& req) {
  auto body = co_await server::json_body<types::CreateTeam>(req);
  if (!body) co_return std::move(body).rejection();
  // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
  std::string who = owner(state);
  // Body and owner are both handed over by move, so neither may be used after this call.
  auto team = co_await state.services->teams->create_team(std::move(*body), std::move(who));
  if (!team) co_return err(std::move(team).error());
  co_return json_ok(*team);
}

awaitable<Response> add_member(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::AddMember>(req);
  if (!body) co_return std::move(body).rejection();
  // "you" names the user as the one who adds the member, the same name the user's messages carry
  // in the feed.
  auto member = co_await state.services->teams->add_member(std::move(*id), std::move(body->role), "you", std::nullopt);
  if (!member) co_return err(std::move(member).error());
  co_return json_ok(*member);
}

awaitable<Response> archive_team(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Without a Content-Type there is no body and both flags are false.
  auto body = co_await server::optional_json_body<types::ArchiveRequest>(req);
  if (!body) co_return std::move(body).rejection();
  // Two layers are at work: the outer result tells whether reading succeeded, the inner optional
  // whether there was a body. A body that cannot be read has already been rejected above, so it
  // never falls back to the default flags.
  const types::ArchiveRequest flags = body->value_or(types::ArchiveRequest{});
  auto archived =
      co_await state.services->teams->archive_team(std::move(*id), flags.discard_changes, flags.delete_branch);
  if (!archived) co_return err(std::move(archived).error());
  co_return no_body(204);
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
  // The title goes on as it was sent. The service trims it, so " Q3 " becomes "Q3", and refuses
  // one that is blank.
  auto team = state.services->teams->rename_team(*id, body->title);
  if (!team) co_return err(std::move(team).error());
  co_return json_ok(*team);
}

awaitable<Response> team_messages(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // An unknown id is no error here: the feed is then an empty list with status 200.
  auto feed = state.services->teams->team_messages(*id);
  if (!feed) co_return err(std::move(feed).error());
  co_return json_ok(*feed);
}

awaitable<Response> post_team_message(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::TeamPost>(req);
  if (!body) co_return std::move(body).rejection();
  // Without a `to` the message goes to the lead. The text keeps its outer spaces, though one made
  // only of spaces is refused.
  auto sent =
      co_await state.services->teams->deliver_team_message(std::move(*id), std::move(body->text), std::move(body->to));
  if (!sent) co_return err(std::move(sent).error());
  co_return no_body(204);
}

}  // namespace kelvo::api::teams
