// Agent hook events: what the agents report about their turns, turned into
// a timeline entry, a status and attention.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::checkpoints {
class Checkpoints;
}

namespace kelvo::hooks {

using boost::asio::awaitable;

class Hooks {
 public:
  Hooks(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<checkpoints::Checkpoints> checkpoints)
      : core_(std::move(core)), checkpoints_(std::move(checkpoints)) {}

  // Turns one hook event of an agent into a timeline entry, a status and
  // attention. "StopFailure" (a turn that ended in an error) ends the turn
  // as "Stop" does, with the error's text as the session's message and as
  // an `error` attention.
  awaitable<Result<void>> hook(std::string token, boost::json::value payload);

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
};

}  // namespace kelvo::hooks
