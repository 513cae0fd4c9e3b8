// The service, the board's peers it serves, the tool-server inventory and
// the board agent runner.
#include "core/boardsync/board_sync.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/os_error.h"
#include "base/unicode.h"
#include "config/read_text_file.h"
#include "core/board/board.h"
#include "core/board/peers.h"
#include "core/configs/project_configs.h"
#include "core/ids/ids.h"
#include "core/process/process.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"
#include "core/settings/agent_programs.h"

namespace kelvo::boardsync {

namespace fs = std::filesystem;

namespace {

// Finds the user's Claude Code and Codex programs, lists the tool servers they know, and runs one
// of the two with a prompt to reach a board. mcp_servers asks both sides, waits for both and
// merges the results into one list. run_board_agent hands over to run_claude or run_codex; the
// Codex path lists Codex's servers again first, because it needs the chosen server's settings.
// Failures travel back as error results that callers test before using a value. SyncPeers sits
// beside this and sends the board's outside-tracker calls to the service for as long as it exists.
constexpr std::string_view kNeitherProgram =
    "Claude Code (`claude`) or Codex (`codex`) is needed to use your connected boards";
constexpr std::size_t kCodexErrorBytes = 2000;
// The longest last message of a Codex run read back; a longer one (or one
// that is not text) leaves its standard output as the answer.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

class SyncPeers final : public board::BoardPeers {
 public:
  SyncPeers(std::shared_ptr<board::BoardPeers> rest, std::weak_ptr<BoardSync> sync)
      : rest_(std::move(rest)), sync_(std::move(sync)) {}
  void dispatch_later(std::string project_id) override { rest_->dispatch_later(std::move(project_id)); }
  void review_card_later(std::string card_id) override { rest_->review_card_later(std::move(card_id)); }
  // Once the service is gone a push is dropped silently. The locked pointer keeps the service
  // alive for the length of the call.
  void push_external_later(std::string card_id, std::string status, std::string note) override {
    if (auto s = sync_.lock()) s->push_external_later(std::move(card_id), std::move(status), std::move(note));
  }
  // With the service gone the answer is a success holding no link, so callers see an unlinked
  // project rather than an error.
  Result<std::optional<types::BoardLink>> board_link(std::string_view project_id) override {
    if (auto s = sync_.lock()) return s->board_link(project_id);
    return std::nullopt;
  }
  // A lazy coroutine: rest_ is read only when the result is awaited, so this object must stay
  // alive until then.
  awaitable<Result<std::vector<types::TeamMemberSpec>>> suggested_roster(std::string project_id) override {
    co_return co_await rest_->suggested_roster(std::move(project_id));
  }

 private:
  std::shared_ptr<board::BoardPeers> rest_;
  // Weak on purpose: BoardSync owns a share of the board service, so a strong pointer here could
  // close an ownership cycle if that service holds these peers.
  std::weak_ptr<BoardSync> sync_;
};

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

// Removes the work folder of one Codex run when the run ends, however.
struct WorkFolder {
  fs::path path;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process. An empty path removes nothing, and run_codex relies on that when it
  // can't make the folder.
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::shared_ptr<board::BoardPeers> sync_peers(std::shared_ptr<board::BoardPeers> rest, std::weak_ptr<BoardSync> sync) {
  return std::make_shared<SyncPeers>(std::move(rest), std::move(sync));
}

BoardSync::BoardSync(runtime::Runtime& rt, std::shared_ptr<sessions::Sessions> core,
                     std::shared_ptr<settings::AgentPrograms> programs, std::shared_ptr<board::BoardService> board)
    : core_(std::move(core)),
      programs_(std::move(programs)),
      board_(std::move(board)),
      tasks_(std::make_unique<runtime::TaskGroup>(rt)) {}

// Defaulted here and not in the header, where TaskGroup is only forward-declared: unique_ptr needs
// the complete type to delete it.
BoardSync::~BoardSync() = default;

// ---- Inventory ----------------------------------------------------------------

std::optional<fs::path> BoardSync::claude_program() { return find_program(programs_->claude_bin()); }
// The path found isn't kept, so two calls in a row may give different answers when a program is
// installed or removed in between.
std::optional<fs::path> BoardSync::codex_program() { return find_program(programs_->codex_bin()); }

// Only a failed start and a time-out are errors here. The exit status isn't looked at: standard
// output is parsed whatever it was, and output without a recognised line gives an empty list.
awaitable<Result<std::vector<types::McpServer>>> BoardSync::claude_mcp_servers(fs::path folder) {
  auto program = claude_program();
  if (!program) co_return Error::invalid("Claude Code (`claude`) isn't installed");
  process::Command cmd;
  cmd.program = path_text(*program);
  cmd.args = {"mcp", "list"};
  cmd.cwd = std::move(folder);
  cmd.timeout = limits_.claude_list;
  auto out = co_await process::run(std::move(cmd));
  if (!out) co_return Error::invalid(out.error().message());
  // A run that was cut off may have printed part of its list; reporting it as an error keeps a
  // partial list from passing for the full one.
  if (out->timed_out) co_return Error::invalid("`claude mcp list` took too long");
  co_return parse_mcp_list(lossy_utf8(out->out));
}

// Joins two sources. A failed listing, or output that can't be parsed, just leaves `listed` empty,
// so config.toml alone can still supply the servers.
awaitable<Result<std::vector<CodexMcpServer>>> BoardSync::codex_mcp_servers() {
  auto program = codex_program();
  if (!program) co_return Error::invalid("Codex (`codex`) isn't installed");
  process::Command cmd;
  cmd.program = path_text(*program);
  cmd.args = {"mcp", "list", "--json"};
  cmd.cwd = fs::temp_directory_path();
  cmd.timeout = limits_.codex_list;
  auto out = co_await process::run(std::move(cmd));
  std::vector<CodexMcpServer> listed;
  if (out && out->success()) {
    if (auto parsed = parse_codex_mcp_json(lossy_utf8(out->out))) listed = std::move(*parsed);
  }
  std::vector<CodexMcpServer> from_file;
  auto read_config = [] { return codex_config_text(); };
  // Reading a file blocks, so it is handed to spawn_blocking instead of running in the coroutine.
  // No readable file means nullopt, and from_file stays empty.
  if (auto text = co_await runtime::spawn_blocking(read_config)) from_file = parse_codex_config(*text);
  co_return merge_codex_lists(std::move(listed), from_file);
}

// A failure on Claude's side is reported only when the merged list is empty. If Claude's listing
// times out while Codex knows `linear`, the result is `linear` alone and no error.
awaitable<Result<std::vector<types::McpServer>>> BoardSync::mcp_servers(std::optional<std::string> project_id) {
  const bool has_claude = claude_program().has_value();
  const bool has_codex = codex_program().has_value();
  if (!has_claude && !has_codex) co_return Error::invalid(std::string(kNeitherProgram));
  fs::path folder = claude_list_folder();
  if (project_id) {
    auto project = core_->configs().project_row(*project_id);
    if (!project) co_return std::move(project).error();
    folder = project->root_path;
  }

  using ClaudeList = Result<std::vector<types::McpServer>>;
  using CodexList = Result<std::vector<CodexMcpServer>>;
  // shared_from_this needs a service already owned by a shared_ptr. The lambdas below take the
  // pointer as a parameter because parameters are kept in the coroutine's frame, so the service
  // outlives both listings.
  auto self = shared_from_this();
  // Each path through the two lambdas returns a value, so the optionals are dereferenced below
  // without a test.
  auto claude_side = [](std::shared_ptr<BoardSync> s, fs::path dir) -> awaitable<std::optional<ClaudeList>> {
    co_return co_await s->claude_mcp_servers(std::move(dir));
  };
  auto codex_side = [](std::shared_ptr<BoardSync> s, bool run) -> awaitable<std::optional<CodexList>> {
    if (!run) co_return CodexList(std::vector<CodexMcpServer>{});
    co_return co_await s->codex_mcp_servers();
  };
  using namespace runtime::operators;
  auto claude_task = claude_side(self, folder);
  auto codex_task = codex_side(self, has_codex);
  auto [claude, codex] = co_await (std::move(claude_task) && std::move(codex_task));

  std::optional<std::string> claude_error;
  std::vector<types::McpServer> list;
  // A missing Claude arrives here as an error as well. The claude_program() test before the final
  // error filters that case out, since Codex alone is a valid setup.
  if (!*claude) claude_error = claude->error().message();
  else if (claude_program()) list = std::move(**claude);
  std::vector<CodexMcpServer> codex_servers;
  if (*codex) codex_servers = std::move(**codex);
  list = merge_server_lists(std::move(list), codex_servers);
  if (list.empty() && claude_error && claude_program()) co_return Error::invalid(*claude_error);
  co_return list;
}

// ---- Runner -------------------------------------------------------------------

Result<types::McpRunner> BoardSync::link_runner(std::optional<types::McpRunner> requested) {
  const bool has_claude = claude_program().has_value();
  const bool has_codex = codex_program().has_value();
  if (!has_claude && !has_codex) return Error::invalid(std::string(kNeitherProgram));
  // The request is a preference, not a demand: Codex wanted with only Claude installed gives
  // Claude, and the reverse gives Codex. Without a request Claude comes first.
  if (requested == types::McpRunner::codex) return has_codex ? types::McpRunner::codex : types::McpRunner::claude;
  return has_claude ? types::McpRunner::claude : types::McpRunner::codex;
}

// `folder` matters to Claude alone; a Codex run gets a new folder of its own.
awaitable<Result<std::string>> BoardSync::run_board_agent(fs::path folder, types::McpRunner runner, std::string server,
                                                          std::string prompt, milliseconds limit) {
  if (runner == types::McpRunner::claude)
    co_return co_await run_claude(std::move(folder), std::move(server), std::move(prompt), limit);
  co_return co_await run_codex(std::move(server), std::move(prompt), limit);
}

awaitable<Result<std::string>> BoardSync::run_claude(fs::path folder, std::string server, std::string prompt,
                                                     milliseconds limit) {
  auto program = programs_->claude_bin();
  if (!program) co_return Error::invalid("Claude Code (`claude`) is needed to use your connected boards");
  process::Command cmd;
  cmd.program = *program;
  // The prompt goes last, as the positional argument. The allowed-tools entry is the server's
  // prefix, so `linear` becomes `mcp__linear` and covers the tools of that server; clean_text
  // first drops control characters from the name and cuts it at kServerCap.
  cmd.args = {"-p",
              "--model",
              "sonnet",
              "--tools",
              "",
              "--allowedTools",
              "mcp__" + clean_text(server, kServerCap),
              "--permission-mode",
              "default",
              "--setting-sources",
              "user",
              "--no-session-persistence",
              std::move(prompt)};
  cmd.cwd = std::move(folder);
  cmd.timeout = limit;
  auto out = co_await process::run(std::move(cmd));
  if (!out) co_return Error::invalid(out.error().message());
  // Tested before the exit status, since a killed run would otherwise be reported as Claude
  // failing to reach the board.
  if (out->timed_out) co_return Error::invalid("the board sync took too long");
  if (!out->status.success())
    co_return Error::invalid("Claude couldn't reach the board: " +
                             std::string(trim_white_space(lossy_utf8(out->err))));
  co_return lossy_utf8(out->out);
}

awaitable<Result<std::string>> BoardSync::run_codex(std::string server, std::string prompt, milliseconds limit) {
  auto program = codex_program();
  if (!program) co_return Error::invalid("Codex (`codex`) is needed to use this board");
  // Checked before the listing, so an unusable name costs no extra run of Codex: `my-board`
  // passes, `my board` doesn't.
  if (!plain_key(server))
    co_return Error::invalid("Codex can't use the server name " + server +
                             " here; rename it with letters, digits, - or _");
  auto servers = co_await codex_mcp_servers();
  if (!servers) co_return std::move(servers).error();
  // Points into `servers`, which must stay unchanged until the arguments are built. Names must
  // match exactly, case included; of two equal names the last one wins.
  const CodexMcpServer* found = nullptr;
  for (const auto& s : *servers)
    if (s.name == server) found = &s;
  if (!found) co_return Error::invalid("Codex has no MCP server called " + server);

  // Made exclusively and private: another user of the temporary folder can
  // neither plant it beforehand nor read the tickets Codex writes into it.
  WorkFolder folder{fs::temp_directory_path() / ("kelvo-board-" + new_id())};
  if (::mkdir(folder.path.c_str(), 0700) != 0) {
    // errno is saved first because later calls may overwrite it. The path is then cleared: the
    // folder wasn't made by this run, so the destructor must not delete whatever has that name.
    const int err = errno;
    folder.path.clear();
    co_return Error::invalid(os_error(err).message());
  }
  // Codex works in this inner folder, while its last message is written beside it, outside the
  // working folder.
  const fs::path work = folder.path / "work";
  if (::mkdir(work.c_str(), 0700) != 0) co_return Error::invalid(os_error(errno).message());
  const fs::path last = folder.path / "last-message.txt";

  process::Command cmd;
  cmd.program = path_text(*program);
  auto read_user_config = [] { return codex_user_config(); };
  // This is the whole of config.toml, not just the one server's table. A missing or unparsable
  // file gives an empty object and the run goes on.
  const boost::json::object user_config = co_await runtime::spawn_blocking(read_user_config);
  cmd.args = codex_exec_args(server, found->config, user_config, work, last, prompt);
  cmd.cwd = work;
  // Covers this run only; the listing above has its own limit. With 240 s here and the default 30
  // s there, the two can take 270 s together.
  cmd.timeout = limit;
  // Its program is the child of a launcher (`codex` under a Node without
  // execve), which alone dies with a core killed outright: recorded, its
  // group ends with the core all the same.
  cmd.record_group = true;
  auto out = co_await process::run(std::move(cmd));
  if (!out) co_return Error::invalid(out.error().message());
  if (out->timed_out) co_return Error::invalid("the board sync took too long");
  if (!out->status.success()) {
    const std::string err = lossy_utf8(out->err);
    // White space is trimmed before the cut, so trailing blank lines don't use up the 2000 bytes
    // kept from the end.
    co_return Error::invalid("Codex couldn't reach the board: " +
                             std::string(utf8_tail(trim_white_space(err), kCodexErrorBytes)));
  }
  // Has to be read before the function returns, because the file goes away with `folder`.
  auto read_answer = [&last] { return config::read_text_file(last, kMaxAnswerBytes); };
  auto message = co_await runtime::spawn_blocking(read_answer);
  // A blank last message counts as none. The run itself succeeded, so standard output is returned
  // even if it is empty too.
  if (message && !is_blank(*message)) co_return std::move(*message);
  co_return lossy_utf8(out->out);
}

void BoardSync::board_changed(std::string_view project_id) { board_->board_changed(project_id); }

}  // namespace kelvo::boardsync
