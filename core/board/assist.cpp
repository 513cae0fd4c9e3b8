// Card assistance: the project's lead grills, refines or splits a card in a
// one-shot prompt in the project's folder. The request only posts the start
// comment; everything the lead produces arrives later as comments, a new
// description or new backlog cards, and a failure as "That didn't work: …".
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/unicode.h"
#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/runtime/task_group.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "json/extract.h"

namespace kelvo::board {

namespace {

constexpr std::string_view kLog = "kelvo_core::sessions::board";

// A split makes at most this many cards; later elements are ignored.
constexpr std::size_t kMaxSplit = 6;

// Who speaks for the team: the roster's lead, else its first teammate, else
// the system itself.
struct Assistant {
  // The defaults stand when the project has no teammates. They match the author that system
  // comments use.
  std::string author = "kelvo";
  std::string name = "Kelvo";
  std::string notes;
};

// `pick` only points into `mates`, and the result takes copies, so it stays valid after the roster
// is gone. If several teammates have the role "lead", the first in roster order is taken.
Assistant assistant_of(const std::vector<types::Teammate>& mates) {
  const types::Teammate* pick = nullptr;
  for (const auto& m : mates) {
    if (m.role == "lead") {
      pick = &m;
      break;
    }
  }
  if (!pick && !mates.empty()) pick = &mates.front();
  if (!pick) return {};
  return {pick->id, pick->name, pick->knowledge};
}

std::string start_text(std::string_view action, const std::string& name) {
  if (action == "grill") return name + " is grilling this card…";
  if (action == "split") return name + " is splitting this card…";
  // Reached for any action other than "grill" and "split". `instruction` falls through to its
  // rewrite text in the same way, so the comment and the prompt agree.
  return name + " is improving the description…";
}

// The wording is tied to how `run_assist` uses the reply. The split text asks for a JSON array
// with the keys `title` and `body`, which are the ones read there, and the rewrite text asks for
// the description alone because the whole reply becomes the card's body.
std::string_view instruction(std::string_view action) {
  if (action == "grill")
    return "Grill this card before anyone works on it. Read the relevant parts of the project first. Reply in "
           "Markdown with: the questions the owner must answer (numbered, most important first), gaps or "
           "ambiguities, risks and edge cases, and what acceptance criteria are missing. Be specific and brief; no "
           "preamble.";
  if (action == "split")
    return "Split this card into 2 to 6 smaller cards that can be done and reviewed on their own, in a sensible "
           "order. Read the relevant parts of the project first. Reply with ONLY a JSON array: "
           "[{\"title\": string, \"body\": Markdown with acceptance criteria}].";
  return "Rewrite this card's description so a teammate can do it without asking: the goal and why, what to change "
         "(point to files or areas in the project if you can), and acceptance criteria as a checklist. Read the "
         "relevant parts of the project first. Reply with ONLY the new description in Markdown.";
}

std::string prompt_of(const Assistant& who, const types::Card& card, std::string_view action) {
  std::string out = "You are " + who.name + ", the lead of this project's team.";
  // The notes go in as the teammate wrote them; only blank notes are left out.
  if (!is_blank(who.notes)) out += "\nYour notes about the project:\n" + who.notes;
  out += "\n\nCard #" + std::to_string(card.number) + ": " + card.title + "\n\n";
  // A body of nothing but white space counts as missing and is replaced by the placeholder. Any
  // other body goes in untrimmed.
  out += is_blank(card.body) ? std::string("(no description yet)") : card.body;
  out += "\n\n";
  out += instruction(action);
  return out;
}

// Also moves `updated_at`, but does not announce the change: the task started by `assist_card`
// does that when it ends.
Result<void> set_body(const db::Db& db, std::string_view card_id, std::string_view body) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto done = conn->execute("UPDATE card SET body = ?1, updated_at = ?2 WHERE id = ?3",
                            {db::Value(body), db::Value(now_ms()), db::Value(card_id)});
  if (!done) return std::move(done).error();
  return {};
}

// What one assist runs with; the task owns its copies.
struct AssistJob {
  std::filesystem::path root;
  std::string prompt;
  std::string action;
  std::string card_id;
  // The id of the chosen teammate, or "kelvo" when the roster is empty. Results are posted under
  // it.
  std::string author;
};

}  // namespace

// Acts on the lead's reply; the caller turns a failure into the comment.
static awaitable<Result<void>> run_assist(BoardService& board, chat::Chat& chat, const AssistJob& job) {
  // The wait can be long and the card may be edited meanwhile, so the branches below load the card
  // again instead of relying on what the prompt was built from.
  auto asked = co_await chat.ask_claude(job.root, job.prompt);
  if (!asked) co_return std::move(asked).error();
  const std::string reply(trim_white_space(*asked));
  if (reply.empty()) co_return Error::invalid("no answer");

  if (job.action == "grill") {
    auto posted = board.add_comment_kind(job.card_id, job.author, reply, "comment");
    if (!posted) co_return std::move(posted).error();
    co_return ok();
  }

  if (job.action == "refine") {
    auto card = board.card(job.card_id);
    if (!card) co_return std::move(card).error();
    if (!is_blank(card->body)) {
      // The old description is saved as a comment before it is overwritten. If saving fails, the
      // job stops here with the description untouched; in the other order a failure could lose the
      // text. A blank description is not worth a comment and is skipped.
      auto kept = board.add_comment_kind(job.card_id, "kelvo", "Previous description:\n\n" + card->body, "comment");
      if (!kept) co_return std::move(kept).error();
    }
    auto written = set_body(board.core().db(), job.card_id, reply);
    if (!written) co_return std::move(written).error();
    auto posted = board.add_comment_kind(job.card_id, job.author, "I rewrote the description; have a look.", "comment");
    // By now the new description is already stored, so a failure here reports an error without
    // undoing the rewrite.
    if (!posted) co_return std::move(posted).error();
    co_return ok();
  }

  // split
  auto list = json::extract_array(reply);
  // Checked before anything is created, so a reply that is not a list adds no cards.
  if (!list || !list->is_array()) co_return Error::invalid("the split wasn't a list of cards");
  auto parent = board.card(job.card_id);
  if (!parent) co_return std::move(parent).error();
  // The split cards inherit the parent card's owner.
  auto owner = board.card_owner(job.card_id);
  if (!owner) co_return std::move(owner).error();
  std::string lines;
  std::size_t made = 0;
  const boost::json::array& items = list->as_array();
  // The limit applies to positions, not to cards made. With eight elements of which the second has
  // no title, the first six are looked at and five cards are created.
  for (std::size_t i = 0; i < items.size() && i < kMaxSplit; ++i) {
    // An element without a usable title is skipped but still uses up a place.
    const boost::json::object* item = items[i].if_object();
    if (!item) continue;
    const boost::json::value* title = item->if_contains("title");
    if (!title || !title->is_string()) continue;
    const std::string_view trimmed = trim_white_space(title->as_string());
    if (trimmed.empty()) continue;
    types::CreateCard request;
    request.title = std::string(trimmed);
    // A missing body, or one that is not a string, does not cost the card: it is created with its
    // title alone.
    if (const boost::json::value* body = item->if_contains("body"); body && body->is_string())
      request.body = std::string(body->as_string());
    request.status = "backlog";
    auto created = board.create_card(parent->project_id, request, job.author, *owner);
    // Cards made in earlier rounds stay. If the third creation fails, the first two remain in the
    // backlog and the summary below is not posted; the caller's failure comment appears instead.
    if (!created) co_return std::move(created).error();
    // The separator goes before each line except the first, so the list has no line feed at its
    // end.
    if (made > 0) lines += '\n';
    lines += "- #" + std::to_string(created->number) + " " + created->title;
    ++made;
  }
  auto posted = board.add_comment_kind(
      job.card_id, job.author, "Split into " + std::to_string(made) + " cards in the backlog:\n" + lines, "comment");
  if (!posted) co_return std::move(posted).error();
  co_return ok();
}

// Success means only that the start comment was posted and the task handed over. The lookups come
// before the first write, so an unknown action or a failed lookup returns an error and leaves the
// card as it was.
Result<void> BoardService::assist_card(std::string_view card_id, std::string_view action) {
  if (!json::enum_from_name<types::AssistAction>(action)) return Error::invalid("unknown action " + std::string(action));
  auto loaded = card(card_id);
  if (!loaded) return std::move(loaded).error();
  auto project = core_->configs().project_row(loaded->project_id);
  if (!project) return std::move(project).error();
  auto mates = teammates(loaded->project_id);
  if (!mates) return std::move(mates).error();
  const Assistant who = assistant_of(*mates);

  // Posted before the task is started, so it precedes whatever the lead produces. If it cannot be
  // posted, no task is started.
  auto started = add_comment_kind(card_id, "kelvo", start_text(action, who.name), "comment");
  if (!started) return std::move(started).error();
  board_changed(loaded->project_id);

  // The prompt is fixed here, from the card as just loaded: an edit made after this point does not
  // reach the lead. The two views are turned into strings because the task can outlive the
  // caller's arguments.
  AssistJob job{project->root_path, prompt_of(who, *loaded, action), std::string(action), std::string(card_id),
                who.author};
  tasks_->spawn(
      [self = shared_from_this(), job = std::move(job)]() -> awaitable<void> {
        auto done = co_await run_assist(*self, *self->chat_, job);
        if (!done) {
          const std::string error = done.error().message();
          log::warn(kLog, "card assistance failed", {{"card", job.card_id}, {"error", error}});
          // Nobody is left to tell when even the comment fails.
          (void)self->add_comment_kind(job.card_id, "kelvo", "That didn't work: " + error, "comment");
        }
        // Runs after success and failure alike, since either may have added comments, and a split
        // that failed midway may have added cards. The card is looked up again for its project id,
        // and if that fails no change is announced.
        if (auto card = self->card(job.card_id)) self->board_changed(card->project_id);
      },
      "card assist");
  return {};
}

}  // namespace kelvo::board
