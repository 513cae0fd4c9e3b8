/*
 * Answers the external-board requests by handing their parsed inputs to the `boardsync` service.
 * Each handler stops at the first input that is rejected, so the service is called only once all
 * inputs are read. A service error goes through `err`; success becomes JSON or a bare status.
 */
#include "core/api/boardsync/handlers.h"

#include "api-types/board_link.h"
#include "core/api/reply.h"
#include "core/boardsync/board_sync.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"

namespace kelvo::api::boardsync {

awaitable<Response> mcp_servers(State state, Request& req) {
  std::optional<std::string> project_id;
  server::Query query;
  // Optional: without the parameter `project_id` stays empty and the service is still called.
  query.optional("project_id", project_id);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  auto list = co_await state.services->boardsync->mcp_servers(std::move(project_id));
  if (!list) co_return err(std::move(list).error());
  co_return json_ok(*list);
}

awaitable<Response> discover_boards(State state, Request& req) {
  auto body = co_await server::json_body<types::DiscoverBoards>(req);
  if (!body) co_return std::move(body).rejection();
  auto boards = co_await state.services->boardsync->discover(std::move(*body));
  if (!boards) co_return err(std::move(boards).error());
  co_return json_ok(*boards);
}

awaitable<Response> set_board_link(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SetBoardLink>(req);
  if (!body) co_return std::move(body).rejection();
  // Not awaited: the outcome is known here, so the 204 is sent only after the service has accepted
  // the link.
  auto stored = state.services->boardsync->set_board_link(*id, *body);
  if (!stored) co_return err(std::move(stored).error());
  co_return no_body(204);
}

awaitable<Response> sync_board(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The result covers only the start. A sync that fails later cannot change this reply, because
  // the 202 has already been given.
  auto started = state.services->boardsync->sync_later(*id);
  if (!started) co_return err(std::move(started).error());
  co_return no_body(202);
}

}  // namespace kelvo::api::boardsync
