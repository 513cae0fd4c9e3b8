#include "core/api/chat/handlers.h"

#include "api-types/chat.h"
#include "core/api/reply.h"
#include "core/chat/chat.h"
#include "core/server/extract.h"

namespace kelvo::api::chat {

awaitable<Response> chat_items(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto items = state.services->chat->chat_items(*id);
  if (!items) co_return err(std::move(items).error());
  co_return json_ok(*items);
}

}  // namespace kelvo::api::chat
