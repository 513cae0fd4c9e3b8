// Reviewing a session's work: one file's two sides, committing, and review
// comments sent back to the agent.
#include <string>

#include "api-types/git.h"
#include "core/api/sessions/err.h"
#include "core/api/sessions/handlers.h"
#include "core/api/sessions/reply.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::sessions {

// The id comes first, then the query: each refusal is a finished response, so the service is asked
// only once both parts of the request hold.
awaitable<Response> diff(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  std::string path;
  server::Query query;
  query.required("path", path);
  // `path` was registered by reference above and is filled during this read, so it may be used
  // only after it. An engaged result is the refusal itself.
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  auto sides = co_await state.sessions->diff(std::move(*id), std::move(path));
  if (!sides) co_return err(std::move(sides).error());
  co_return json_ok(*sides);
}

awaitable<Response> commit(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Awaited only after the id has passed, so a request with a bad id is refused without its body
  // being parsed.
  auto body = co_await server::json_body<types::CommitRequest>(req);
  if (!body) co_return std::move(body).rejection();
  auto sha = co_await state.sessions->commit(std::move(*id), std::move(body->message));
  if (!sha) co_return err(std::move(sha).error());
  co_return json_ok(types::CommitResult{std::move(*sha)});
}

awaitable<Response> send_comments(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SendComments>(req);
  if (!body) co_return std::move(body).rejection();
  auto sent = co_await state.sessions->send_comments(std::move(*id), std::move(body->comments));
  if (!sent) co_return err(std::move(sent).error());
  // Reached only after the service has reported success; a failure has already left through err.
  co_return no_body(204);
}

}  // namespace kelvo::api::sessions
