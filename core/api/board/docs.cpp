/*
 * Describes the board operations for the API document, one chain of calls on the given Operation
 * for each. Path names, body types, reply types and statuses repeat by hand what the handlers in
 * board.cpp read and send, and the compiler does not compare the two. A change to a handler's
 * input or reply therefore needs the same change here.
 */
#include "core/api/board/docs.h"

#include "api-types/board.h"
#include "api-types/teammate.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::board::docs {

using openapi::Security;

void get_board(openapi::Operation& o) {
  o.summary("The project's board: its teammates and cards. The first time, the team Kelvo suggests for\n"
            "the project is created.")
      .path("id")
      .returns<types::Board>()
      .refuses({404, 500});
}

// No 404 is listed: a chat that has not begun is described as an ordinary reply without a session,
// not as a missing resource.
void lead_chat(openapi::Operation& o) {
  o.summary("The owner's board chat with the lead (none until the first message).")
      .path("id")
      .returns<types::LeadChat>()
      .refuses({500});
}

// Together with post_card_comment, this is the only operation here that lists 409 and 503.
void start_lead_chat(openapi::Operation& o) {
  o.summary("Start the board chat with the lead: talk about the backlog, have them assign and start cards.")
      .path("id")
      .body<types::StartLeadChat>()
      .returns<types::LeadChat>()
      .refuses({400, 404, 409, 500, 503});
}

// The reply is the whole board, because the handler reads it again after storing the switch.
void set_auto_pickup(openapi::Operation& o) {
  o.summary("Turn the team's automatic pick-up of clear Backlog cards on or off.")
      .path("id")
      .body<types::SetAutoPickup>()
      .returns<types::Board>()
      .refuses({404, 500});
}

void create_card(openapi::Operation& o) {
  o.summary("Add a card (to the backlog, or straight to Ready).")
      .path("id")
      .body<types::CreateCard>()
      .returns<types::Card>()
      .refuses({400, 404, 500});
}

void update_card(openapi::Operation& o) {
  o.summary("Change a card: title, text, column (moving it to Ready lets a teammate take it), order,\n"
            "or who it's pinned to.")
      .path("id")
      .body<types::UpdateCard>()
      .returns<types::Card>()
      .refuses({400, 404, 500});
}

// The status given to `empty` must match the one the handler passes to no_body, here 204.
void delete_card(openapi::Operation& o) {
  o.path("id")
      .empty(204)
      .refuses({404, 500});
}

// The reply is a list, so it uses returns_list; `returns` would describe a single comment.
void card_comments(openapi::Operation& o) {
  o.path("id")
      .returns_list<types::CardComment>()
      .refuses({404, 500});
}

void post_card_comment(openapi::Operation& o) {
  o.summary("Comment on a card. On a card being worked on, the teammate gets it too; on a card in\n"
            "review, `send_back` returns it to the teammate.")
      .path("id")
      .body<types::PostComment>()
      .returns<types::CardComment>()
      .refuses({400, 404, 409, 500, 503});
}

// Each path value needs its own `path` call, and the names must match the ones the handler asks
// path_param for: `id` and `comment_id`.
void undo_memory(openapi::Operation& o) {
  o.summary("Undo a note a teammate kept with `remember` (shown on its card): it leaves the teammate's\n"
            "knowledge.")
      .path("id")
      .path("comment_id")
      .returns<types::CardComment>()
      .refuses({400, 404, 500});
}

// Lists 400 although the handler reads no body, so that status is not about a malformed body.
void approve_card(openapi::Operation& o) {
  o.summary("Accept the work on a card: it's done and the teammate takes the next one.")
      .path("id")
      .returns<types::Card>()
      .refuses({400, 404, 500});
}

// Success is an empty 202, as the handler answers when the work has started; the lead's answer has
// to be read from the card later.
void assist_card(openapi::Operation& o) {
  o.summary("Ask the lead about a card without starting work: grill it, improve its description, or\n"
            "split it into smaller cards. The answer lands on the card.")
      .path("id")
      .body<types::CardAssist>()
      .empty(202)
      .refuses({400, 404, 500});
}

void create_teammate(openapi::Operation& o) {
  o.path("id")
      .body<types::CreateTeammate>()
      .returns<types::Teammate>()
      .refuses({400, 500});
}

// Takes a SaveTeam but returns a Board, matching the handler's second step of reading the board
// after the save.
void save_team(openapi::Operation& o) {
  o.summary("Save the project's team to its kelvo.toml (shared through the repository) and update the\n"
            "board's teammates.")
      .path("id")
      .body<types::SaveTeam>()
      .returns<types::Board>()
      .refuses({400, 404, 500});
}

void update_teammate(openapi::Operation& o) {
  o.summary("Rename a teammate, set their photo, strengths, notes, agent or model.")
      .path("id")
      .body<types::UpdateTeammate>()
      .returns<types::Teammate>()
      .refuses({400, 404, 500});
}

// Success is an empty 204, so a client that wants the remaining team has to fetch the board again.
void remove_teammate(openapi::Operation& o) {
  o.summary("Take a teammate off the team (their history stays on the cards they did).")
      .path("id")
      .empty(204)
      .refuses({400, 404, 500});
}

}  // namespace kelvo::api::board::docs
