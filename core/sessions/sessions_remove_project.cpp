// Removing a project: off the list, its live sessions archived on request;
// the repository, its files and branches stay where they are.
#include "api-types/event.h"
#include "core/events/event_bus.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/worktree_state.h"
#include "core/time/clock.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;

awaitable<Result<void>> Sessions::remove_project(std::string project_id, bool archive_sessions,
                                                 bool discard_changes) {
  struct LiveSession {
    std::string id;
    std::string title;
    std::string worktree_path;
  };
  using Live = std::vector<LiveSession>;
  Result<Live> live = [&]() -> Result<Live> {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    return conn->query(
        "SELECT id, title, worktree_path FROM session WHERE project_id = ?1 AND archived_at IS NULL",
        {db::Value(project_id)}, [](const db::Row& r) -> Result<LiveSession> {
          auto id = r.text(0);
          if (!id) return std::move(id).error();
          auto title = r.text(1);
          if (!title) return std::move(title).error();
          auto worktree = r.text(2);
          if (!worktree) return std::move(worktree).error();
          return LiveSession{std::move(*id), std::move(*title), std::move(*worktree)};
        });
  }();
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
        if ((co_await worktree_state(git_, worktree)).kind == WorktreeState::Clean) continue;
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
      auto archived = co_await archive(session.id, discard_changes, false);
      if (!archived) co_return std::move(archived).error();
    }
  }

  {
    auto conn = db_.lock();
    if (!conn) co_return std::move(conn).error();
    auto done = conn->execute("UPDATE project SET archived_at = ?1 WHERE id = ?2",
                              {db::Value(now_ms()), db::Value(project_id)});
    if (!done) co_return std::move(done).error();
  }
  events_->publish(types::ProjectsChangedEvent{});
  co_return ok();
}

}  // namespace kelvo::sessions
