// Creating, listing, reading, naming, steering and archiving sessions.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::sessions {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// Creating, listing, reading, naming and archiving sessions.
awaitable<Response> create_session(State state, Request& req);
awaitable<Response> list_sessions(State state, Request& req);
awaitable<Response> get_session(State state, Request& req);
awaitable<Response> mark_read(State state, Request& req);
awaitable<Response> rename_session(State state, Request& req);
awaitable<Response> archive(State state, Request& req);
// Steering a session's agent and worktree.
awaitable<Response> input(State state, Request& req);
awaitable<Response> interrupt(State state, Request& req);
awaitable<Response> resume(State state, Request& req);
awaitable<Response> run_setup(State state, Request& req);

}  // namespace kelvo::api::sessions
