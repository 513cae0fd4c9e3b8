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

// Query `goal` (required): the team suggested for that goal; 200.
awaitable<Response> suggest_team(State state, Request& req);
// The team suggested for the project's folder, worked out on the blocking
// pool; 404 for an unknown or archived project.
awaitable<Response> project_team(State state, Request& req);

// Body `CreateTeam`: a new team of chat sessions; the team.
awaitable<Response> create_team(State state, Request& req);
// Body `AddMember`: one more member, added by the user; the member.
awaitable<Response> add_member(State state, Request& req);
// Optional body `ArchiveRequest`: archives every member and the team; 204.
awaitable<Response> archive_team(State state, Request& req);

// The open teams of every project, the newest first.
awaitable<Response> list_teams(State state, Request& req);
// One open team; 404 for an unknown or archived one.
awaitable<Response> get_team(State state, Request& req);
// Body `RenameSession`; the renamed team.
awaitable<Response> rename_team(State state, Request& req);
// The team's feed in number order; stays readable after the team is archived.
awaitable<Response> team_messages(State state, Request& req);
// Body `TeamPost`: the user's message to a member (the lead without `to`);
// 204.
awaitable<Response> post_team_message(State state, Request& req);

}  // namespace kelvo::api::teams
