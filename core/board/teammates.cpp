// Adding, changing and removing one teammate. Each change edits the list of
// `[team]` entries and hands the whole list to the team writer; the
// teammate's notes live only in its row and are written here directly.
// (Every argument of a co_await below is a named variable: GCC 12 frees a
// temporary written inside a co_await expression twice.)

#include <algorithm>
#include <filesystem>

#include "base/unicode.h"
#include "core/board/board.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/runtime/async_mutex.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::board {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKnowledgeBytes = 24000;
constexpr std::string_view kTarget = "kelvo_core::sessions::board";

// Whether `avatar`, as given, names the uploads folder or something under
// it by its leading components. Only a path the owner could have got from
// the uploads endpoint passes; the writer then checks that its real path
// stays inside the folder and that it is a regular file.
bool names_upload(std::string_view avatar, const fs::path& uploads) {
  const fs::path given{std::string(avatar)};
  if (!given.is_absolute()) return false;
  auto g = given.begin();
  for (const auto& part : uploads) {
    if (part.empty()) continue;  // a trailing separator
    if (g == given.end() || *g != part) return false;
    ++g;
  }
  return true;
}

// The text trimmed, or nothing when that is empty.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  const auto t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

awaitable<Result<types::Teammate>> BoardService::create_teammate(std::string project_id,
                                                                 types::CreateTeammate request, std::string owner) {
  auto lock = roster_lock(project_id);
  auto guard = co_await lock->lock();

  // The first teammate comes from a team save, never from here; an unknown
  // project reads the same.
  auto team = co_await team_config(project_id);
  if (!team || team->members.empty()) co_return Error::invalid("set up the project's team first");
  auto specs = co_await team_specs(project_id);
  if (!specs) co_return std::move(specs).error();

  std::string name;
  if (request.name && !is_blank(*request.name)) {
    name = std::string(trim_white_space(*request.name));
  } else {
    std::vector<std::string> used;
    for (const auto& s : *specs) used.push_back(s.name);
    name = std::string(first_unused_default_name(used));
  }
  specs->push_back(types::TeamMemberSpec{.id = "", .name = name, .role = std::move(request.role)});

  types::SaveTeam save{std::move(*specs)};
  auto saved = co_await save_team_locked(project_id, std::move(save), owner);
  if (!saved) co_return std::move(saved).error();
  guard.unlock();

  auto list = teammates(project_id);
  if (!list) co_return std::move(list).error();
  // A name may repeat: the newest of them is last in roster order.
  for (auto it = list->rbegin(); it != list->rend(); ++it)
    if (it->name == name) co_return std::move(*it);
  co_return Error::invalid("teammate not added");
}

awaitable<Result<types::Teammate>> BoardService::update_teammate(std::string teammate_id,
                                                                 types::UpdateTeammate request, std::string owner) {
  auto mate = teammate(teammate_id);
  if (!mate) co_return std::move(mate).error();
  const std::string project_id = mate->project_id;
  if (request.name && is_blank(*request.name)) co_return Error::invalid("a teammate needs a name");

  if (request.knowledge) {
    if (request.knowledge->size() > kMaxKnowledgeBytes) co_return Error::invalid("notes are too long");
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto stored = conn->execute("UPDATE teammate SET knowledge = ?1 WHERE id = ?2",
                                {db::Value(std::string(trim_white_space(*request.knowledge))),
                                 db::Value(teammate_id)});
    if (!stored) co_return std::move(stored).error();
  }

  const bool entry_changes =
      request.name || request.avatar || request.strengths || request.agent || request.model;
  if (entry_changes) {
    auto key = teammate_config_key(teammate_id);
    if (!key) co_return Error::invalid("set up the project's team first");

    auto lock = roster_lock(project_id);
    auto guard = co_await lock->lock();
    auto specs = co_await team_specs(project_id);
    if (!specs) co_return std::move(specs).error();
    auto entry = std::find_if(specs->begin(), specs->end(), [&](const auto& s) { return s.id == *key; });
    if (entry == specs->end()) co_return Error::invalid(mate->name + " isn't in kelvo.toml");

    if (request.name) entry->name = std::string(trim_white_space(*request.name));
    if (request.avatar) {
      if (!request.avatar->empty() && !names_upload(*request.avatar, core_->data_dir() / "uploads"))
        co_return Error::invalid("the photo must be an uploaded file");
      entry->photo = trimmed_or_none(*request.avatar);
    }
    if (request.strengths) entry->strengths = trimmed_or_none(*request.strengths);
    if (request.agent) entry->agent = trimmed_or_none(*request.agent);
    if (request.model) entry->model = trimmed_or_none(*request.model);

    types::SaveTeam save{std::move(*specs)};
    auto saved = co_await save_team_locked(project_id, std::move(save), owner);
    if (!saved) co_return std::move(saved).error();
  }

  board_changed(project_id);
  co_return teammate(teammate_id);
}

awaitable<Result<void>> BoardService::remove_teammate(std::string teammate_id, std::string owner) {
  auto mate = teammate(teammate_id);
  if (!mate) co_return std::move(mate).error();
  if (mate->card_id)
    co_return Error::invalid(mate->name + " is working on a card; move it back to Ready or approve it first");
  auto key = teammate_config_key(teammate_id);
  if (!key) co_return Error::invalid("set up the project's team first");
  const std::string project_id = mate->project_id;

  auto lock = roster_lock(project_id);
  auto guard = co_await lock->lock();
  auto specs = co_await team_specs(project_id);
  if (!specs) co_return std::move(specs).error();
  // An entry deleted from kelvo.toml by hand drops nothing: the list is
  // saved as it is, and the sync retires the row.
  std::erase_if(*specs, [&](const types::TeamMemberSpec& s) { return s.id == *key; });
  if (specs->empty()) co_return Error::invalid("a team needs at least one teammate");

  // A dispatch pass may hand the teammate a card at any moment (it does not
  // wait for the roster lock): the row leaves the roster first, in the one
  // transaction that finds no card active for it, so that a card is either
  // taken before (and the removal refused) or never (a pass's claim asks
  // for a teammate on the roster).
  auto retired = [&]() -> Result<std::optional<std::vector<std::string>>> {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    return retire_teammate(*conn, teammate_id, now_ms());
  }();
  if (!retired) co_return std::move(retired).error();
  if (!*retired) {
    auto now = teammate(teammate_id);
    if (!now) co_return std::move(now).error();
    co_return Error::invalid(now->name + " is working on a card; move it back to Ready or approve it first");
  }

  types::SaveTeam save{std::move(*specs)};
  auto saved = co_await save_team_locked(project_id, std::move(save), owner);
  if (!saved) {
    // kelvo.toml still names the teammate: back on the roster, with the
    // cards it was let go of that nobody took meanwhile.
    if (auto back = restore_teammate(teammate_id, **retired); !back)
      log::warn(kTarget, "couldn't put a teammate back on the roster",
                {{"teammate", teammate_id}, {"error", back.error().message()}});
  }
  co_return saved;
}

Result<std::optional<std::vector<std::string>>> BoardService::retire_teammate(db::Conn& conn,
                                                                               const std::string& teammate_id,
                                                                               std::int64_t now) {
  auto tx = conn.transaction();
  if (!tx) return std::move(tx).error();
  auto retired = conn.execute(
      "UPDATE teammate SET removed_at = ?1 WHERE id = ?2 AND removed_at IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM card WHERE assignee = ?2 AND status = 'active' AND archived_at IS NULL)",
      {db::Value(now), db::Value(teammate_id)});
  if (!retired) return std::move(retired).error();
  if (*retired == 0) return std::optional<std::vector<std::string>>();
  auto held = conn.query("SELECT id FROM card WHERE assignee = ?1 AND status IN ('backlog', 'ready')",
                         {db::Value(teammate_id)}, [](const db::Row& r) { return r.text(0); });
  if (!held) return std::move(held).error();
  auto unassigned = conn.execute(
      "UPDATE card SET assignee = NULL WHERE assignee = ?1 AND status IN ('backlog', 'ready')",
      {db::Value(teammate_id)});
  if (!unassigned) return std::move(unassigned).error();
  if (auto committed = tx->commit(); !committed) return std::move(committed).error();
  return std::optional<std::vector<std::string>>(std::move(*held));
}

Result<void> BoardService::restore_teammate(const std::string& teammate_id, const std::vector<std::string>& cards) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto tx = conn->transaction();
  if (!tx) return std::move(tx).error();
  auto back = conn->execute("UPDATE teammate SET removed_at = NULL WHERE id = ?1", {db::Value(teammate_id)});
  if (!back) return std::move(back).error();
  for (const auto& card : cards) {
    auto mine = conn->execute(
        "UPDATE card SET assignee = ?1 WHERE id = ?2 AND assignee IS NULL AND status IN ('backlog', 'ready')",
        {db::Value(teammate_id), db::Value(card)});
    if (!mine) return std::move(mine).error();
  }
  return tx->commit();
}

}  // namespace kelvo::board
