// Records of the board: a project's cards, the comments on a card, the
// owner's chat with the project's lead, and the request bodies that create,
// change, comment on and ask about cards.
//
// They hold no behaviour; the board service fills the answers and acts on
// the bodies. `status` (of a card) and `action` (of an assist) stay plain
// text whose schemas list their sets: a word outside the known ones passes
// the reader and is refused, if at all, by the board service.
//
// Writers always write every key; an absent value is `null`, a position that
// is not finite too. Request bodies are read by `json::read<T>`: an optional
// field takes an absent key and `null` alike as not given, so in
// `UpdateCard` a given empty `assignee` (unassign) stays distinct from an
// absent one (unchanged). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-types/board_link.h"
#include "api-types/teammate.h"
#include "json/record.h"

namespace kelvo::types {

// The columns of the board, in board order.
enum class CardStatus { backlog, ready, active, review, done };
BOOST_DESCRIBE_ENUM(CardStatus, backlog, ready, active, review, done)

// What a comment on a card is: one written for the card, or a note a
// teammate kept with `remember`.
enum class CommentKind { comment, memory };
BOOST_DESCRIBE_ENUM(CommentKind, comment, memory)

// What the lead is asked to do with a card.
enum class AssistAction { grill, refine, split };
BOOST_DESCRIBE_ENUM(AssistAction, grill, refine, split)

// A piece of work on the board.
struct Card {
  std::string id;
  std::string project_id;
  std::int64_t number = 0;  // per project: #12
  std::string title;
  std::string body;  // Markdown
  std::string status;  // backlog | ready | active | review | done, plain text
  double position = 0;  // within its column, lower first
  std::optional<std::string> assignee;
  std::optional<std::string> session_id;
  std::optional<std::string> blocked;  // the teammate's question to the owner
  std::string created_by;  // `you` or a teammate id
  std::uint32_t comments = 0;  // every kind of comment, notes included
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> done_at;
  std::optional<std::string> source;  // the external board it mirrors, e.g. linear
  std::optional<std::string> external_id;
  std::optional<std::string> external_url;
};
BOOST_DESCRIBE_STRUCT(Card, (),
                      (id, project_id, number, title, body, status, position, assignee, session_id, blocked,
                       created_by, comments, created_at, updated_at, done_at, source, external_id, external_url))
json::RecordSpec record_spec(const Card*);

struct CardComment {
  std::string id;
  std::string card_id;
  std::string author;  // `you`, `kelvo` or a teammate id
  std::string text;
  std::string kind;  // comment | memory, plain text
  bool undone = false;  // a memory note the owner took back
  std::int64_t created_at = 0;
};
BOOST_DESCRIBE_STRUCT(CardComment, (), (id, card_id, author, text, kind, undone, created_at))
json::RecordSpec record_spec(const CardComment*);

struct Board {
  std::string project_id;
  std::vector<Teammate> teammates;  // not removed; leads first, then by creation
  std::vector<Card> cards;          // not archived; by position, then number
  std::optional<BoardLink> link;
  bool team_ready = false;               // the project's kelvo.toml has a team
  std::vector<TeamMemberSpec> suggested;  // empty once the project has a team
  bool auto_pickup = false;
};
BOOST_DESCRIBE_STRUCT(Board, (), (project_id, teammates, cards, link, team_ready, suggested, auto_pickup))
json::RecordSpec record_spec(const Board*);

struct LeadChat {
  std::optional<std::string> session_id;  // once the owner has written to the lead
};
BOOST_DESCRIBE_STRUCT(LeadChat, (), (session_id))
json::RecordSpec record_spec(const LeadChat*);

struct CreateCard {
  std::string title;
  std::string body;  // missing: empty
  std::optional<std::string> status;  // not given: the board takes `backlog`
  std::optional<std::string> assignee;  // a teammate id to pin the card to
};
BOOST_DESCRIBE_STRUCT(CreateCard, (), (title, body, status, assignee))
json::RecordSpec record_spec(const CreateCard*);

// Every field not given leaves the card's value unchanged; `{}` changes
// nothing. `assignee` given as the empty text unassigns the card.
struct UpdateCard {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> status;
  std::optional<double> position;  // any JSON number
  std::optional<std::string> assignee;
};
BOOST_DESCRIBE_STRUCT(UpdateCard, (), (title, body, status, position, assignee))
json::RecordSpec record_spec(const UpdateCard*);

struct PostComment {
  std::string text;
  bool send_back = false;  // on a card in review: back to the teammate
};
BOOST_DESCRIBE_STRUCT(PostComment, (), (text, send_back))
json::RecordSpec record_spec(const PostComment*);

struct CardAssist {
  std::string action;  // grill | refine | split, plain text
};
BOOST_DESCRIBE_STRUCT(CardAssist, (), (action))
json::RecordSpec record_spec(const CardAssist*);

struct SetAutoPickup {
  bool on = false;
};
BOOST_DESCRIBE_STRUCT(SetAutoPickup, (), (on))
json::RecordSpec record_spec(const SetAutoPickup*);

struct StartLeadChat {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(StartLeadChat, (), (text))
json::RecordSpec record_spec(const StartLeadChat*);

}  // namespace kelvo::types
