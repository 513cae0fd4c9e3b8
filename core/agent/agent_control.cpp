#include "core/agent/agent_control.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "base/env.h"
#include "base/unicode.h"
#include "core/log/log.h"
#include "core/adapters/common.h"
#include "core/adapters/registry.h"
#include "core/paths/private_dir.h"
#include "core/paths/write_private.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/claude_messages.h"
#include "core/checkpoints/checkpoints.h"
#include "core/configs/project_configs.h"
#include "core/events/event_bus.h"
#include "core/agent/screen_watch.h"
#include "core/sessions/chat_proc.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"

namespace kelvo::agent {

using namespace sessions;

namespace fs = std::filesystem;
using types::SessionStatus;

namespace {

// How long a program started with a prompt to type gets to come up (and,
// after it answered a question of its own, to come up again): its prompt
// shown, then taking the message. The environment may shorten it.
std::chrono::seconds launch_loading() {
  return env_seconds("KELVO_AGENT_LOAD_SECS").value_or(std::chrono::seconds(30));
}

}  // namespace

awaitable<Result<void>> AgentControl::start_agent(std::string session_id, bool resume) {
  // Two starts of one session (a resume racing with setup, two resumes)
  // must not put two agents in one worktree.
  auto lock = core_->procs().session_lock(session_id);
  auto guard = co_await lock->lock();
  co_return co_await start_agent_locked(std::move(session_id), resume);
}

awaitable<Result<void>> AgentControl::start_agent_locked(std::string session_id, bool resume) {
  auto loaded = core_->load(session_id);
  if (!loaded) co_return std::move(loaded).error();
  const SessionRow row = std::move(*loaded);
  // Its worktree is gone, and nothing of it is to run again.
  if (row.session.status == types::SessionStatus::archived) co_return session_archived();
  if (core_->agent_proc_if_running(session_id)) co_return ok();

  // Chat sessions belong to the chat subsystem.
  if (row.session.mode == types::SessionMode::chat) {
    if (!resume && !is_blank(row.session.prompt)) {
      co_return co_await chat_->chat_send(session_id, row.session.prompt);
    }
    // An agent that runs one process per message starts nothing here.
    const adapters::AgentAdapter* adapter = adapters::built_in(row.session.agent);
    if (!adapter || adapter->capabilities().chat != adapters::ChatRun::per_turn) {
      auto launched = co_await chat_->launch_chat(session_id);
      if (!launched) co_return std::move(launched).error();
    }
    core_->report(session_id, Signal::ChatReady);
    co_return ok();
  }

  const fs::path worktree = row.session.worktree_path;
  // (Lambdas are named before a co_await: GCC 12 destroys a closure
  // temporary in a co_await operand twice.)
  auto is_folder = [&worktree] {
    std::error_code ec;
    return fs::is_directory(worktree, ec);
  };
  const bool present = co_await runtime::spawn_blocking(is_folder);
  if (!present) co_return worktree_missing(row.session.worktree_path);

  // Agents and `[env]` only: the services agents defined play no part.
  const config::RepoConfig cfg = core_->configs().trusted_config(row.session.project_id, row.root_path);
  std::shared_ptr<const adapters::Registry> adapters = adapters::held_registry(cfg.agents);
  const adapters::AgentAdapter* adapter = adapters::find_adapter(*adapters, row.session.agent);
  if (adapter == nullptr) co_return agent_unavailable(row.session.agent);

  const fs::path dir = core_->state_dir(session_id);
  auto make_dir = [&dir] { return paths::create_private_dirs(dir); };
  auto made = co_await runtime::spawn_blocking(make_dir);
  if (!made) co_return std::move(made).error();

  adapters::LaunchContext ctx;
  ctx.session_id = session_id;
  ctx.worktree = worktree;
  ctx.prompt = row.session.prompt;
  ctx.state_dir = dir;
  ctx.hook_command = core_->hook_command();
  ctx.model = row.session.model;
  ctx.resume_id = row.agent_session_id;
  if (auto it = cfg.agents.find(row.session.agent); it != cfg.agents.end()) ctx.agent_config = it->second;
  ctx.resume = resume;
  // Blocking work, off the runtime's threads: an adapter reads its
  // program's own records as it builds the command (the conversation to
  // resume, whether a folder is trusted), and its files are written.
  auto prepare = [adapter, &ctx]() -> Result<adapters::LaunchSpec> {
    auto built = adapter->launch(ctx);
    if (!built) return built;
    for (const auto& [path, text] : built->files) {
      auto written = paths::write_private(path, text);
      if (!written) return std::move(written).error();
    }
    return built;
  };
  auto spec = co_await runtime::spawn_blocking(prepare);
  if (!spec) co_return std::move(spec).error();

  pty::PtyCommand cmd;
  cmd.program = spec->program;
  cmd.args = spec->args;
  cmd.cwd = worktree;
  cmd.env = core_->base_env(row, cfg);
  for (const auto& pair : spec->env) cmd.env.push_back(pair);
  cmd.env.emplace_back("KELVO_HOOK_URL", "http://127.0.0.1:" + std::to_string(core_->port()) + "/hooks/" +
                                             row.hook_token);
  cmd.cols = 120;
  cmd.rows = 36;
  auto spawned = core_->pty().spawn("agent", cmd, dir / "agent.log");
  if (!spawned) co_return std::move(spawned).error();
  std::shared_ptr<pty::Proc> proc = std::move(*spawned);

  // An agent that runs but is not recorded would be unreachable: stop
  // it before reporting the failure.
  if (spec->agent_session_id) {
    auto recorded = core_->set_agent_session_id(session_id, *spec->agent_session_id);
    if (!recorded) {
      proc->kill();
      co_return std::move(recorded).error();
    }
  }

  // Without a prompt the agent waits for the user once it is up (its start
  // report says when).
  const bool awaits_user = resume || !adapters::prompt_present(row.session.prompt);
  // The screen is found before the agent is: input that finds the agent
  // then always types through its screen (its first look comes after the
  // settle, by when the agent is tracked).
  auto screen = AgentScreen::start(core_, checkpoints_, session_id, proc, std::move(adapters), *adapter);
  if (!awaits_user) screen->prompted();
  {
    std::lock_guard lock(screens_mu_);
    screens_[session_id] = screen;
    // The screen's turn takes the hooks from here.
    if (auto it = hook_turns_.find(session_id); it != hook_turns_.end()) {
      it->second->close();
      hook_turns_.erase(it);
    }
    last_hooks_.erase(session_id);
  }
  if (auto tracked = core_->procs().track_agent(session_id, proc, awaits_user); !tracked) {
    std::lock_guard lock(screens_mu_);
    if (auto it = screens_.find(session_id); it != screens_.end() && it->second == screen) screens_.erase(it);
    co_return std::move(tracked).error();
  }
  boost::json::object started;
  started["program"] = spec->program;
  started["resume"] = resume;
  core_->record_event(session_id, "agent_started", started);
  core_->report(session_id, Signal::AgentStarted);

  watch_agent_exit(session_id, proc, screen);
  if (spec->prompt_to_type) screen->type_at_launch(*spec->prompt_to_type, launch_loading());
  co_return ok();
}

// ---- Watchers ------------------------------------------------------------------

std::shared_ptr<AgentScreen> AgentControl::screen_of(std::string_view session_id, const pty::Proc& proc) {
  std::lock_guard lock(screens_mu_);
  auto it = screens_.find(session_id);
  if (it == screens_.end() || it->second->proc().get() != &proc) return nullptr;
  return it->second;
}

awaitable<void> AgentControl::exit_handling(std::shared_ptr<AgentControl> control, std::string id,
                                            std::shared_ptr<pty::Proc> proc, std::shared_ptr<AgentScreen> screen,
                                            int code) {
  Sessions& self = *control->core_;
  boost::json::object payload;
  payload["exit_code"] = code;
  self.record_event(id, "agent_exited", payload);
  // The agent's last screen: what it printed up to its end (the rest of
  // its output follows the exit code by a moment).
  co_await screen->wait_ended(std::chrono::seconds(2));
  std::optional<std::string> error;
  if (code != 0) error = co_await screen->exit_error();
  {
    // The screen is of no more use: the agent does not come back. Nothing
    // of it is kept (its screen and its turn hold its terminal): the hooks
    // that still come from the program's last moments (its Stop after the
    // exit) are dropped for a short while, and tell nothing.
    std::lock_guard lock(control->screens_mu_);
    auto& screens = control->screens_;
    if (auto it = screens.find(id); it != screens.end() && it->second == screen) {
      screens.erase(it);
      const auto until = TurnClock::now() + control->last_hooks_window_;
      control->last_hooks_[id] = until;
      std::weak_ptr<AgentControl> weak = control;
      self.tasks().spawn(
          [](std::weak_ptr<AgentControl> weak, std::string id, TurnClock::time_point until) -> awaitable<void> {
            co_await runtime::sleep_for(until - TurnClock::now());
            if (auto control = weak.lock()) {
              std::lock_guard lock(control->screens_mu_);
              if (auto it = control->last_hooks_.find(id); it != control->last_hooks_.end() && it->second == until) {
                control->last_hooks_.erase(it);
              }
            }
          }(std::move(weak), id, until),
          "last hooks window");
    }
  }
  // A process the session no longer tracks was let go on purpose (archived,
  // replaced by a newer agent, or the core is stopping): its exit says
  // nothing about the session.
  if (!self.procs().is_tracked(id, *proc)) co_return;
  // From here on the exit is the last word: the code is stored, so the
  // screen of this process changes nothing any more (`observe`).
  if (auto row = self.load(id); row && row->session.status == SessionStatus::archived) co_return;
  turn_event::Exited exited;
  if (error) {
    exited.error = "The agent exited (code " + std::to_string(code) + "): " + *error;
  } else if (code != 0) {
    exited.message = "The agent exited (code " + std::to_string(code) + "). Resume to continue.";
  }
  // The turn tells the exit: what it still held of the turn under way ends
  // with it. (Named first: GCC 12 destroys temporaries inside a co_await
  // operand twice.)
  auto told = screen->turn()->handled(std::move(exited));
  co_await std::move(told);
}

void AgentControl::watch_agent_exit(std::string session_id, std::shared_ptr<pty::Proc> proc,
                                    std::shared_ptr<AgentScreen> screen) {
  // No task waits while the agent runs: the terminal's reactor tells the
  // exit, and its handling runs then as a task of the core's group (which a
  // stopping core has closed, so the exits its stop causes are left alone,
  // as they were when a waiting task was cancelled).
  pty::Proc& target = *proc;
  std::weak_ptr<AgentControl> weak = weak_from_this();
  target.on_exit([weak, core = core_, id = std::move(session_id), proc = std::move(proc),
                  screen = std::move(screen)](int code) mutable {
    auto self = weak.lock();
    if (!self) return;
    core->tasks().spawn(exit_handling(std::move(self), std::move(id), std::move(proc), std::move(screen), code),
                        "agent exit");
  });
}

bool AgentControl::typed(std::string_view session_id, const pty::Proc& proc, std::string_view keys) {
  auto screen = screen_of(session_id, proc);
  if (screen && screen->presses_at_once(keys)) {
    core_->tasks().spawn(
        [](std::shared_ptr<AgentControl> self, std::string id) -> awaitable<void> {
          // (Refused at a dialog it cannot cancel, or once the agent is
          // gone: the user sees the screen, nothing else to tell.)
          // (Named first: GCC 12 destroys temporaries inside a co_await
          // operand twice.)
          auto stopping = self->interrupt(std::move(id));
          auto stopped = co_await std::move(stopping);
          (void)stopped;
        }(shared_from_this(), std::string(session_id)),
        "typed stop");
    return true;
  }
  if (screen) {
    const adapters::ScreenState state = screen->reading().state;
    screen->typed(keys);
    // Keys moving through a dialog still on screen answer nothing yet, and
    // a screen its adapter reads says itself when the agent works: the
    // session waits until the screen shows what the keys led to.
    if (state != adapters::ScreenState::unknown) return false;
  }
  core_->observe(session_id, proc, Signal::Input);
  return false;
}

awaitable<void> AgentControl::hook_turn(std::string session_id, TurnHook hook) {
  std::shared_ptr<AgentScreen> screen;
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(screens_mu_);
    // The program's last moments after its exit: its turn ended with it.
    if (auto last = last_hooks_.find(session_id); last != last_hooks_.end()) {
      if (TurnClock::now() < last->second) co_return;
      last_hooks_.erase(last);
    }
    if (auto it = screens_.find(session_id); it != screens_.end()) {
      screen = it->second;
    } else if (auto t = hook_turns_.find(session_id); t != hook_turns_.end()) {
      turn = t->second;
    } else if (hook.kind != adapters::HookSignal::Kind::ended) {
      TurnTraits traits;
      traits.hooks = true;
      Turn::Io io;
      io.apply = [core = core_, checkpoints = checkpoints_, id = session_id](const std::vector<TurnAction>& actions) {
        apply_turn_actions(*core, *checkpoints, id, nullptr, actions);
      };
      turn = Turn::start(core_->tasks(), traits, ProgramQuirks{}, TypingKeys{}, std::move(io));
      hook_turns_.emplace(session_id, turn);
    }
    if (hook.kind == adapters::HookSignal::Kind::ended) hook_turns_.erase(session_id);
  }
  // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
  if (screen) {
    auto handled = screen->hook(std::move(hook));
    co_await std::move(handled);
    co_return;
  }
  if (turn) {
    TurnEvent event = turn_event_of(hook, adapters::ScreenReading{});
    auto handled = turn->handled(std::move(event));
    co_await std::move(handled);
    // The session's agent ended: its turn is of no more use.
    if (hook.kind == adapters::HookSignal::Kind::ended) turn->close();
  } else {
    core_->report(session_id, Signal::SessionEnded);
  }
}

void AgentControl::forget(std::string_view session_id) {
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(screens_mu_);
    last_hooks_.erase(std::string(session_id));
    if (auto t = hook_turns_.find(session_id); t != hook_turns_.end()) {
      turn = std::move(t->second);
      hook_turns_.erase(t);
    }
  }
  if (turn) turn->close();
}

bool AgentControl::holds_turn(std::string_view session_id) {
  std::lock_guard lock(screens_mu_);
  return screens_.contains(session_id) || hook_turns_.contains(session_id) || last_hooks_.contains(session_id);
}

// ---- Input and interruption ------------------------------------------------------

awaitable<Result<void>> AgentControl::send_input(std::string session_id, std::string text) {
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  if (row->session.mode == types::SessionMode::chat) co_return co_await chat_->chat_send(session_id, std::move(text));

  auto proc = core_->agent_proc_if_running(session_id);
  if (!proc && row->session.status != SessionStatus::setting_up) {
    co_return Error::invalid(std::string(kAgentNotRunning));
  }
  if (!proc) {
    // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
    auto starting = agent_once_started(session_id);
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();
    proc = std::move(*started);
  }
  // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
  std::string project_id = row->session.project_id;
  std::string root = row->root_path;
  const config::RepoConfig trusted = co_await core_->configs().load_trusted(std::move(project_id), std::move(root));
  const adapters::Registry adapters = adapters::registry(trusted.agents);
  const adapters::AgentAdapter* adapter = adapters::find_adapter(adapters, row->session.agent);
  std::string keys = adapter ? adapter->submit_keys() : std::string("\r");
  auto screen = screen_of(session_id, *proc);
  // Input answers what the agent asked: it works again, until its screen
  // shows otherwise; a screen its adapter reads says itself when the agent
  // took the message and works.
  if (!screen || screen->reading().state == adapters::ScreenState::unknown) {
    core_->observe(session_id, *proc, Signal::Input);
  }
  // The agent's turn types it as the program takes a submitted message
  // (the submit keys as keys of their own once its screen took the text:
  // sent with the text, a full-screen agent takes them as part of a paste),
  // and answers once they went in: how fast the agent reads its input is
  // no business of the caller's. A dialog on screen, or a program still
  // loading, refuses it with why.
  Result<void> written = ok();
  if (screen) {
    std::string typed = text;
    written = co_await screen->submit(std::move(typed));
  } else {
    written = proc->write_queued(text + keys);
    if (!written && written.error().is_conflict()) written = conflict(std::string(kAgentNotReading));
  }
  if (!written) co_return std::move(written).error();
  boost::json::object payload;
  payload["text"] = std::move(text);
  core_->record_event(session_id, "input", payload);
  co_return ok();
}

awaitable<Result<std::shared_ptr<pty::Proc>>> AgentControl::agent_once_started(std::string session_id) {
  using namespace runtime::operators;
  // Subscribed before the first look: no update of the session's between
  // the look and the wait is missed.
  events::Subscription sub = core_->events().subscribe_since(std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  const auto left = [&deadline] { return deadline - std::chrono::steady_clock::now(); };
  for (;;) {
    // Its agent is tracked before it is reported started (which ends the
    // session's `setting_up`).
    if (auto proc = core_->agent_proc_if_running(session_id)) co_return proc;
    auto row = core_->load(session_id);
    if (!row) co_return std::move(row).error();
    // Its setup or its launch failed, or it was archived: no agent is
    // coming.
    if (row->session.status != SessionStatus::setting_up) co_return Error::invalid(std::string(kAgentNotRunning));
    // Until the session's next update (its agent started, its setup
    // failed), or the wait is over.
    for (bool updated = false; !updated;) {
      // (The envelope, `Lagged`, `Closed`, or the wait over.)
      auto receiving = sub.receiver.recv() || runtime::sleep_for(left());
      auto next = co_await std::move(receiving);
      // Updates missed: looked at again.
      if (std::holds_alternative<runtime::Lagged>(next)) break;
      const auto* envelope = std::get_if<events::SharedEnvelope>(&next);
      if (!envelope) co_return conflict(std::string(kStillStarting));
      const auto* update = std::get_if<types::SessionUpdatedEvent>(&(*envelope)->event);
      updated = update && update->session.id == session_id;
    }
  }
}

awaitable<Result<bool>> AgentControl::withdraw_prompt(std::string session_id) {
  auto lock = core_->procs().session_lock(session_id);
  auto guard = co_await lock->lock();
  co_return core_->store().drop_unstarted_prompt(session_id);
}

awaitable<Result<void>> AgentControl::interrupt(std::string session_id) {
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  if (row->session.mode == types::SessionMode::chat) {
    auto chat = chat_->chat_proc(session_id);
    if (!chat) co_return Error::invalid("the agent is not running");
    if (!co_await chat->input_open()) {
      chat->kill();
      co_return ok();
    }
    // The turn then ends in an error result that is no failure of the agent.
    chat->with_stream([](chat::StreamState& s) { s.interrupted = true; });
    const boost::json::value message = chat::interrupt_request();
    co_return co_await chat->send_line(message);
  }

  // As for input: keys to an agent that is gone reach nobody.
  auto proc = core_->agent_proc_if_running(session_id);
  if (!proc) co_return Error::invalid(std::string(kAgentNotRunning));
  // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
  std::string project_id = row->session.project_id;
  std::string root = row->root_path;
  const config::RepoConfig trusted = co_await core_->configs().load_trusted(std::move(project_id), std::move(root));
  const adapters::Registry adapters = adapters::registry(trusted.agents);
  const adapters::AgentAdapter* adapter = adapters::find_adapter(adapters, row->session.agent);
  // The screen knows what an interrupt is now: a turn to stop, or a
  // question to cancel or leave to the user.
  if (auto screen = screen_of(session_id, *proc)) co_return co_await screen->interrupt();
  std::string keys = adapter ? adapter->interrupt_keys() : std::string("\x03");
  co_return co_await proc->write_async(std::move(keys));
}

}  // namespace kelvo::agent
