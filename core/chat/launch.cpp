// The launch of a session's long-lived chat process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <boost/json/object.hpp>

#include "base/os_error.h"
#include "base/utf8.h"
#include "config/env_allowed.h"
#include "core/adapters/adapter.h"
#include "core/adapters/registry.h"
#include "core/adapters/uuid.h"
#include "core/chat/agent_start.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/context.h"
#include "core/chat/launch_rules.h"
#include "core/chat/reader.h"
#include "core/chat/transcript.h"
#include "core/configs/project_configs.h"
#include "core/paths/private_dir.h"
#include "core/paths/write_private.h"
#include "core/process/process.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "json/codec.h"

namespace kelvo::chat {

namespace fs = std::filesystem;
using sessions::SessionRow;

namespace {

// The folder of a project's uploads.
fs::path uploads_dir(const fs::path& data_dir, std::string_view project_id) {
  return data_dir / "uploads" / std::string(project_id);
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

// Creates the state folder, writes `mcp.json` and the files the command
// needs privately, and makes `agent.log` empty.
Result<void> write_state_files(const fs::path& dir, const std::string& mcp_json,
                               const std::vector<std::pair<fs::path, std::string>>& more) {
  if (auto made = paths::create_private_dirs(dir); !made) return made;
  if (auto written = paths::write_private(dir / "mcp.json", mcp_json); !written) return written;
  for (const auto& [path, text] : more) {
    if (auto written = paths::write_private(path, text); !written) return written;
  }
  const fs::path log = dir / "agent.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno).context("creating " + log.string());
  ::close(fd);
  return ok();
}

}  // namespace

awaitable<Result<std::shared_ptr<ChatProcess>>> Chat::launch_chat(std::string session_id) {
  std::shared_ptr<runtime::AsyncMutex> lock = core_->procs().chat_lock(session_id);
  runtime::AsyncMutex::Guard held = co_await lock->lock();
  // A copy: `held` unlocks the mutex when this frame ends, so this frame must
  // keep it alive even when the launch drops its own handle (a refused
  // reader at shutdown).
  co_return co_await launch_locked(held, std::move(session_id), lock);
}

awaitable<Result<std::shared_ptr<ChatProcess>>> Chat::launch_locked(const runtime::AsyncMutex::Guard& /*held*/,
                                                                    std::string id,
                                                                    std::shared_ptr<runtime::AsyncMutex> chat_lock) {
  if (std::shared_ptr<ChatProcess> live = chat_proc(id)) co_return live;
  auto prepared = co_await agent_start(*core_, id, adapters::ChatRun::long_lived);
  if (!prepared) co_return std::move(prepared).error();
  const SessionRow& row = prepared->row;
  const types::Session& session = row.session;
  const fs::path worktree = session.worktree_path;
  const adapters::AgentAdapter* adapter = prepared->adapter;
  const config::RepoConfig& cfg = prepared->cfg;
  const std::optional<config::AgentConfig>& entry = prepared->entry;

  // Everything is read before anything is written: a launch refused for a
  // missing program or an unreadable store leaves no file behind.
  const fs::path& data_dir = core_->data_dir();
  std::vector<std::string> denied = denied_reads(path_text(data_dir));
  auto others = core_->configs().other_project_ids(session.project_id);
  if (!others) co_return std::move(others).error();
  for (const std::string& project : *others) denied.push_back(denied_uploads(path_text(uploads_dir(data_dir, project))));
  auto conversation = conversation_of(row);
  if (!conversation) co_return std::move(conversation).error();
  auto counter = item_counter(id);
  if (!counter) co_return std::move(counter).error();

  const fs::path dir = core_->state_dir(id);
  adapters::ChatLaunchContext context;
  context.permission_mode = session.permission_mode;
  context.context = chat_context(context_inputs(row, cfg));
  context.context_file = dir / "context.md";
  context.mcp_config = dir / "mcp.json";
  context.denied_reads = std::move(denied);
  context.uploads_dir = uploads_dir(data_dir, session.project_id);
  context.effort = session.effort;
  context.model = session.model;
  if (entry) {
    context.agent_model = entry->model;
    context.agent_args = safe_agent_args(entry->args);
  }
  context.conversation = *conversation;
  auto command = adapter->chat_command(context);
  if (!command) co_return std::move(command).error();

  const std::string mcp_json = json::to_string(mcp_config(core_->hook_command(), core_->port(), row.hook_token));
  auto write_files = [&dir, &mcp_json, &more = command->files] { return write_state_files(dir, mcp_json, more); };
  if (auto written = co_await runtime::spawn_blocking(write_files); !written) co_return std::move(written).error();
  // Stored before the start, so that the next launch resumes it.
  if (!conversation->resume) {
    if (auto stored = core_->set_agent_session_id(id, conversation->id); !stored) co_return std::move(stored).error();
  }

  process::Command cmd;
  cmd.program = command->program;
  cmd.args = std::move(command->args);
  cmd.cwd = worktree;
  // The core's own environment is passed on as it is; what the user
  // configured passes the filter.
  cmd.env = core_->base_env(row, cfg);
  if (entry) {
    for (const auto& [name, value] : entry->env) {
      if (config::env_allowed(name)) cmd.env.emplace_back(name, value);
    }
  }
  cmd.env.emplace_back("KELVO_HOOK_URL", hook_url(core_->port(), row.hook_token));
  cmd.stdin_mode = process::Stdin::piped;
  cmd.stderr_file = dir / "agent.log";
  // What it leaves running after a core that was killed ends at the next start.
  cmd.record_group = true;
  // Its own process group (every child of the core leads one), killed
  // whole when its handle is dropped before its end was waited for.
  auto child = process::Child::spawn(cmd, rt_.io().get_executor());
  if (!child) co_return std::move(child).error().context("starting " + command->program);

  auto proc = std::make_shared<ChatProcess>(std::make_shared<process::Child>(std::move(*child)), true,
                                            std::move(*counter));
  // After the core's shutdown the process is stopped here instead.
  if (auto tracked = core_->procs().track_chat(id, proc); !tracked) co_return std::move(tracked).error();
  boost::json::object started;
  started["mode"] = "chat";
  started["program"] = command->program;
  core_->record_event(id, "agent_started", started);
  if (!start_reader(*tasks_, {core_, shared_from_this(), checkpoints_}, id, proc, std::move(chat_lock))) {
    // Nobody would read it: the core is stopping.
    proc->kill();
    co_return Error::unavailable("shutting down");
  }
  tasks_->spawn(watch_idle(id, proc), "chat idle");
  co_return proc;
}

ContextInputs Chat::context_inputs(const SessionRow& row, const config::RepoConfig& cfg) {
  ContextInputs inputs;
  inputs.session = row.session;
  inputs.repo_root = row.root_path;
  inputs.config = cfg;
  inputs.needs_approval = core_->config_needs_approval(row.session.id);
  inputs.instructions = instructions_ ? instructions_() : std::string();
  inputs.place = place_.get();
  inputs.branch_of = [core = core_](std::string_view other) -> std::optional<std::string> {
    auto found = core->load(other);
    if (!found) return std::nullopt;
    return found->session.branch;
  };
  return inputs;
}

Result<adapters::ChatConversation> Chat::conversation_of(const SessionRow& row) {
  // Read in every case: a transcript that cannot be read fails even a
  // launch that would resume.
  auto items = stored_chat_items(row.session.id);
  if (!items) return std::move(items).error();
  if (row.agent_session_id) {
    const bool answered = std::any_of(items->begin(), items->end(), [](const types::ChatItem& item) {
      return std::holds_alternative<types::TextBody>(item.body) ||
             std::holds_alternative<types::TurnEndBody>(item.body);
    });
    if (answered || claude_transcript(*row.agent_session_id)) return adapters::ChatConversation{*row.agent_session_id, true};
  }
  return adapters::ChatConversation{adapters::uuid_v4(), false};
}

}  // namespace kelvo::chat
