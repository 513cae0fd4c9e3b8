// Projects and workspaces.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::projects {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// Projects and workspaces.
awaitable<Response> list_projects(State state, Request& req);
awaitable<Response> register_project(State state, Request& req);
awaitable<Response> update_project(State state, Request& req);
awaitable<Response> branches(State state, Request& req);
awaitable<Response> remove_project(State state, Request& req);
awaitable<Response> create_workspace(State state, Request& req);

// The review of a project's configured commands and its approval.
awaitable<Response> config_trust(State state, Request& req);
awaitable<Response> approve_config(State state, Request& req);

}  // namespace kelvo::api::projects
