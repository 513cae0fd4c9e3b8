// A project's board: the whole board, the automatic-pickup switch, cards
// and their comments.
//
// Handlers read their inputs in one order (path, query, body last, since
// reading the body consumes it), call one service and map its result
// (core/api/reply.h). The route table registers them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/app/app_state.h"
#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::api::board {

using boost::asio::awaitable;
using server::Request;
using server::Response;
using State = app::AppState;

// The roster brought in line with `[team]` first, then the whole board.
awaitable<Response> get_board(State state, Request& req);
// Stores the switch, then answers the whole board.
awaitable<Response> set_auto_pickup(State state, Request& req);
// PUT /projects/{id}/team-config: saves the whole team, answers the Board.
awaitable<Response> save_team(State state, Request& req);
// Body `CreateTeammate`: one teammate added to the project's team; 200
// with the new `Teammate`.
awaitable<Response> create_teammate(State state, Request& req);
// Body `UpdateTeammate`: a change of one teammate; 200 with the `Teammate`
// as it is now.
awaitable<Response> update_teammate(State state, Request& req);
// Takes the teammate off the project's team: 204.
awaitable<Response> remove_teammate(State state, Request& req);
// A new card by the owner: 200 with the card.
awaitable<Response> create_card(State state, Request& req);
// A change of a card: 200 with the card as it is now.
awaitable<Response> update_card(State state, Request& req);
// Archives the card: 204.
awaitable<Response> delete_card(State state, Request& req);
// The card's comments, oldest first.
awaitable<Response> card_comments(State state, Request& req);
// Takes a remembered note back: 200 with the comment.
awaitable<Response> undo_memory(State state, Request& req);
// Body `PostComment`: the owner's comment; 200 with the stored comment.
awaitable<Response> post_card_comment(State state, Request& req);
// Approves a card in review: 200 with the card.
awaitable<Response> approve_card(State state, Request& req);
// Body `CardAssist`: the lead grills, refines or splits the card in the
// background; 202 without a body.
awaitable<Response> assist_card(State state, Request& req);
// The project's lead chat: `LeadChat`, its session id or null.
awaitable<Response> lead_chat(State state, Request& req);
// Body `StartLeadChat`: the owner's message to the lead; `LeadChat`.
awaitable<Response> start_lead_chat(State state, Request& req);

}  // namespace kelvo::api::board
