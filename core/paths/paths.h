// Paths: where one core keeps all its state, and the names of what it keeps
// there. Resolved once at the start of `serve` and shared read-only.
//
//   core.lock      the single-instance lock
//   kelvo.db       the database (with its -wal and -shm files)
//   core.json      how to reach the running core (private file)
//   core.token     the master token (private file)
//   settings.json  the user settings (private file)
//   account.secret the file fallback of the credential store (private file)
//   logs/          one state folder per session, named by the session id
//   worktrees/     the session worktrees
//   uploads/       files uploaded through the API
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "core/paths/write_private.h"

namespace kelvo {

class Paths {
 public:
  // The given directory, else `paths::default_data_dir()`, made absolute
  // from the working folder without "." or ".." parts (a ".." after a link
  // leads where the link's target's parent is; other links are kept), and
  // created with its missing parents. A directory created here gets
  // mode 0700, because it will hold every session's hook token and the
  // master token. Fails with the context "creating data dir {dir}".
  static Result<Paths> resolve(std::optional<std::filesystem::path> data_dir);

  // Used as given: not made absolute, not canonicalised.
  explicit Paths(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }

  std::filesystem::path lock_file() const { return data_dir_ / "core.lock"; }
  std::filesystem::path db_file() const { return data_dir_ / "kelvo.db"; }
  std::filesystem::path core_json() const { return data_dir_ / "core.json"; }
  std::filesystem::path core_token() const { return data_dir_ / "core.token"; }
  std::filesystem::path settings_file() const { return data_dir_ / "settings.json"; }
  std::filesystem::path account_secret() const { return data_dir_ / "account.secret"; }
  std::filesystem::path logs_dir() const { return data_dir_ / "logs"; }
  // The records of the process groups the sessions' programs run in.
  std::filesystem::path groups_dir() const { return data_dir_ / "groups"; }
  std::filesystem::path worktrees_dir() const { return data_dir_ / "worktrees"; }
  std::filesystem::path uploads_dir() const { return data_dir_ / "uploads"; }

 private:
  std::filesystem::path data_dir_;
};

namespace paths {

// KELVO_DATA_DIR when set to valid text (unchanged, even empty); otherwise
// the per-user application-data folder of Kelvo. Fails with "cannot
// determine a home directory for the data dir" when there is no home folder.
Result<std::filesystem::path> default_data_dir();

}  // namespace paths
}  // namespace kelvo
