// Publishing a session's work: pushing its branch to `origin`, opening a
// pull request with the GitHub CLI, and asking for that pull request's
// state. The core holds no GitHub credentials: `gh` uses the user's login.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api-types/git.h"
#include "api-types/session.h"
#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::changes {

using boost::asio::awaitable;
class Changes;

class Publishing {
 public:
  Publishing(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<Changes> changes)
      : core_(std::move(core)), changes_(std::move(changes)) {}

  // Pushes the session's branch to `origin`; gives git's output.
  awaitable<Result<std::string>> push(std::string session_id);
  // Pushes, opens a pull request with `gh` and stores its address.
  awaitable<Result<types::Session>> create_pr(std::string session_id, types::CreatePr request);
  // Asks `gh` for the state of the session's pull request.
  awaitable<Result<types::PrStatus>> pr_status(std::string session_id);

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<Changes> changes_;
};

}  // namespace kelvo::changes
