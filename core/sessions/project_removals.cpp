/*
 * Counts the marks held on each project. Beginning a removal adds one and a mark's destructor
 * gives it back; the last to go erases the entry and, unless a mark reported success, runs the
 * work held off meanwhile.
 */
#include "core/sessions/project_removals.h"

#include <utility>

namespace kelvo::sessions {

// Clearing the source's owner keeps its destructor from giving the same mark back twice.
ProjectRemovals::Mark::Mark(Mark&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      project_id_(std::move(other.project_id_)),
      removed_(other.removed_) {}

ProjectRemovals::Mark::~Mark() {
  if (owner_) owner_->end(project_id_, removed_);
}

ProjectRemovals::Mark ProjectRemovals::begin(std::string project_id) {
  {
    std::lock_guard lock(mu_);
    ++under_way_[project_id].marks;
  }
  return Mark(this, std::move(project_id));
}

bool ProjectRemovals::hold_off(std::string_view project_id, std::function<void()> again) {
  std::lock_guard lock(mu_);
  auto at = under_way_.find(project_id);
  if (at == under_way_.end()) return false;
  at->second.again = std::move(again);
  return true;
}

void ProjectRemovals::end(const std::string& project_id, bool removed) {
  std::function<void()> again;
  {
    std::lock_guard lock(mu_);
    auto at = under_way_.find(project_id);
    if (at == under_way_.end()) return;
    Removal& removal = at->second;
    // One success is enough: if the first of two marks ends removed and the second does not, the
    // held-off work is still discarded.
    removal.removed = removal.removed || removed;
    if (--removal.marks > 0) return;
    if (!removal.removed) again = std::move(removal.again);
    under_way_.erase(at);
  }
  // Outside the lock: what runs may look here again.
  if (again) again();
}

}  // namespace kelvo::sessions
