// Removing a project: off the list, its live sessions archived on request;
// the repository, its files and branches stay where they are.
#include "api-types/event.h"
#include "core/configs/project_configs.h"
#include "core/events/event_bus.h"
#include "core/sessions/errors.h"
#include "core/lifecycle/archive.h"
#include "core/projects/projects.h"
#include "core/sessions/sessions.h"
#include "core/sessions/worktree_state.h"
#include "core/time/clock.h"

namespace kelvo::projects {

using namespace sessions;

namespace fs = std::filesystem;

awaitable<Result<void>> Projects::remove_project(std::string project_id, bool archive_sessions,
                                                 bool discard_changes) {
  // An id that names no project on the list is answered as every other
  // operation on a project answers it.
  if (auto listed = core_->configs().project_row(project_id); !listed) co_return std::move(listed).error();
  // Marked before the live sessions are read: a session the board started
  // in the project after that would be in no list and stay live under the
  // removed project. Board passes leave the project alone while it is
  // marked, and pass again should the removal give up below.
  auto removing = core_->removals().begin(project_id);
  auto live = core_->store().live_sessions_of_project(project_id);
  if (!live) co_return std::move(live).error();

  if (!live->empty()) {
    if (!archive_sessions) {
      co_return conflict("this project still has " + std::to_string(live->size()) +
                         " session(s); archive them first");
    }
    if (!discard_changes) {
      std::string dirty;
      for (const LiveSession& session : *live) {
        const fs::path worktree = session.worktree_path;
        if (!worktree_exists(worktree)) continue;
        // A worktree whose state git cannot tell may hold work too.
        if ((co_await worktree_state(core_->git_program(), worktree)).kind == WorktreeState::Clean) continue;
        if (!dirty.empty()) dirty += ", ";
        dirty += session.title;
      }
      if (!dirty.empty()) {
        co_return conflict("Uncommitted changes in: " + dirty + ". Discard them to remove the project.");
      }
    }
    // The caller's consent is passed on as given: a worktree that became
    // dirty since the check above is refused by the archive itself.
    for (const LiveSession& session : *live) {
      auto archived = co_await archiver_->archive(session.id, discard_changes, false);
      if (!archived) co_return std::move(archived).error();
    }
  }

  {
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto done = conn->execute("UPDATE project SET archived_at = ?1 WHERE id = ?2",
                              {db::Value(now_ms()), db::Value(project_id)});
    if (!done) co_return std::move(done).error();
  }
  removing.removed();
  core_->events().publish(types::ProjectsChangedEvent{});
  co_return ok();
}

}  // namespace kelvo::projects
