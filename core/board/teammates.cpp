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
#include "core/runtime/async_mutex.h"
#include "core/sessions/sessions.h"

namespace kelvo::board {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKnowledgeBytes = 24000;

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

  types::SaveTeam save{std::move(*specs)};
  co_return co_await save_team_locked(project_id, std::move(save), owner);
}

}  // namespace kelvo::board
