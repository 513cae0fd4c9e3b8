// The tool dispatcher: runs one tool call of a chat agent for the session
// the call belongs to.
//
// The caller is identified by its hook token before the tool is looked at:
// an unknown token, or one of an archived session, fails with NotFound
// "session" whatever tool it names (the endpoint answers 404). The name
// then selects one of the eight session tools, a team tool (every name that
// begins with "team_"; the team is resolved first, so such a name fails
// with the team's errors before "unknown tool {}") or one of the seven
// board tools; any other name fails with "unknown tool {name}".
//
// Arguments are the request body as any JSON value; a body that is not an
// object has no arguments (core/tools/args.h reads them). Answers are texts
// for the agent; failures carry their context chain, and a NotFound raised
// by any step stays NotFound.
//
// Thread: any; each call runs in the request's task and holds no lock across
// its waits. `service_define` serialises its read and write of a worktree's
// `kelvo.toml` per worktree (`define_locks_`), not across the service start.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"
#include "core/runtime/async_mutex.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::services {
class RunServices;
}
namespace kelvo::lifecycle {
class Setup;
}
namespace kelvo::checkpoints {
class Checkpoints;
}
namespace kelvo::chat {
class Chat;
}
namespace kelvo::settings {
class SettingsService;
}
namespace kelvo::teams {
class TeamService;
}
namespace kelvo::board {
class BoardService;
}

namespace kelvo::tools {

using boost::asio::awaitable;

class Tools {
 public:
  struct Deps {
    std::shared_ptr<sessions::Sessions> core;
    std::shared_ptr<services::RunServices> services;
    std::shared_ptr<lifecycle::Setup> setup;
    std::shared_ptr<checkpoints::Checkpoints> checkpoints;
    std::shared_ptr<chat::Chat> chat;
    std::shared_ptr<settings::SettingsService> settings;
    std::shared_ptr<teams::TeamService> teams;
    std::shared_ptr<board::BoardService> board;
  };

  explicit Tools(Deps deps) : d_(std::move(deps)) {}

  // Runs one tool call of the agent whose hook token is `token`.
  awaitable<Result<std::string>> call_tool(std::string token, std::string name, boost::json::value args);

 private:
  // The eight session tools (session_tools.cpp); nullopt for another name.
  awaitable<std::optional<Result<std::string>>> session_tool(const std::string& session_id, const std::string& name,
                                                             const boost::json::value& args);
  // Every name that begins with "team_" (team_tools.cpp).
  awaitable<Result<std::string>> team_tool(const std::string& session_id, const std::string& name,
                                           const boost::json::value& args);
  // The seven board tools (board_tools.cpp); nullopt for another name.
  awaitable<std::optional<Result<std::string>>> board_tool(const std::string& session_id, const std::string& name,
                                                           const boost::json::value& args);

  Deps d_;
  runtime::KeyedAsyncMutex define_locks_;  // one per worktree path
};

}  // namespace kelvo::tools
