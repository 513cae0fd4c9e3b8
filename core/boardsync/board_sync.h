// External board sync: a project's board mirrors one outside tracker,
// reached only through a tool (MCP) server of the user's own Claude Code or
// Codex, run once per conversation without a terminal and with that one
// server enabled.
//
//   auto servers = co_await sync.mcp_servers(project_id);    // the merged list
//   auto boards = co_await sync.discover(request);           // boards of a server
//   sync.set_board_link(pid, link);                          // store or remove
//   auto changed = co_await sync.run_board_sync(pid, false); // tickets -> cards
//   sync.start_loop();                                       // automatic syncs
//   sync.push_external_later(card_id, "done", "Approved in Kelvo.");
//
// Guarantees:
// - At most one sync runs per project (`syncing_`); its entry leaves on
//   every path.
// - Every agent program runs under a time limit from its start, with null
//   input; on time-out or when the wait is abandoned its process group is
//   killed. A Codex run works in a fresh `kelvo-board-{ULID}` folder made
//   0700 (exclusively) in the temporary folder, removed on every path.
// - A board run's arguments are never logged, nor put in an error text or a
//   comment (Codex's server settings travel as `-c` overrides).
// - Tracker texts are cleaned when read (control characters removed, caps of
//   rules.h): ticket ids before matching and storing, URLs, a link's query,
//   mapped status texts, server names.
// - A mirrored card is created with its tracker fields in the same insert.
// - The loop never ends on a failed pass, counts a run against the daily
//   limit only when a sync really starts, and its arithmetic saturates.
//
// Failures (all Invalid unless said): "Claude Code (`claude`) or Codex
// (`codex`) is needed to use your connected boards", "Claude Code
// (`claude`) isn't installed", "`claude mcp list` took too long", "the board
// sync took too long", "Claude couldn't reach the board: {}", "Codex
// couldn't reach the board: {}", "Codex has no MCP server called {}", the
// rename message, "{} didn't return a list of boards", "unknown column {}",
// "connect a board first", "the board's reply wasn't a list of tickets";
// not_found("project"); storage failures stay Internal.
//
// Threads: any. Database work takes the connection per statement and never
// across a wait; `syncing_mu_` is held only to test and change the set.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/board.h"
#include "api-types/board_link.h"
#include "base/result.h"
#include "core/boardsync/rules.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::settings {
class AgentPrograms;
}
namespace kelvo::board {
class BoardService;
class BoardPeers;
}  // namespace kelvo::board
namespace kelvo::runtime {
class Runtime;
class TaskGroup;
}  // namespace kelvo::runtime

namespace kelvo::boardsync {

using boost::asio::awaitable;
using std::chrono::milliseconds;

// How long each agent program may run. Tests shorten them; set before use.
struct Limits {
  milliseconds claude_list{90'000};
  milliseconds codex_list{30'000};
  milliseconds discovery{180'000};
  milliseconds sync{240'000};
  milliseconds push{180'000};
};

class BoardSync : public std::enable_shared_from_this<BoardSync> {
 public:
  BoardSync(runtime::Runtime& rt, std::shared_ptr<sessions::Sessions> core,
            std::shared_ptr<settings::AgentPrograms> programs, std::shared_ptr<board::BoardService> board);
  ~BoardSync();

  void set_limits(const Limits& limits) { limits_ = limits; }

  // ---- Inventory (board_sync.cpp) -----------------------------------------
  std::optional<std::filesystem::path> claude_program();
  std::optional<std::filesystem::path> codex_program();
  // Claude Code's servers, listed in `folder`.
  awaitable<Result<std::vector<types::McpServer>>> claude_mcp_servers(std::filesystem::path folder);
  // Codex's servers (its list and config.toml); fails only when Codex is
  // not installed.
  awaitable<Result<std::vector<CodexMcpServer>>> codex_mcp_servers();
  // The merged, sorted list; Claude Code lists in the project's root when
  // one is given (not_found("project") before anything runs), else in the
  // home folder, where it checks the user's servers (claude_list_folder).
  awaitable<Result<std::vector<types::McpServer>>> mcp_servers(std::optional<std::string> project_id);

  // ---- Runner (board_sync.cpp) ------------------------------------------------
  Result<types::McpRunner> link_runner(std::optional<types::McpRunner> requested);
  // One run with one server enabled; gives the agent's final answer.
  awaitable<Result<std::string>> run_board_agent(std::filesystem::path folder, types::McpRunner runner,
                                                 std::string server, std::string prompt, milliseconds limit);

  // ---- Discovery (sync.cpp) ------------------------------------------
  awaitable<Result<std::vector<types::ExternalBoard>>> discover(types::DiscoverBoards request);

  // ---- Links (links.cpp) ------------------------------------------------------
  // Does not check that the project exists.
  Result<std::optional<types::BoardLink>> board_link(std::string_view project_id);
  Result<void> set_board_link(std::string_view project_id, const types::SetBoardLink& request);
  // Records a failed sync on the link and publishes; never fails.
  void board_sync_error(std::string_view project_id, std::string_view message);

  // ---- Sync runs (sync.cpp) ---------------------------------------------------
  // 0 at once when a sync of the project runs already.
  awaitable<Result<std::uint32_t>> run_board_sync(std::string project_id, bool automatic);
  // The endpoint's part: "connect a board first" without a link, else the
  // sync in the background.
  Result<void> sync_later(std::string_view project_id);

  // ---- Loop (loop.cpp) -----------------------------------------------------------
  // Starts the automatic loop in the service's group; once per process.
  void start_loop();
  // Projects whose automatic sync is due; empty on a failed query.
  std::vector<std::string> due_board_syncs();
  // Counts one automatic run: false at the daily limit (then planned for
  // the next UTC midnight).
  Result<bool> take_auto_run(std::string_view project_id);

  // ---- Pushes (loop.cpp) ---------------------------------------------------------
  // Moves a mirrored card's ticket in the background; never fails.
  void push_external_later(std::string card_id, std::string column, std::string comment);

  // The group of the loop, the requested syncs and the pushes; `serve`
  // cancels and awaits it in its exit order.
  runtime::TaskGroup& tasks() { return *tasks_; }

 private:
  // Gives a claimed project back when the run ends, however (a cancelled
  // run included).
  struct Claim {
    std::shared_ptr<BoardSync> sync;
    std::string project_id;
    ~Claim() { sync->release(project_id); }
  };
  // The sync and its bookkeeping (usage count, retry time) for a project
  // already claimed.
  awaitable<Result<std::uint32_t>> run_claimed(const std::string& project_id, bool automatic);
  awaitable<Result<std::uint32_t>> sync_board_link(const std::string& project_id, bool automatic);
  // Claims the project for one sync; false when one runs.
  bool claim(const std::string& project_id);
  void release(const std::string& project_id);
  awaitable<Result<std::string>> run_claude(std::filesystem::path folder, std::string server, std::string prompt,
                                            milliseconds limit);
  awaitable<Result<std::string>> run_codex(std::string server, std::string prompt, milliseconds limit);
  awaitable<void> loop();
  awaitable<void> push(types::Card card, std::string column, std::string comment);
  void board_changed(std::string_view project_id);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<settings::AgentPrograms> programs_;
  std::shared_ptr<board::BoardService> board_;
  std::unique_ptr<runtime::TaskGroup> tasks_;
  Limits limits_;  // set before use

  std::mutex syncing_mu_;
  std::set<std::string, std::less<>> syncing_;  // guarded by syncing_mu_
};

// The board's peers with external boards served by `sync` (held weakly)
// and everything else by `rest`.
std::shared_ptr<board::BoardPeers> sync_peers(std::shared_ptr<board::BoardPeers> rest, std::weak_ptr<BoardSync> sync);

}  // namespace kelvo::boardsync
