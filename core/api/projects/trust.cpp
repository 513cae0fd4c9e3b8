// The review of a project's configured commands and the user's approval of
// exactly what was reviewed. A file changed in between is answered 409 by
// the service; the client fetches the review again.
#include "core/api/projects/handlers.h"

#include "api-types/trust.h"
#include "core/api/reply.h"
#include "core/projects/trust.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"

namespace kelvo::api::projects {

awaitable<Response> config_trust(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto review = state.services->trust->config_trust(*id);
  if (!review) co_return err(std::move(review).error());
  co_return json_ok(*review);
}

awaitable<Response> approve_config(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::ApproveConfig>(req);
  if (!body) co_return std::move(body).rejection();
  auto project = state.services->trust->approve_config(*id, body->hash);
  if (!project) co_return err(std::move(project).error());
  co_return json_ok(*project);
}

}  // namespace kelvo::api::projects
