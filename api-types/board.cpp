/*
 * Supplies the schema text, value lists and reading options for the board's records, both the
 * answers and the request bodies. Each function builds a fresh spec from constants and ignores its
 * pointer argument, whose type alone selects the overload. Value lists are passed as functions:
 * most come from the enumerations in the header, while the list for new cards is written by hand.
 * Optional members need no default mark, because an absent key already reads as not given.
 */
#include "api-types/board.h"

namespace kelvo::types {

// The list for `status` is derived from `CardStatus`, so a new enumerator reaches the schema by
// itself, but the description spells the words out and has to be edited along with it.
json::RecordSpec record_spec(const Card*) {
  return {.name = "Card",
          .description = "A piece of work on the board.",
          .fields = {
              {.member = "number", .description = "Per-project number (#12)."},
              {.member = "body", .description = "Markdown description; attachments are listed at its end."},
              {.member = "status",
               .description = "`backlog | ready | active | review | done`.",
               .values = json::enum_names<CardStatus>},
              {.member = "position", .description = "Order within its column (lower first)."},
              {.member = "assignee", .description = "Teammate id it's assigned to (taken by, or pinned to)."},
              {.member = "session_id", .description = "The session doing the work."},
              {.member = "blocked", .description = "The teammate needs the owner: their question."},
              {.member = "created_by", .description = "`you` or a teammate id."},
              {.member = "source",
               .description = "Mirrored from an external board: which one (e.g. `linear`), its id and link there."},
          }};
}

json::RecordSpec record_spec(const CardComment*) {
  return {.name = "CardComment",
          .fields = {
              {.member = "author", .description = "`you`, `kelvo` or a teammate id."},
              {.member = "kind",
               .description =
                   "`comment`, or `memory`: a note the teammate kept with `remember` (the owner can undo it).",
               .values = json::enum_names<CommentKind>},
              {.member = "undone",
               .description = "A `memory` note the owner undid: it's no longer in the teammate's knowledge."},
          }};
}

// `link` is an optional record, so an unconnected board carries null there, whereas `suggested` is
// a plain list and is empty when there is nothing to suggest.
json::RecordSpec record_spec(const Board*) {
  return {.name = "Board",
          .fields = {
              {.member = "link", .description = "The external board this one mirrors, if connected."},
              {.member = "team_ready", .description = "The project has a team in its kelvo.toml (the board needs one)."},
              {.member = "suggested",
               .description = "Without a team yet: the one Kelvo suggests (or the teammates it already has)."},
              {.member = "auto_pickup",
               .description = "The team picks up clear Backlog cards by itself (and answers questions on cards)."},
          }};
}

json::RecordSpec record_spec(const LeadChat*) {
  return {.name = "LeadChat",
          .description = "The owner's board chat with the project's lead.",
          .fields = {
              {.member = "session_id", .description = "The chat session, once the owner has written to the lead."},
          }};
}

namespace {

// The columns a card may be made in: the others are reached by work on it.
std::vector<std::string_view> new_card_statuses() { return {"backlog", "ready"}; }

}  // namespace

// `body` is a plain string and needs the default mark to be omitted; `status` is optional and does
// not. So `{"title":"Fix login"}` reads with an empty body and no status, which leaves the column
// to the board. The names in `new_card_statuses` must stay spelled like the `CardStatus`
// enumerators.
json::RecordSpec record_spec(const CreateCard*) {
  return {.name = "CreateCard",
          .fields = {
              {.member = "body", .defaulted = true},
              {.member = "status", .description = "Default `backlog`.", .values = new_card_statuses},
          }};
}

// No field is marked defaulted, since a default would blur "not given" with a real value:
// `{"assignee":""}` holds an empty text and unassigns, while `{"position":1.5}` leaves the
// assignee without a value and so untouched.
json::RecordSpec record_spec(const UpdateCard*) {
  return {.name = "UpdateCard",
          .description = "Change a card. Moving it to `ready` lets a free teammate take it.",
          .fields = {
              {.member = "status", .values = json::enum_names<CardStatus>},
              {.member = "assignee", .description = "Teammate id, or \"\" to unassign."},
          }};
}

// A body with just `text` reads `send_back` as false, so a plain comment leaves a card in review
// where it is.
json::RecordSpec record_spec(const PostComment*) {
  return {.name = "PostComment",
          .fields = {
              {.member = "send_back",
               .description = "On a card in review: send it back to the teammate with this comment.",
               .defaulted = true},
          }};
}

json::RecordSpec record_spec(const CardAssist*) {
  return {.name = "CardAssist",
          .description = "Ask the lead about a card: `grill`, `refine` or `split`.",
          .fields = {{.member = "action", .values = json::enum_names<AssistAction>}}};
}

// `on` has no default mark, so a client has to state the wanted setting; an empty body is not
// taken as "off".
json::RecordSpec record_spec(const SetAutoPickup*) { return {.name = "SetAutoPickup"}; }

json::RecordSpec record_spec(const StartLeadChat*) {
  return {.name = "StartLeadChat",
          .fields = {
              {.member = "text", .description = "The first message to the lead."},
          }};
}

}  // namespace kelvo::types
