// A session's shell terminal: the user's login shell in the worktree, with
// the session's environment and a short prompt for bash and zsh.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::services {

using boost::asio::awaitable;

class Terminals {
 public:
  explicit Terminals(std::shared_ptr<sessions::Sessions> core) : core_(std::move(core)) {}

  // The session's running shell terminal, started when there is none; gives
  // its process id.
  awaitable<Result<std::string>> open_terminal(std::string session_id);

 private:
  std::shared_ptr<sessions::Sessions> core_;
};

}  // namespace kelvo::services
