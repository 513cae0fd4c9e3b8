// Turns of a chat session whose agent runs one process per message (Codex):
// the start of a turn and the task that follows it to its end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/os_error.h"
#include "config/env_allowed.h"
#include "core/adapters/adapter.h"
#include "core/adapters/registry.h"
#include "core/chat/agent_start.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/codex_events.h"
#include "core/chat/context.h"
#include "core/chat/launch_rules.h"
#include "core/chat/log_tail.h"
#include "core/chat/reader.h"
#include "core/chat/turn_end.h"
#include "core/checkpoints/checkpoints.h"
#include "core/log/log.h"
#include "core/paths/private_dir.h"
#include "core/paths/write_private.h"
#include "core/process/process.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::chat {

namespace fs = std::filesystem;
using sessions::SessionRow;
using sessions::Signal;

namespace {

constexpr std::string_view kTarget = "kelvo_core::chat";
// How much of the end of agent.log the message of an unfinished turn quotes.
constexpr std::size_t kLogTail = 400;
constexpr std::string_view kPlanLine =
    "(Plan only: investigate and propose a plan. Do not change any files yet.)\n\n";

// Creates the state folder, writes the hook URL privately and makes
// `agent.log` empty.
Result<void> write_turn_files(const fs::path& dir, const fs::path& hook_url_file, const std::string& url) {
  if (auto made = paths::create_private_dirs(dir); !made) return made;
  if (auto written = paths::write_private(hook_url_file, url); !written) return written;
  const fs::path log = dir / "agent.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno).context("creating " + log.string());
  ::close(fd);
  return ok();
}

// How much of the end of agent.log a finished turn's refusals are looked
// for in: Codex's log of one turn is a few lines.
constexpr std::size_t kLogScan = 64 * 1024;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// One turn's process, from its first output line to its end.
class Turn {
 public:
  Turn(ReaderServices svc, std::string id, std::shared_ptr<ChatProcess> proc)
      : svc_(std::move(svc)), id_(std::move(id)), proc_(std::move(proc)) {}

  void handle(codex::Event e) { std::visit([this](auto& one) { on(one); }, e); }

  void line_too_long(std::uint64_t skipped) {
    log::warn(kTarget, "agent line too long", {{"session", id_}, {"skipped", skipped}});
    emit(types::NoticeBody{std::string(kLineTooLong), "error"});
  }

  // Told under the session's chat lock, from the swap of `alive` to the
  // attention, so that a late end never sets `idle` over a turn that a new
  // message started meanwhile.
  boost::asio::awaitable<void> finish(std::shared_ptr<runtime::AsyncMutex> chat_lock) {
    const process::ExitStatus status = co_await proc_->child()->wait();
    const int code = status.code.value_or(-1);
    runtime::AsyncMutex::Guard guard = co_await chat_lock->lock();
    const bool was_alive = proc_->mark_dead();
    const bool ended = !proc_->with_stream([](StreamState& s) { return s.busy(); });
    auto row = svc_.core->load(id_);
    if (row && row->session.status == types::SessionStatus::archived) co_return;
    // Killed by the core's own stop: nobody stopped the turn, it was cut
    // short, and stays as stored for the next start to find.
    if (!ended && !was_alive && svc_.core->procs().shutting_down()) co_return;
    // Killed before its end: the user stopped it.
    const bool stopped = !ended && !was_alive;
    if (!ended) {
      types::TurnEndBody end{was_alive, std::nullopt, std::nullopt, std::string(kStoppedTurn)};
      if (was_alive) {
        const std::string tail = log_tail(svc_.core->state_dir(id_) / "agent.log", kLogTail);
        end.message = tail.empty() ? "Codex exited (code " + std::to_string(code) + ")."
                                   : "Codex exited (code " + std::to_string(code) + "): " + tail;
        // Ended by itself without ending its turn: a failure, a stop is not.
        failure_ = end.message;
      }
      end_item_ = emit(std::move(end));
    }
    // A stopped turn may end after the next message started a new one: the
    // new turn's status stays.
    if (svc_.core->procs().chat(id_) != proc_) co_return;
    // What could not be stored fails the turn: the user hears of it nowhere
    // else.
    failure_ = svc_.chat->tell_turn_end(
        id_, *proc_, {.last = true, .failure = std::move(failure_), .stopped = stopped, .item = end_item_});
  }

 private:
  types::ChatItem emit(types::ChatBody body) {
    types::ChatItem item{static_cast<std::int64_t>(proc_->take_seq()), now_ms(), std::move(body)};
    svc_.chat->chat_emit(id_, item, true);
    return item;
  }

  void on(codex::Ignored&) {}

  void on(codex::ThreadStarted& e) {
    // Without it the next turn starts a new thread: nothing worse.
    if (auto stored = svc_.core->set_agent_session_id(id_, e.thread_id); !stored) {
      log::warn(kTarget, "chat event", {{"session", id_}, {"error", log::long_form(stored.error())}});
    }
  }

  void on(codex::Notice& e) { emit(types::NoticeBody{std::move(e.text), "error"}); }

  void on(codex::TurnEnded& e) {
    const auto started = proc_->turn_step(turn::Result{std::chrono::steady_clock::now()}).started;
    // A turn whose command Codex never ran did not do its work, whatever
    // its last words: it ends failed, with the command it could not run.
    // Older versions print no item for a command they refused: only their
    // log tells.
    const bool failed = e.failed || not_run_.has_value() || e.refused.has_value();
    if (!e.failed && not_run_) {
      e.message = "Codex could not run the command: " + *not_run_;
    } else if (!e.failed && e.refused) {
      e.message = "Codex could not run a command: " + *e.refused;
    }
    if (failed) failure_ = failure_text(e.message);
    end_item_ = emit(types::TurnEndBody{failed,
                                        started ? std::optional<std::int64_t>(elapsed_ms(*started)) : std::nullopt,
                                        std::nullopt, failed ? std::move(e.message) : std::nullopt});
  }

  // Every event of one Codex item replaces the item it gave before: they
  // share one number.
  void on(codex::Item& e) {
    if (e.not_run && !not_run_) not_run_ = std::move(e.not_run);
    const std::optional<std::int64_t> earlier =
        proc_->with_stream([&](StreamState& s) -> std::optional<std::int64_t> {
          auto it = s.pending_tools.find(e.key);
          if (it == s.pending_tools.end()) return std::nullopt;
          return it->second.seq;
        });
    types::ChatItem item{earlier ? *earlier : static_cast<std::int64_t>(proc_->take_seq()), now_ms(),
                         std::move(e.body)};
    svc_.chat->chat_emit(id_, item, true);
    proc_->with_stream([&](StreamState& s) { s.pending_tools.insert_or_assign(e.key, std::move(item)); });
  }

  ReaderServices svc_;
  std::string id_;
  std::shared_ptr<ChatProcess> proc_;
  // What went wrong when the turn failed; only this turn's task uses it.
  std::optional<std::string> failure_;
  // The turn's turn_end item, once emitted.
  std::optional<types::ChatItem> end_item_;
  // The first command of this turn that Codex reported failed without
  // running it.
  std::optional<std::string> not_run_;
};

// Gives a turn's process its prompt on its input, then closes that: the
// program reads the prompt to the input's end. A process that ends before
// it read it all has its end told by the turn, as any other.
boost::asio::awaitable<void> feed_prompt(std::shared_ptr<process::Child> child, std::string prompt) {
  auto written = co_await child->write(prompt);
  if (!written) log::warn(kTarget, "codex prompt", {{"error", log::long_form(written.error())}});
  child->close_stdin();
}

boost::asio::awaitable<void> run_turn(ReaderServices services, std::string session_id,
                                      std::shared_ptr<ChatProcess> proc,
                                      std::shared_ptr<runtime::AsyncMutex> chat_lock) {
  const std::size_t max_line = services.max_line;
  const fs::path log = services.core->state_dir(session_id) / "agent.log";
  Turn turn(std::move(services), std::move(session_id), proc);
  process::Child& child = *proc->child();
  for (;;) {
    std::size_t bytes = 0;
    {
      // A read error ends the output like its end does.
      auto line = co_await child.read_line(max_line);
      if (!line || !*line) break;
      bytes = (*line)->text.size();
      if ((*line)->skipped > 0) turn.line_too_long((*line)->skipped);
      codex::Event event = codex::read_line((*line)->text);
      if (auto* end = std::get_if<codex::TurnEnded>(&event); end && !end->failed) {
        // Codex logged the refusal when the model asked, long before the
        // turn's end: it is in the log by now.
        auto refused = [&log] { return codex::refused_in_log(file_tail(log, kLogScan)); };
        end->refused = co_await runtime::spawn_blocking(refused);
      }
      turn.handle(std::move(event));
    }
    release_after_line(bytes);
  }
  co_await turn.finish(std::move(chat_lock));
}

}  // namespace

awaitable<Result<void>> Chat::codex_turn(std::string id, std::string message) {
  // Held from the look for a running turn to the `running` status: two
  // messages at one moment start one turn, and the other is refused.
  std::shared_ptr<runtime::AsyncMutex> chat_lock = core_->procs().chat_lock(id);
  runtime::AsyncMutex::Guard held = co_await chat_lock->lock();
  if (chat_proc(id)) co_return sessions::conflict("The agent is still working. Wait for it to finish, or stop it first.");

  auto prepared = co_await agent_start(*core_, id, adapters::ChatRun::per_turn);
  if (!prepared) co_return std::move(prepared).error();
  const SessionRow& row = prepared->row;
  const types::Session& session = row.session;
  const fs::path worktree = session.worktree_path;
  const adapters::AgentAdapter* adapter = prepared->adapter;
  const config::RepoConfig& cfg = prepared->cfg;
  const std::optional<config::AgentConfig>& entry = prepared->entry;

  // A thread is resumed once the agent finished a turn in it.
  auto items = stored_chat_items(id);
  if (!items) co_return std::move(items).error();
  const bool resume = row.agent_session_id && std::any_of(items->begin(), items->end(), [](const types::ChatItem& i) {
                        return std::holds_alternative<types::TurnEndBody>(i.body);
                      });
  auto counter = item_counter(id);
  if (!counter) co_return std::move(counter).error();

  const fs::path dir = core_->state_dir(id);
  adapters::ChatLaunchContext context;
  context.permission_mode = session.permission_mode;
  context.model = session.model;
  if (entry) {
    context.agent_model = entry->model;
    context.agent_args = safe_agent_args(entry->args);
  }
  if (resume) context.conversation = {*row.agent_session_id, true};
  context.tool_bridge = tool_bridge_command(core_->hook_command());
  context.hook_url_file = dir / "hook-url";
  if (!resume) context.prompt = chat_context(context_inputs(row, cfg)) + "\n---\n\n";
  if (session.permission_mode.value_or("acceptEdits") == "plan") context.prompt += kPlanLine;
  context.prompt += message;
  auto command = adapter->chat_command(context);
  if (!command) co_return std::move(command).error();

  const std::string url = hook_url(core_->port(), row.hook_token);
  const fs::path hook_url_file = context.hook_url_file;
  auto write_files = [&dir, &hook_url_file, &url] { return write_turn_files(dir, hook_url_file, url); };
  if (auto written = co_await runtime::spawn_blocking(write_files); !written) co_return std::move(written).error();

  process::Command cmd;
  cmd.program = command->program;
  cmd.args = std::move(command->args);
  cmd.cwd = worktree;
  cmd.env = core_->base_env(row, cfg);
  if (entry) {
    for (const auto& [name, value] : entry->env) {
      if (config::env_allowed(name)) cmd.env.emplace_back(name, value);
    }
  }
  cmd.env.emplace_back("KELVO_HOOK_URL", url);
  cmd.stderr_file = dir / "agent.log";
  if (command->input) cmd.stdin_mode = process::Stdin::piped;
  // The message is kept before the process that gets it starts: one that
  // cannot be stored is refused, and one whose process never runs is taken
  // back.
  auto said = keep_user_item(id, (*counter)->fetch_add(1), message);
  if (!said) co_return std::move(said).error();
  // What it leaves running after a core that was killed ends at the next start.
  cmd.record_group = true;
  auto child = process::Child::spawn(cmd, rt_.io().get_executor());
  if (!child) {
    drop_user_item(id, *said);
    co_return std::move(child).error().context("starting " + command->program);
  }

  // No input: an interrupt finds none and kills the process.
  auto proc = std::make_shared<ChatProcess>(std::make_shared<process::Child>(std::move(*child)), false,
                                            std::move(*counter));
  proc->turn_step(turn::Begun{std::chrono::steady_clock::now()});
  if (auto tracked = core_->procs().track_chat(id, proc); !tracked) {
    proc->kill();
    drop_user_item(id, *said);
    co_return std::move(tracked).error();
  }

  if (command->input) tasks_->spawn(feed_prompt(proc->child(), std::move(*command->input)), "codex prompt");
  start_turn(id, std::move(*said));
  boost::json::object input;
  input["text"] = message;
  core_->record_event(id, "input", input);
  core_->report(id, Signal::TurnStarted);
  if (!tasks_->spawn(run_turn({core_, shared_from_this(), checkpoints_}, id, proc, chat_lock), "codex turn")) {
    // Nobody would follow it: the core is stopping.
    proc->kill();
    co_return Error::unavailable("shutting down");
  }
  co_return ok();
}

}  // namespace kelvo::chat
