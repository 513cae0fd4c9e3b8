/*
 * Answers the chat's questions about where a session stands on the board. A lookup object holds
 * weak references to the board and team services and forwards each question to whichever is still
 * alive. For a session, the board reads the linked ids from the session row, then loads the full
 * card and teammate by id. A session with both links is card work, while one with a teammate but
 * no card can only be a lead's session, so the two answers never overlap. Failures come back as
 * nothing, without an error.
 */
#include <utility>

#include "core/board/board.h"
#include "core/db/db.h"
#include "core/sessions/sessions.h"
#include "core/teams/team_service.h"
#include "core/teams/teams.h"

namespace kelvo::board {

namespace {

struct SessionLinks {
  std::optional<std::string> card_id;
  std::optional<std::string> teammate_id;
};

// The session's card and teammate columns; nothing on any failure.
std::optional<SessionLinks> links_of(const db::Db& db, std::string_view session_id) {
  // The connection is held only inside this function, so it is released before the callers go on
  // to `teammate`, which locks the database itself.
  auto conn = db.lock();
  if (!conn) return std::nullopt;
  auto row = conn->query_row("SELECT card_id, teammate_id FROM session WHERE id = ?1", {db::Value(session_id)},
                             [](const db::Row& r) -> Result<SessionLinks> {
                               auto card = r.optional_text(0);
                               if (!card) return std::move(card).error();
                               auto mate = r.optional_text(1);
                               if (!mate) return std::move(mate).error();
                               return SessionLinks{std::move(*card), std::move(*mate)};
                             });
  // The outer check is a failed query, the inner one a session id with no row.
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

// The board's answers to the chat context, with the team service's for a
// session's team.
class BoardPlace final : public chat::PlaceLookup {
 public:
  // Weak references keep this object from prolonging either service's life; each method locks its
  // reference for the length of one call.
  BoardPlace(std::weak_ptr<BoardService> board, std::weak_ptr<teams::TeamService> teams)
      : board_(std::move(board)), teams_(std::move(teams)) {}

  std::optional<types::Team> team(std::string_view team_id) override {
    auto teams = teams_.lock();
    if (!teams) return std::nullopt;
    auto team = teams->team(team_id);
    if (!team) return std::nullopt;
    return std::move(*team);
  }
  std::vector<types::RoleTemplate> role_templates() override { return teams::role_templates(); }
  std::optional<types::Teammate> session_lead(std::string_view session_id) override {
    auto board = board_.lock();
    return board ? board->session_lead(session_id) : std::nullopt;
  }
  std::optional<std::vector<types::Teammate>> teammates(std::string_view project_id) override {
    auto board = board_.lock();
    if (!board) return std::nullopt;
    // This reads the roster as stored and does not sync it with the project's config first.
    auto list = board->teammates(project_id);
    if (!list) return std::nullopt;
    return std::move(*list);
  }
  std::optional<chat::CardWork> session_card(std::string_view session_id) override {
    auto board = board_.lock();
    return board ? board->session_card(session_id) : std::nullopt;
  }

 private:
  std::weak_ptr<BoardService> board_;
  std::weak_ptr<teams::TeamService> teams_;
};

}  // namespace

std::optional<chat::CardWork> BoardService::session_card(std::string_view session_id) {
  auto links = links_of(core_->db(), session_id);
  if (!links || !links->card_id || !links->teammate_id) return std::nullopt;
  auto card = this->card(*links->card_id);
  if (!card) return std::nullopt;
  // A teammate who has left the roster is not found here, so the session then has no card work
  // even though its card still loads.
  auto mate = teammate(*links->teammate_id);
  if (!mate) return std::nullopt;
  return chat::CardWork{std::move(*card), std::move(*mate)};
}

std::optional<types::Teammate> BoardService::session_lead(std::string_view session_id) {
  auto links = links_of(core_->db(), session_id);
  // A linked card rules the session out, even when its teammate is a lead.
  if (!links || links->card_id || !links->teammate_id) return std::nullopt;
  auto mate = teammate(*links->teammate_id);
  if (!mate || mate->role != "lead") return std::nullopt;
  return std::move(*mate);
}

std::shared_ptr<chat::PlaceLookup> BoardService::place_lookup(std::shared_ptr<teams::TeamService> teams) {
  // `weak_from_this` gives a usable reference only while a `shared_ptr` owns the board. The caller
  // must keep `teams` alive too, since only a weak reference to it is stored.
  return std::make_shared<BoardPlace>(weak_from_this(), teams);
}

}  // namespace kelvo::board
