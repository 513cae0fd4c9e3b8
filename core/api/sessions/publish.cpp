// Opening a pull request for a session and reading its state.
#include "api-types/git.h"
#include "core/api/sessions/err.h"
#include "core/api/sessions/handlers.h"
#include "core/api/sessions/reply.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::sessions {

awaitable<Response> create_pr(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Without a Content-Type there is no body: a generated title and body.
  auto body = co_await server::optional_json_body<types::CreatePr>(req);
  if (!body) co_return std::move(body).rejection();
  auto session = co_await state.sessions->create_pr(std::move(*id), body->value_or(types::CreatePr{}));
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> pr_status(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto status = co_await state.sessions->pr_status(std::move(*id));
  if (!status) co_return err(std::move(status).error());
  co_return json_ok(*status);
}

}  // namespace kelvo::api::sessions
