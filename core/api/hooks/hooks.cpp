#include "core/api/hooks/handlers.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "core/api/reply.h"
#include "core/hooks/hooks.h"
#include "core/log/log.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"
#include "core/sessions/sessions.h"
#include "core/tools/tools.h"

namespace kelvo::api::hooks {

namespace {

// Whether the token is known to name no live session. Any other failure is
// left to the operation, which meets it again and answers as it always does.
bool unknown_token(State& state, std::string_view token) {
  auto found = state.services->sessions->session_for_token(token);
  return !found && found.error().is_not_found();
}

}  // namespace

awaitable<Response> hook(State state, Request& req) {
  auto token = server::path_param(req, "token");
  if (!token) co_return std::move(token).rejection();
  if (unknown_token(state, *token)) co_return no_body(404);
  req.body_limit = std::min(req.body_limit, kHookEventBodyLimit);
  auto body = co_await server::json_body<boost::json::value>(req);
  if (!body) co_return std::move(body).rejection();
  auto handled = co_await state.services->hooks->hook(std::move(*token), std::move(*body));
  if (handled) co_return no_body(204);
  // An unknown token learns nothing and leaves no trace; any other failure
  // is ours to look into, never the agent's to read.
  if (handled.error().is_not_found()) co_return no_body(404);
  log::warn("kelvo_core::api::sessions", "hook failed", {{"error", log::long_form(handled.error())}});
  co_return no_body(400);
}

awaitable<Response> hook_tool(State state, Request& req) {
  auto token = server::path_param(req, "token");
  if (!token) co_return std::move(token).rejection();
  auto name = server::path_param(req, "name");
  if (!name) co_return std::move(name).rejection();
  if (unknown_token(state, *token)) co_return no_body(404);
  req.body_limit = std::min(req.body_limit, kToolCallBodyLimit);
  auto args = co_await server::json_body<boost::json::value>(req);
  if (!args) co_return std::move(args).rejection();
  auto answer = co_await state.services->tools->call_tool(std::move(*token), std::move(*name), std::move(*args));
  if (!answer && answer.error().is_not_found()) co_return no_body(404);
  // A tool's own failure is an answer for the agent to read, not a failed
  // exchange; nothing is logged for it.
  boost::json::object body;
  body["is_error"] = !answer;
  body["text"] = answer ? std::move(*answer) : answer.error().message();
  co_return json_ok(boost::json::value(std::move(body)));
}

}  // namespace kelvo::api::hooks
