// Checkpoints: snapshots of a session's worktree stored as commits under
// refs/kelvo/checkpoints/<session>/<seq>, their listing, and restoring one.
//
// Checkpoints and restores of one session hold the session's lock (see
// checkpoints.cpp for why). Detached snapshots hold a shared handle on the
// service, so it lives as long as any of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/git.h"
#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::checkpoints {

using boost::asio::awaitable;

class Checkpoints : public std::enable_shared_from_this<Checkpoints> {
 public:
  explicit Checkpoints(std::shared_ptr<sessions::Sessions> core) : core_(std::move(core)) {}

  // <data dir>/logs/<session id>/checkpoint.index; only composed.
  std::filesystem::path checkpoint_index(std::string_view session_id) const;
  // A snapshot of the worktree now; nothing when it equals the last one or
  // the worktree is gone. An archived session is refused
  // (`sessions::refuse_archived`); an automatic checkpoint that comes
  // after the archive only logs it.
  awaitable<Result<std::optional<types::Checkpoint>>> checkpoint(std::string session_id, std::string label);
  // Takes an automatic checkpoint of the session's worktree in the
  // background; the caller learns nothing of the outcome.
  void checkpoint_later(std::string session_id, std::string label);
  // Newest first.
  Result<std::vector<types::Checkpoint>> checkpoints(std::string_view session_id);
  // Puts the worktree's files back to checkpoint `seq`, after a "Before
  // restore" snapshot. Refused for an archived session, once the session
  // and the checkpoint are found.
  awaitable<Result<void>> restore_checkpoint(std::string session_id, std::int64_t seq);
  // Recovery step: a live session whose restore the previous run left
  // unfinished gets the status `error` with a message that its worktree may
  // be half-restored; the marker is then removed.
  Result<void> report_interrupted_restores();

 private:
  // <state folder>/restore.pending: present, holding the checkpoint's
  // number, while a restore changes the worktree's files.
  std::filesystem::path restore_marker(std::string_view session_id) const;
  // Checkpoints and restores hold the session's lock around this.
  awaitable<Result<std::optional<types::Checkpoint>>> checkpoint_locked(const std::string& session_id,
                                                                        const std::string& label);

  std::shared_ptr<sessions::Sessions> core_;
};

}  // namespace kelvo::checkpoints
