// What starting a chat agent of a session needs first, read before anything
// is written: the session's row (its worktree must exist), the adapter that
// runs its chat the way the caller serves, the session's effective
// configuration and the agent's entry in it.
//
// Fails with the load's error, "the session's worktree is missing ({})",
// or the refusal of chat sessions whose agent does not run its chat that
// way. Runs on the caller's task; the worktree check on the blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "config/repo_config.h"
#include "core/adapters/adapter.h"
#include "core/sessions/session_row.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::chat {

struct AgentStart {
  sessions::SessionRow row;
  const adapters::AgentAdapter* adapter = nullptr;
  config::RepoConfig cfg;
  std::optional<config::AgentConfig> entry;  // the session's agent in `cfg.agents`
};

boost::asio::awaitable<Result<AgentStart>> agent_start(sessions::Sessions& core, std::string_view id,
                                                       adapters::ChatRun run);

}  // namespace kelvo::chat
