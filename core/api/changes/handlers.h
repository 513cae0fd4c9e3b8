// Reviewing and publishing a session's work.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::changes {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// Reviewing and publishing a session's work.
awaitable<Response> changes(State state, Request& req);
awaitable<Response> diff(State state, Request& req);
awaitable<Response> commit(State state, Request& req);
awaitable<Response> send_comments(State state, Request& req);
awaitable<Response> push(State state, Request& req);
awaitable<Response> create_pr(State state, Request& req);
awaitable<Response> pr_status(State state, Request& req);

}  // namespace kelvo::api::changes
