// A chat session's transcript, and the user's answers and changes to its
// agent.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::chat {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// A chat session's transcript.
awaitable<Response> chat_items(State state, Request& req);
// The user's answer to the agent's permission request: 204.
awaitable<Response> answer_permission(State state, Request& req);
// A new permission mode: 200 with the session.
awaitable<Response> set_permission_mode(State state, Request& req);
// A new model and effort: 204.
awaitable<Response> set_model(State state, Request& req);

}  // namespace kelvo::api::chat
