// Session creation: from a request to a stored `setting_up` session whose
// setup runs in the background.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api-types/session.h"
#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::git {
class Git;
}
namespace kelvo::settings {
class SettingsService;
}
namespace kelvo::titles {
class Titles;
}

namespace kelvo::lifecycle {

using boost::asio::awaitable;
class Setup;

class Creation {
 public:
  Creation(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<settings::SettingsService> settings,
           std::shared_ptr<Setup> setup, std::shared_ptr<titles::Titles> titles)
      : core_(std::move(core)), settings_(std::move(settings)), setup_(std::move(setup)), titles_(std::move(titles)) {}

  // Binds a new session to the work it is made for, before anybody sees
  // it: runs once the row and its ports are stored, and before the session
  // is published, titled or set up. Gives false when the work went away
  // meanwhile and the claim archived the session (in the same transaction
  // as its own look): then the ports are released, the archived session is
  // published and nothing is set up. Anything else (its own failures too,
  // which are the claim's to keep) goes on as an ordinary creation.
  using Claim = std::function<bool(const std::string& session_id)>;

  // Checks the request, stores the session as `setting_up` with its ports
  // and starts the detached setup; answers at once. `team` is the team id
  // and the session's role in it, for sessions of a team.
  awaitable<Result<types::Session>> create(types::CreateSession request, std::string owner,
                                           std::optional<std::pair<std::string, std::string>> team,
                                           Claim claim = {});

 private:
  // Whether a new session may not take the branch or worktree folder;
  // asked under the naming lock.
  awaitable<Result<bool>> branch_taken(const git::Git& repo, std::string project_id, std::string branch);
  Result<bool> folder_taken(const std::filesystem::path& worktree);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<settings::SettingsService> settings_;
  std::shared_ptr<Setup> setup_;
  std::shared_ptr<titles::Titles> titles_;
};

}  // namespace kelvo::lifecycle
