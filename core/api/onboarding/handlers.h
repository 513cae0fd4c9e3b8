// Bringing repositories in: the suggested kelvo.toml, repositories found
// on disk, the folder chooser, opening a worktree on the desktop, saving
// kelvo.toml and an agent's proposed edit of it.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them. What acts on the
// user's desktop tests the host kind first: opening a worktree is refused
// and the repository suggestions are empty unless the core runs on the
// user's own computer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::onboarding {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

awaitable<Response> suggest_config(State state, Request& req);
awaitable<Response> repo_suggestions(State state, Request& req);
awaitable<Response> pick_folder(State state, Request& req);
awaitable<Response> open_in(State state, Request& req);
awaitable<Response> save_config(State state, Request& req);
awaitable<Response> propose_config(State state, Request& req);

}  // namespace kelvo::api::onboarding
