// Archiving a team: a check of every member's worktree, then each member
// session through the session archive, then the team row.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/lifecycle/archive.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/worktree_state.h"
#include "core/teams/team_service.h"

namespace kelvo::teams {

namespace {

// "Uncommitted changes in: Developer 1, Tester. Discard them to archive the
// team."
Error uncommitted_changes_in(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return sessions::conflict("Uncommitted changes in: " + list + ". Discard them to archive the team.");
}

}  // namespace

awaitable<Result<void>> TeamService::archive_team(std::string team_id, bool discard_changes, bool delete_branch) {
  auto found = team(team_id);
  if (!found) co_return std::move(found).error();
  const types::Team view = std::move(*found);

  // The whole team is refused before any member is touched, so the user
  // sees every member with work at risk at once, not one per attempt. A
  // worktree whose state git cannot tell may hold work: it is named too.
  if (!discard_changes) {
    std::vector<std::string> changed;
    for (const auto& member : view.members) {
      auto loaded = core_->load(member.session_id);
      // Nothing of a member that cannot be read, is archived or has no
      // folder left can be lost here.
      if (!loaded) continue;
      if (loaded->session.status == types::SessionStatus::archived) continue;
      const std::filesystem::path worktree = loaded->session.worktree_path;
      if (!sessions::worktree_exists(worktree)) continue;
      const auto state = co_await sessions::worktree_state(core_->git_program(), worktree);
      if (state.kind != sessions::WorktreeState::Clean) changed.push_back(member.name);
    }
    if (!changed.empty()) co_return uncommitted_changes_in(changed);
  }

  // Each member gets the caller's own consent: work that appears after the
  // check is refused by the session archive rather than thrown away, and
  // that refusal leaves the members before it archived.
  for (const auto& member : view.members) {
    if (!core_->load(member.session_id)) continue;
    auto archived = co_await archiver_->archive(member.session_id, discard_changes, delete_branch);
    if (!archived) co_return std::move(archived).error();
  }

  // Normally done already with the last member; a team whose members were
  // all gone before this call needs it here.
  archiver_->archive_team_row(team_id);
  co_return ok();
}

}  // namespace kelvo::teams
