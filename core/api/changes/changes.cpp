/*
 * Serves the requests on a session's changed files, commits, review comments, pushes and pull
 * requests. Each handler takes the session id from the path first, then a query or body if it has
 * one, and returns the rejection as soon as one of them fails. The work is done by the `changes`,
 * `agent` and `publishing` services, and their errors are mapped by `err`. Handlers move the id
 * into their last service call, so it must not be read after that.
 */
#include "core/api/changes/handlers.h"

#include <memory>
#include <optional>
#include <string>

#include "api-types/git.h"
#include "api-types/session.h"
#include "core/agent/agent_control.h"
#include "core/api/reply.h"
#include "core/changes/changes.h"
#include "core/changes/publishing.h"
#include "core/log/log.h"
#include "core/runtime/task.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::changes {

// `state` is taken by value, so the coroutine keeps its own copy while suspended; `req` is a
// reference and has to outlive the whole call.
awaitable<Response> changes(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto files = co_await state.services->changes->changed_files(std::move(*id));
  if (!files) co_return err(std::move(files).error());
  co_return json_ok(*files);
}

awaitable<Response> diff(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  std::string path;
  server::Query query;
  query.required("path", path);
  // `path` is filled by this read, not by the `required` call above, so it may be used only from
  // here on. A request without it ends here.
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  auto sides = co_await state.services->changes->diff(std::move(*id), std::move(path));
  if (!sides) co_return err(std::move(sides).error());
  co_return json_ok(*sides);
}

awaitable<Response> commit(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::CommitRequest>(req);
  if (!body) co_return std::move(body).rejection();
  auto sha = co_await state.services->changes->commit(std::move(*id), std::move(body->message));
  if (!sha) co_return err(std::move(sha).error());
  // The service gives the bare commit id; wrapping it makes the reply an object instead of a lone
  // string.
  co_return json_ok(types::CommitResult{std::move(*sha)});
}

awaitable<Response> send_comments(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SendComments>(req);
  if (!body) co_return std::move(body).rejection();
  // Checks the session before anything goes to the agent; the loaded value itself is dropped, only
  // its error matters. The id is passed without a move because the send below still needs it.
  if (auto live = state.services->sessions->load_live(*id); !live) co_return err(std::move(live).error());
  auto sent = co_await state.services->agent->send_comments(std::move(*id), std::move(body->comments));
  if (!sent) co_return err(std::move(sent).error());
  co_return no_body(204);
}

awaitable<Response> push(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto output = co_await state.services->publishing->push(std::move(*id));
  if (!output) co_return err(std::move(output).error());
  // The text the push produced goes back to the client, not just a status.
  co_return json_ok(types::PushResult{std::move(*output)});
}

awaitable<Response> create_pr(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Without a Content-Type there is no body: a generated title and body.
  auto body = co_await server::optional_json_body<types::CreatePr>(req);
  // Two layers: a failed `body` is a rejected one, while a good `body` holding an empty optional
  // means that none was sent. Only the first ends the request.
  if (!body) co_return std::move(body).rejection();
  // An absent body becomes a default `CreatePr`, so the service sees one type in both cases.
  auto session = co_await state.services->publishing->create_pr(std::move(*id), body->value_or(types::CreatePr{}));
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> pr_status(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto status = co_await state.services->publishing->pr_status(std::move(*id));
  if (!status) co_return err(std::move(status).error());
  co_return json_ok(*status);
}

}  // namespace kelvo::api::changes
