// A chat session's transcript.
#include "api-types/chat.h"
#include "core/api/sessions/err.h"
#include "core/api/sessions/handlers.h"
#include "core/api/sessions/reply.h"
#include "core/server/extract.h"
#include "core/sessions/sessions.h"

namespace kelvo::api::sessions {

awaitable<Response> chat_items(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Nothing is awaited here, so the handler doesn't suspend between taking the items and writing
  // them out as JSON.
  auto items = state.sessions->chat_items(*id);
  if (!items) co_return err(std::move(items).error());
  co_return json_ok(*items);
}

}  // namespace kelvo::api::sessions
