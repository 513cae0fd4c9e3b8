// The request handlers of projects, settings, agents, sessions, services,
// terminals, checkpoints, chat transcripts, agent hooks and uploads.
//
// Every handler reads its inputs in one order (path, query, body last, since
// reading the body consumes it) and answers the first input it cannot read
// with the plain-text rejection of core/server/extract.h; then it calls the
// session service and answers the result as JSON, a status without body, or
// the failure through `err`. The route table registers them.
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

// Projects and workspaces.
awaitable<Response> list_projects(State state, Request& req);
awaitable<Response> register_project(State state, Request& req);
awaitable<Response> update_project(State state, Request& req);
awaitable<Response> remove_project(State state, Request& req);
awaitable<Response> branches(State state, Request& req);
awaitable<Response> create_workspace(State state, Request& req);

// Settings and agents.
awaitable<Response> get_settings(State state, Request& req);
awaitable<Response> put_settings(State state, Request& req);
awaitable<Response> agents(State state, Request& req);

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

// Reviewing and publishing a session's work.
awaitable<Response> changes(State state, Request& req);
awaitable<Response> diff(State state, Request& req);
awaitable<Response> commit(State state, Request& req);
awaitable<Response> send_comments(State state, Request& req);
awaitable<Response> push(State state, Request& req);
awaitable<Response> create_pr(State state, Request& req);
awaitable<Response> pr_status(State state, Request& req);

// Services, terminals and checkpoints.
awaitable<Response> start_service(State state, Request& req);
awaitable<Response> stop_service(State state, Request& req);
awaitable<Response> open_terminal(State state, Request& req);
awaitable<Response> checkpoints(State state, Request& req);
awaitable<Response> create_checkpoint(State state, Request& req);
awaitable<Response> restore_checkpoint(State state, Request& req);

// A chat session's transcript.
awaitable<Response> chat_items(State state, Request& req);

// Uploads.
awaitable<Response> upload(State state, Request& req);
awaitable<Response> get_upload(State state, Request& req);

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

}  // namespace kelvo::api::sessions
