// Removing a project: off the list, its live sessions archived on request;
// the repository, its files and branches stay where they are.
#include <system_error>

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
  using Live = std::vector<std::pair<std::string, std::string>>;
  Result<Live> live = [&]() -> Result<Live> {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    return conn->query(
        "SELECT id, title FROM session WHERE project_id = ?1 AND archived_at IS NULL", {db::Value(project_id)},
        [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
          auto id = r.text(0);
          if (!id) return std::move(id).error();
          auto title = r.text(1);
          if (!title) return std::move(title).error();
          return std::make_pair(std::move(*id), std::move(*title));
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
      for (const auto& [id, title] : *live) {
        auto row = load(id);
        if (!row) continue;
        const fs::path worktree = row->session.worktree_path;
        std::error_code ec;
        (void)fs::status(worktree, ec);
        if (ec) continue;
        // A worktree whose state git cannot tell may hold work too.
        if ((co_await worktree_state(git_, worktree)).kind == WorktreeState::Clean) continue;
        if (!dirty.empty()) dirty += ", ";
        dirty += title;
      }
      if (!dirty.empty()) {
        co_return conflict("Uncommitted changes in: " + dirty + ". Discard them to remove the project.");
      }
    }
    // The caller's consent is passed on as given: a worktree that became
    // dirty since the check above is refused by the archive itself.
    for (const auto& entry : *live) {
      auto archived = co_await archive(entry.first, discard_changes, false);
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
