// Agent hook events: what the agents report about their turns, turned into
// a timeline entry, a status and attention.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"
#include "core/adapters/hook_signal.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::checkpoints {
class Checkpoints;
}
namespace kelvo::agent {
class AgentControl;
}

namespace kelvo::hooks {

using boost::asio::awaitable;

class Hooks {
 public:
  Hooks(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<checkpoints::Checkpoints> checkpoints,
        std::shared_ptr<agent::AgentControl> agent)
      : core_(std::move(core)), checkpoints_(std::move(checkpoints)), agent_(std::move(agent)) {}

  // Turns one hook event of an agent into a timeline entry, a status and
  // attention. "StopFailure" (a turn that ended in an error) ends the turn
  // as "Stop" does, with the error's text as the session's message and as
  // an `error` attention, unless the turn's failure was told already (its
  // banner on screen). A turn end while the agent's screen shows a
  // question, or while a message queued during the turn is still to run,
  // is not the session's: it keeps waiting for the answer, or working, and
  // nothing is told. A message queued during a turn is submitted (its own
  // "UserPromptSubmit", sent as it is queued) and ends with its own
  // "Stop", together with the first turn's or after it: the session's turn
  // ends, once, with the last of them.
  awaitable<Result<void>> hook(std::string token, boost::json::value payload);

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
  std::shared_ptr<agent::AgentControl> agent_;
};

}  // namespace kelvo::hooks
