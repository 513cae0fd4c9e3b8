/*
 * Serves a chat session's transcript and passes the user's answers and settings to the `chat`
 * service. Every handler needs the session id from the path, and three of the four then read a
 * JSON body. Reading the transcript is a plain call, while the three that act on the session are
 * awaited.
 */
#include "core/api/chat/handlers.h"

#include "api-types/chat.h"
#include "core/api/reply.h"
#include "core/chat/chat.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"

namespace kelvo::api::chat {

awaitable<Response> chat_items(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto items = state.services->chat->chat_items(*id);
  if (!items) co_return err(std::move(items).error());
  co_return json_ok(*items);
}

awaitable<Response> answer_permission(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::PermissionAnswer>(req);
  if (!body) co_return std::move(body).rejection();
  // The whole parsed body is moved into the service, so `body` and `id` are spent after this line.
  auto answered = co_await state.services->chat->answer_permission(std::move(*id), std::move(*body));
  if (!answered) co_return err(std::move(answered).error());
  co_return no_body(204);
}

awaitable<Response> set_permission_mode(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SetPermissionMode>(req);
  if (!body) co_return std::move(body).rejection();
  // Only the mode string leaves the body; the service answers with the session, which is sent back
  // so that the client need not fetch it again.
  auto session = co_await state.services->chat->set_permission_mode(std::move(*id), std::move(body->mode));
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(*session);
}

awaitable<Response> set_model(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SetModel>(req);
  if (!body) co_return std::move(body).rejection();
  // Unlike the permission mode, success carries no session: the client gets a bare 204.
  auto changed = co_await state.services->chat->set_model(std::move(*id), std::move(*body));
  if (!changed) co_return err(std::move(changed).error());
  co_return no_body(204);
}

}  // namespace kelvo::api::chat
