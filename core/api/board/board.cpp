/*
 * Maps board requests onto `state.services->board`, covering the board itself, its teammates,
 * cards, comments and the chat with the lead. The handlers share one path: take the path ids, read
 * the JSON body if there is one, call the service, then turn an error into a reply through `err`
 * or a value into JSON or an empty answer. A bad id or body returns early, so the service is not
 * called with incomplete input. The request is held by reference and must outlive the coroutine.
 */
#include "core/api/board/handlers.h"

#include "api-types/board.h"
#include "core/api/owner.h"
#include "core/api/reply.h"
#include "core/board/board.h"
#include "core/server/extract.h"
#include "core/server/json_body.h"

namespace kelvo::api::board {

// The owner goes along with the id here, while the handlers that return the board after a change
// use board_text, which takes the id alone.
awaitable<Response> get_board(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto board = co_await state.services->board->read_board(std::move(*id), owner(state));
  if (!board) co_return err(std::move(board).error());
  co_return server::Response::json(200, std::move(*board));
}

awaitable<Response> set_auto_pickup(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SetAutoPickup>(req);
  if (!body) co_return std::move(body).rejection();
  // The id is not moved here because board_text below still needs it.
  auto stored = state.services->board->set_auto_pickup(*id, body->on);
  if (!stored) co_return err(std::move(stored).error());
  // The setting is already stored by now. If this read fails the client gets an error although the
  // change was made, so an error reply does not prove that nothing changed.
  auto board = co_await state.services->board->board_text(std::move(*id));
  if (!board) co_return err(std::move(board).error());
  co_return server::Response::json(200, std::move(*board));
}

awaitable<Response> save_team(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::SaveTeam>(req);
  if (!body) co_return std::move(body).rejection();
  std::string who = owner(state);
  // The body and owner are given away, but the id is kept for the read that follows; moving it
  // here would leave board_text with a moved-from string.
  auto saved = co_await state.services->board->save_team(*id, std::move(*body), std::move(who));
  if (!saved) co_return err(std::move(saved).error());
  // Replies with the whole board rather than the saved team. As with set_auto_pickup, a failure
  // here comes after a successful save.
  auto board = co_await state.services->board->board_text(std::move(*id));
  if (!board) co_return err(std::move(board).error());
  co_return server::Response::json(200, std::move(*board));
}

awaitable<Response> create_teammate(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::CreateTeammate>(req);
  if (!body) co_return std::move(body).rejection();
  std::string who = owner(state);
  auto mate = co_await state.services->board->create_teammate(std::move(*id), std::move(*body), std::move(who));
  if (!mate) co_return err(std::move(mate).error());
  // The reply is built from what the service returned, not from the request body, so it can carry
  // values the client did not send.
  co_return json_ok(*mate);
}

awaitable<Response> update_teammate(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::UpdateTeammate>(req);
  if (!body) co_return std::move(body).rejection();
  std::string who = owner(state);
  auto mate = co_await state.services->board->update_teammate(std::move(*id), std::move(*body), std::move(who));
  if (!mate) co_return err(std::move(mate).error());
  co_return json_ok(*mate);
}

// Needs no body: the path id and the owner are all the service gets. Success has nothing to
// report, hence the 204.
awaitable<Response> remove_teammate(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  std::string who = owner(state);
  auto removed = co_await state.services->board->remove_teammate(std::move(*id), std::move(who));
  if (!removed) co_return err(std::move(removed).error());
  co_return no_body(204);
}

awaitable<Response> create_card(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::CreateCard>(req);
  if (!body) co_return std::move(body).rejection();
  // The fixed "you" and the owner are separate arguments, so the client cannot choose either
  // through the body. The call is not awaited, so the coroutine does not suspend between reading
  // the body and having the card.
  auto card = state.services->board->create_card(*id, *body, "you", owner(state));
  if (!card) co_return err(std::move(card).error());
  co_return json_ok(*card);
}

awaitable<Response> update_card(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::UpdateCard>(req);
  if (!body) co_return std::move(body).rejection();
  // The id and body are moved into the service call and must not be read after this line; the
  // reply uses only the returned card.
  auto card = co_await state.services->board->update_card(std::move(*id), std::move(*body));
  if (!card) co_return err(std::move(card).error());
  co_return json_ok(*card);
}

awaitable<Response> delete_card(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Awaited, unlike create_card, so other work may run before the deletion has finished. The 204
  // is sent only once the service reports success.
  auto deleted = co_await state.services->board->delete_card(std::move(*id));
  if (!deleted) co_return err(std::move(deleted).error());
  co_return no_body(204);
}

awaitable<Response> card_comments(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto comments = state.services->board->card_comments(*id);
  if (!comments) co_return err(std::move(comments).error());
  co_return json_ok(*comments);
}

awaitable<Response> undo_memory(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Both ids must be present before anything is undone. They are passed on as read, with no check
  // of their format in this handler.
  auto comment_id = server::path_param(req, "comment_id");
  if (!comment_id) co_return std::move(comment_id).rejection();
  auto comment = state.services->board->undo_memory(*id, *comment_id);
  if (!comment) co_return err(std::move(comment).error());
  co_return json_ok(*comment);
}

awaitable<Response> post_card_comment(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::PostComment>(req);
  if (!body) co_return std::move(body).rejection();
  // Awaited, while reading the comments and undoing a memory are direct calls. The new comment is
  // returned only after the service has finished.
  auto comment = co_await state.services->board->post_card_comment(std::move(*id), std::move(*body));
  if (!comment) co_return err(std::move(comment).error());
  co_return json_ok(*comment);
}

awaitable<Response> approve_card(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The approval takes no body; the path id alone selects the card, and the reply shows the card
  // as the service left it.
  auto card = co_await state.services->board->approve_card(std::move(*id));
  if (!card) co_return err(std::move(card).error());
  co_return json_ok(*card);
}

awaitable<Response> assist_card(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::CardAssist>(req);
  if (!body) co_return std::move(body).rejection();
  // Only the action is taken from the body. The service returns once the work has started, not
  // with its answer.
  auto started = state.services->board->assist_card(*id, body->action);
  if (!started) co_return err(std::move(started).error());
  // 202 rather than 200 or 204, because the request was accepted but its outcome is not part of
  // this reply.
  co_return no_body(202);
}

awaitable<Response> lead_chat(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto session = state.services->board->lead_chat(*id);
  if (!session) co_return err(std::move(session).error());
  // The session is wrapped in LeadChat, the same shape start_lead_chat returns, so a client can
  // read both replies alike.
  co_return json_ok(types::LeadChat{std::move(*session)});
}

awaitable<Response> start_lead_chat(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto body = co_await server::json_body<types::StartLeadChat>(req);
  if (!body) co_return std::move(body).rejection();
  // Only the text is moved out of the body; the rest of `body` is left as it was but is not used.
  auto session = co_await state.services->board->start_lead_chat(std::move(*id), std::move(body->text));
  if (!session) co_return err(std::move(session).error());
  co_return json_ok(types::LeadChat{std::move(*session)});
}

}  // namespace kelvo::api::board
