// External boards: the tool servers of the user's agent programs, the
// boards one of them reaches, a project's link and a sync on request.
//
// Handlers read their inputs in one order (path, query, body last), call
// the board sync service and map its result (core/api/reply.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::boardsync {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// GET /integrations/mcp[?project_id=]: the merged list of `McpServer`.
awaitable<Response> mcp_servers(State state, Request& req);
// POST /integrations/discover, body `DiscoverBoards`: `ExternalBoard`s.
awaitable<Response> discover_boards(State state, Request& req);
// PUT /projects/{id}/board-link, body `SetBoardLink`: 204.
awaitable<Response> set_board_link(State state, Request& req);
// POST /projects/{id}/board/sync: 202 at once, the sync in the background.
awaitable<Response> sync_board(State state, Request& req);

}  // namespace kelvo::api::boardsync
