// Agents calling back: hook events and tool calls.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::hooks {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// An agent calling back, outside /api/v1 and without a principal: the hook
// token in the path is the credential, so an unknown one is answered 404
// before any of the body is taken. Bodies have limits of their own, far
// below the router's: an event carries at most the user's prompt or the
// agent's last message; a tool call its arguments.
inline constexpr std::size_t kHookEventBodyLimit = 1u << 20;
inline constexpr std::size_t kToolCallBodyLimit = 1u << 20;

// Answers carry no body.
awaitable<Response> hook(State state, Request& req);
// One tool call of a chat agent: 200 with `is_error` and `text`, or 404 with
// an empty body when the token (or something a tool looks up) is unknown.
awaitable<Response> hook_tool(State state, Request& req);

}  // namespace kelvo::api::hooks
