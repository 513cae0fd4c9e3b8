// Recovery after a restart: nothing of the previous run is alive any more,
// so the stored state is put back in line with that before any request is
// served.
#include "core/lifecycle/recovery.h"

#include <system_error>

#include "core/chat/chat.h"
#include "core/checkpoints/checkpoints.h"
#include "core/sessions/sessions.h"

namespace kelvo::lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupInterrupted =
    "Setup was interrupted before the worktree was made. Archive this session and start a new one.";

// A session left setting up whose worktree was never made (or holds no
// checkout) has nothing to resume into: it ends in `error`, saying so,
// instead of being reset to idle with a promise of resuming.
Result<void> fail_unmade_worktrees(sessions::SessionStore& store) {
  auto pending = store.setting_up();
  if (!pending) return std::move(pending).error();
  for (const auto& [id, worktree] : *pending) {
    std::error_code ec;
    if (fs::exists(fs::path(worktree) / ".git", ec)) continue;
    if (auto failed = store.mark_error(id, kSetupInterrupted); !failed) return std::move(failed).error();
  }
  return ok();
}

}  // namespace

Result<std::uint64_t> Recovery::recover() {
  auto chats = core_->store().live_chat_ids();
  if (!chats) return std::move(chats).error();
  for (const std::string& id : *chats) chat_->recover_transcript(id);
  // Before the reset below, which leaves a session marked `error` here alone.
  if (auto reported = checkpoints_->report_interrupted_restores(); !reported) return std::move(reported).error();
  if (auto failed = fail_unmade_worktrees(core_->store()); !failed) return std::move(failed).error();
  return core_->store().reset_after_restart();
}

}  // namespace kelvo::lifecycle
