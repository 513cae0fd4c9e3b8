/*
 * Gathers what starting a chat agent needs, stopping at the first check that fails: the session
 * loads, its worktree path exists, and a built-in adapter runs chat the asked way. Configuration
 * is read last, so a refused start never gets that far.
 */
#include "core/chat/agent_start.h"

#include <filesystem>
#include <system_error>

#include "core/adapters/registry.h"
#include "core/runtime/task.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"

namespace kelvo::chat {

namespace fs = std::filesystem;

boost::asio::awaitable<Result<AgentStart>> agent_start(sessions::Sessions& core, std::string_view id,
                                                       adapters::ChatRun run) {
  auto loaded = core.load(id);
  if (!loaded) co_return std::move(loaded).error();
  AgentStart start;
  start.row = std::move(*loaded);
  const types::Session& session = start.row.session;

  const fs::path worktree = session.worktree_path;
  // (Named first: GCC 12 destroys a closure temporary in a co_await operand
  // twice.)
  auto is_there = [&worktree] {
    std::error_code ec;
    // Looks at the path itself without following a link, so a symlink whose target is gone still
    // counts as there.
    return fs::exists(fs::symlink_status(worktree, ec));
  };
  if (!co_await runtime::spawn_blocking(is_there)) co_return sessions::worktree_missing(session.worktree_path);

  start.adapter = adapters::built_in(session.agent);
  if (!start.adapter || start.adapter->capabilities().chat != run) co_return sessions::chat_unsupported();
  start.cfg = core.session_config(start.row);
  // An agent without its own configuration is no failure: `entry` stays empty.
  if (auto it = start.cfg.agents.find(session.agent); it != start.cfg.agents.end()) start.entry = it->second;
  co_return start;
}

}  // namespace kelvo::chat
