// Teams.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::teams {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// Both template catalogues; always 200.
awaitable<Response> team_templates(State state, Request& req);

}  // namespace kelvo::api::teams
