// The board tools: how a teammate working a card, and the lead in its board
// chat, act on the project's board.
//
// The calling session decides the set: the board lead chat gets
// `board_list`, `board_update` and its `card_create`; a card session gets
// `card_submit`, `card_ask`, `card_comment`, `remember` and its own
// `card_create`. Each step stops at the first failure and keeps what the
// steps before it stored. Background work a tool starts (a dispatch pass,
// the external push) never fails the tool.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api-types/board.h"
#include "api-types/session.h"
#include "api-types/teammate.h"
#include "base/unicode.h"
#include "core/board/board.h"
#include "core/board/notes.h"
#include "core/board/tool_ops.h"
#include "core/db/db.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/tools/args.h"
#include "core/tools/tools.h"
#include "json/writer.h"

namespace kelvo::tools {

namespace {

// The gate of board_tool: a name missing here is answered with nullopt before the session is
// looked at. A new tool therefore needs an entry here as well as a branch in the dispatch below.
constexpr std::array<std::string_view, 7> kBoardTools = {"card_submit", "card_ask",     "card_comment", "remember",
                                                         "card_create", "board_list",   "board_update"};
// Counted in characters by first_chars, while the limit below goes to with_note_line for the whole
// notes text.
constexpr std::size_t kNoteChars = 500;
constexpr std::size_t kKnowledgeBytes = 12000;

// The four-iterator form of std::equal also compares lengths, so "any" does not match "anyone".
// Bytes outside A-Z stay as they are: "ANN" equals "ann", but accented letters in different cases
// differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The teammate an assignee argument names: nobody for the empty text or
// "anyone" (any letter case); else the first teammate, in roster order,
// whose name matches ignoring ASCII case or whose id matches exactly.
Result<std::optional<std::string>> resolve_assignee(std::string_view value,
                                                    const std::vector<types::Teammate>& teammates) {
  // Trimmed first, so " Anyone " and a text of nothing but white space both mean nobody. That is a
  // success holding an empty optional, distinct from the error for an unknown name.
  const std::string wanted = trimmed(value);
  if (wanted.empty() || ascii_iequal(wanted, "anyone")) return std::optional<std::string>();
  for (const auto& mate : teammates) {
    // Name and id are tested together for each teammate, so an earlier teammate whose name matches
    // wins over a later one whose id does. The id is returned in both cases, since cards store
    // ids.
    if (ascii_iequal(mate.name, wanted) || mate.id == wanted) return std::optional<std::string>(mate.id);
  }
  std::string names;
  for (const auto& mate : teammates) names += (names.empty() ? "" : ", ") + mate.name;
  // The refusal lists the names joined by ", ", as in "Ann, Bo", so the model that made the call
  // can pick a valid one and try again.
  return Error::invalid("no teammate called " + wanted + "; the team is " + names);
}

// The pointer is into `teammates` and is good only while that vector lives unchanged; null when no
// id matches.
const types::Teammate* teammate_by_id(const std::vector<types::Teammate>& teammates, std::string_view id) {
  for (const auto& mate : teammates)
    if (mate.id == id) return &mate;
  return nullptr;
}

// ---- Card session -----------------------------------------------------------

Result<std::string> card_submit(const Tools::Deps& d, const chat::CardWork& work, const boost::json::value& args) {
  // A missing summary, one that is not a string and one of white space alone all arrive here as
  // the empty text and are refused before anything is stored.
  const std::string summary = trimmed(text_arg(args, "summary"));
  if (summary.empty()) return Error::invalid("summary is empty");
  // The summary is stored before the status changes, so a card this tool puts in review already
  // carries it.
  auto commented = d.board->add_comment_kind(work.card.id, work.teammate.id, summary, "comment");
  if (!commented) return std::move(commented).error();
  auto moved = board::set_card_review(d.core->db(), work.card.id, work.card.project_id);
  if (!moved) return std::move(moved).error();
  // Announced after both writes have succeeded, so whoever reads the board on this signal finds
  // the card in review.
  d.board->board_changed(work.card.project_id);
  // The teammate is free now: it may take the next Ready card.
  d.board->peers().dispatch_later(work.card.project_id);
  // Queued under the card's id, while the answer below uses the card's number, the form people and
  // the lead's tools refer to it by.
  d.board->peers().push_external_later(work.card.id, "review",
                                       work.teammate.name + " finished this; it's waiting for review in Kelvo.");
  return "Card #" + std::to_string(work.card.number) +
         " is in review. The owner will approve it or send it back with comments.";
}

// One question text is used three times: as a comment on the card, as the reason the card is
// blocked and in the call for the owner's attention. The session id is needed for that last step,
// which the other card tools do not have.
Result<std::string> card_ask(const Tools::Deps& d, const std::string& session_id, const chat::CardWork& work,
                             const boost::json::value& args) {
  const std::string question = trimmed(text_arg(args, "question"));
  if (question.empty()) return Error::invalid("question is empty");
  auto commented = d.board->add_comment_kind(work.card.id, work.teammate.id, question, "comment");
  if (!commented) return std::move(commented).error();
  // The question goes before the card id here, unlike the neighbouring calls, which take the id
  // first.
  auto blocked = board::set_card_blocked(d.core->db(), question, work.card.id);
  if (!blocked) return std::move(blocked).error();
  d.board->board_changed(work.card.project_id);
  // Raised last, once the question and the blocked state are stored, so the owner is not called to
  // a card that shows neither.
  d.core->attention(session_id, types::AttentionKind::needs_input, work.teammate.name + " asks: " + question);
  // The tool returns at once and does not wait for the owner; the text has to tell the model to
  // stop, because nothing here ends its turn.
  return std::string("Asked. End your turn now; the owner's answer comes as your next message.");
}

// Adds a comment and leaves the card's status alone, so the teammate keeps working on it.
Result<std::string> card_comment(const Tools::Deps& d, const chat::CardWork& work, const boost::json::value& args) {
  const std::string text = trimmed(text_arg(args, "text"));
  if (text.empty()) return Error::invalid("text is empty");
  auto commented = d.board->add_comment_kind(work.card.id, work.teammate.id, text, "comment");
  if (!commented) return std::move(commented).error();
  d.board->board_changed(work.card.project_id);
  return std::string("Noted on the card.");
}

Result<std::string> remember(const Tools::Deps& d, const chat::CardWork& work, const boost::json::value& args) {
  // One line of the notes: inner runs of white space become one space.
  const std::string raw = text_arg(args, "note");
  std::string note;
  for (std::string_view word : split_white_space(raw)) {
    if (!note.empty()) note += ' ';
    note += word;
  }
  // Cut after the white space is collapsed, so long gaps do not use up the 500 characters. A note
  // of white space alone yields no words and is refused on the next line.
  note = std::string(first_chars(note, kNoteChars));
  if (note.empty()) return Error::invalid("note is empty");
  // Read, append, cut and store under one hold of the database lock: a
  // note remembered meanwhile by another call is never overwritten.
  auto stored = board::edit_knowledge(d.core->db(), work.teammate.id, [&](std::string_view knowledge) {
    // Runs inside edit_knowledge with the current notes and returns the full new text, not just
    // the added line. It captures `note` by reference, which works because the edit finishes
    // before this function returns.
    return std::optional<std::string>(board::with_note_line(knowledge, note, kKnowledgeBytes));
  });
  if (!stored) return std::move(stored).error();
  // The card gets a copy of the note as a comment of kind "memory", which sets it apart from the
  // "comment" kind the other tools write. The notes are already stored by now, so an error here
  // does not take the note back.
  auto commented = d.board->add_comment_kind(work.card.id, work.teammate.id, note, "memory");
  if (!commented) return std::move(commented).error();
  d.board->board_changed(work.card.project_id);
  return std::string("Remembered for your next cards.");
}

// A follow-up card a teammate proposes: always Backlog, unassigned, owned
// like the card it came from.
Result<std::string> follow_up_card(const Tools::Deps& d, const chat::CardWork& work, const boost::json::value& args) {
  // Looked up first because create_card needs an owner, and the teammate is passed separately as
  // the one who creates the card. A failed lookup leaves no card behind.
  auto owner = d.board->card_owner(work.card.id);
  if (!owner) return std::move(owner).error();
  // Status and assignee are fixed here and never read from `args`, so a teammate that sends
  // "ready" or a name still gets an unassigned backlog card.
  types::CreateCard request{.title = trimmed(text_arg(args, "title")),
                            .body = trimmed(text_arg(args, "body")),
                            .status = std::string("backlog"),
                            .assignee = std::nullopt};
  auto card = d.board->create_card(work.card.project_id, request, work.teammate.id, *owner);
  if (!card) return std::move(card).error();
  return "Added #" + std::to_string(card->number) + " to the backlog. The owner decides when it's worked on.";
}

// ---- Board lead chat ----------------------------------------------------------

struct LeadWork {
  // Its project_id selects the board these tools list, search and add to, so the model never
  // supplies a project itself.
  types::Teammate lead;
  std::vector<types::Teammate> teammates;  // lead first
};

Result<std::string> lead_card_create(const Tools::Deps& d, const LeadWork& work, const boost::json::value& args) {
  // Any status other than exactly "ready" after trimming, "Ready" and "done" included, becomes
  // "backlog" without an error. board_update is stricter and refuses a status it does not know.
  types::CreateCard request{.title = trimmed(text_arg(args, "title")),
                            .body = trimmed(text_arg(args, "body")),
                            .status = std::string(trimmed(text_arg(args, "status")) == "ready" ? "ready" : "backlog"),
                            .assignee = std::nullopt};
  // An absent assignee or one that is not a string skips the lookup and leaves the card
  // unassigned. A string must resolve: an unknown name stops the call before the card is created.
  if (has_text(args, "assignee")) {
    auto assignee = resolve_assignee(text_arg(args, "assignee"), work.teammates);
    if (!assignee) return std::move(assignee).error();
    request.assignee = std::move(*assignee);
  }
  // There is no source card to inherit from, so the owner is the project's, where follow_up_card
  // takes the card's.
  auto owner = d.board->project_owner(work.lead.project_id);
  if (!owner) return std::move(owner).error();
  auto card = d.board->create_card(work.lead.project_id, request, work.lead.id, *owner);
  if (!card) return std::move(card).error();
  return "Created card #" + std::to_string(card->number) + " in " + card->status + ".";
}

Result<std::string> board_list(const Tools::Deps& d, const LeadWork& work) {
  auto cards = d.board->cards(work.lead.project_id);
  if (!cards) return std::move(cards).error();
  boost::json::array team;
  for (const auto& mate : work.teammates) {
    boost::json::object member;
    // A teammate counts as busy exactly when it holds a card id.
    member["busy"] = mate.card_id.has_value();
    member["cards_done"] = mate.done;
    member["name"] = mate.name;
    member["role"] = mate.role_name;
    team.push_back(std::move(member));
  }
  boost::json::object answer;
  // The roster goes along with the cards, and both come from the lead's own project.
  answer["cards"] = board::board_list_items(*cards, work.teammates);
  answer["team"] = std::move(team);
  std::string out;
  json::Writer(out, json::Style::Indented).value(boost::json::value(std::move(answer)));
  return out;
}

// The card number when `number` is a JSON integer within 64 signed bits.
std::optional<std::int64_t> card_number(const boost::json::value& args) {
  // A body that is not an object and a missing key both give a null `value`, hence nullopt.
  const auto* object = args.if_object();
  const auto* value = object ? object->if_contains("number") : nullptr;
  if (!value) return std::nullopt;
  // The JSON type must be an integer: 7 is taken, while 7.0 and "7" fall through to nullopt.
  if (value->is_int64()) return value->get_int64();
  // An unsigned value is compared before the cast, so 9223372036854775807 passes and
  // 9223372036854775808 gives nullopt instead of wrapping to a negative number.
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// Collects all changes in one UpdateCard and sends them in a single update at the end. A refused
// number, status or assignee therefore leaves the card wholly unchanged, even when the other
// fields were good.
awaitable<Result<std::string>> board_update(const Tools::Deps& d, const LeadWork& work,
                                            const boost::json::value& args) {
  const auto number = card_number(args);
  if (!number) co_return Error::invalid("give the card number");
  auto cards = d.board->cards(work.lead.project_id);
  if (!cards) co_return std::move(cards).error();
  // The search covers only the cards of the lead's project, so a number that exists just in
  // another project is reported as not found.
  auto found = std::find_if(cards->begin(), cards->end(), [&](const types::Card& c) { return c.number == *number; });
  if (found == cards->end()) co_return Error::invalid("no card #" + std::to_string(*number));

  types::UpdateCard change;
  // Empty means not given here: a missing, blank or non-string field stays unset in `change`. For
  // that reason this tool cannot clear a title or a body.
  if (std::string status = trimmed(text_arg(args, "status")); !status.empty()) {
    // Compared with exact case, so "Ready" is refused, and so is "review", which a card reaches
    // through card_submit.
    if (status != "ready" && status != "backlog" && status != "done")
      co_return Error::invalid("status can be backlog, ready or done");
    change.status = std::move(status);
  }
  if (std::string title = trimmed(text_arg(args, "title")); !title.empty()) change.title = std::move(title);
  // The argument is called "description" here, while card_create reads the same field from "body".
  if (std::string body = trimmed(text_arg(args, "description")); !body.empty()) change.body = std::move(body);
  // Presence matters, unlike for the fields above: without a string the assignee is left as it is,
  // while "" or "anyone" removes it.
  if (has_text(args, "assignee")) {
    auto assignee = resolve_assignee(text_arg(args, "assignee"), work.teammates);
    if (!assignee) co_return std::move(assignee).error();
    change.assignee = assignee->value_or("");  // the empty text unassigns
  }

  // A copy, as `found` points into `cards` and update_card takes its id by move.
  std::string card_id = found->id;
  auto updated = co_await d.board->update_card(std::move(card_id), std::move(change));
  if (!updated) co_return std::move(updated).error();
  // Built from the card the update returned, not from the request, so it reports the status
  // actually in force even when only the title changed.
  std::string answer = "Card #" + std::to_string(updated->number) + " is now " + updated->status;
  if (updated->assignee) {
    // Turns the stored id back into a name, as in "Card #7 is now ready, for Ann."; an id not on
    // the roster is left out of the answer.
    if (const auto* mate = teammate_by_id(work.teammates, *updated->assignee)) answer += ", for " + mate->name;
  }
  co_return answer + ".";
}

}  // namespace

// An empty optional means the name is not a board tool; for a listed name the caller gets a
// result, success or error. The references must stay valid until the coroutine finishes, since
// board_update suspends while holding `args`.
awaitable<std::optional<Result<std::string>>> Tools::board_tool(const std::string& session_id,
                                                                const std::string& name,
                                                                const boost::json::value& args) {
  if (std::find(kBoardTools.begin(), kBoardTools.end(), name) == kBoardTools.end()) co_return std::nullopt;

  // The lead is tried first, so a session that matched both lookups would get the lead's tools.
  if (auto lead = d_.board->session_lead(session_id)) {
    auto teammates = d_.board->teammates(lead->project_id);
    if (!teammates) co_return std::move(teammates).error();
    // The roster has to be fetched before this line, because it reads lead->project_id and `lead`
    // is moved from here. `work` lives in the coroutine's frame, so the reference board_update
    // holds stays good across its wait.
    const LeadWork work{std::move(*lead), std::move(*teammates)};
    if (name == "board_list") co_return board_list(d_, work);
    if (name == "board_update") co_return co_await board_update(d_, work, args);
    if (name == "card_create") co_return lead_card_create(d_, work, args);
    // Reached by card_submit, card_ask, card_comment and remember, which need a card to act on.
    co_return Error::invalid(name + " is for teammates working on a card");
  }

  if (auto work = d_.board->session_card(session_id)) {
    if (name == "card_submit") co_return card_submit(d_, *work, args);
    if (name == "card_ask") co_return card_ask(d_, session_id, *work, args);
    if (name == "card_comment") co_return card_comment(d_, *work, args);
    if (name == "remember") co_return remember(d_, *work, args);
    // The same tool name as in the lead's branch, with a different function behind it: the
    // session, not the arguments, decides which one runs.
    if (name == "card_create") co_return follow_up_card(d_, *work, args);
    // The name has passed the list above, so what arrives here is board_list or board_update,
    // called from a card session.
    co_return Error::invalid("unknown board tool " + name);
  }

  co_return Error::invalid("this session isn't working on a board card");
}

}  // namespace kelvo::tools
