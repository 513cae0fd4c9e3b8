#include "core/agent/agent_control.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "base/unicode.h"
#include "core/adapters/common.h"
#include "core/adapters/registry.h"
#include "core/paths/private_dir.h"
#include "core/paths/write_private.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/task.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/claude_messages.h"
#include "core/checkpoints/checkpoints.h"
#include "core/configs/project_configs.h"
#include "core/agent/questions.h"
#include "core/sessions/chat_proc.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/strip_ansi.h"

namespace kelvo::agent {

using namespace sessions;

namespace fs = std::filesystem;
using types::SessionStatus;

namespace {

// Input refused because the agent's writer already holds as much as it may
// (`pty::Proc::kMaxInputBacklog`) that the agent has not read.
constexpr std::string_view kAgentNotReading = "the agent is not reading its input; try again later";

// What one wait on a process's output gave.
enum class Next { Chunk, Lagged, Closed, Quiet };

Next next_of(const runtime::RecvResult<pty::Chunk>& r) {
  if (std::holds_alternative<pty::Chunk>(r)) return Next::Chunk;
  if (std::holds_alternative<runtime::Lagged>(r)) return Next::Lagged;
  return Next::Closed;
}

// The next output event, or Quiet when none came within `limit`. (Watchers
// wait here for as long as their agent lives: one timed wait, not a race
// of two tasks, keeps an idle session's cost small.)
awaitable<Next> next_output_within(pty::WatchReceiver& rx,
                                   std::chrono::steady_clock::duration limit) {
  const auto r = co_await rx.recv_within(limit);
  co_return r ? next_of(*r) : Next::Quiet;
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
  const adapters::Registry adapters = adapters::registry(cfg.agents);
  const adapters::AgentAdapter* adapter = adapters::find_adapter(adapters, row.session.agent);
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
  auto spec = adapter->launch(ctx);
  if (!spec) co_return std::move(spec).error();

  for (const auto& [path, text] : spec->files) {
    auto written = paths::write_private(path, text);
    if (!written) co_return std::move(written).error();
  }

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
  ScreenQuestions questions = ScreenQuestions::of(*adapter);
  auto asking = std::make_shared<QuestionState>();
  std::optional<pty::Subscription> typer_sub, attention_sub, heuristics_sub;
  if (spec->prompt_to_type) typer_sub = proc->subscribe();
  if (!questions.empty()) attention_sub = proc->subscribe();
  if (adapter->uses_heuristics()) heuristics_sub = proc->subscribe();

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
  if (auto tracked = core_->procs().track_agent(session_id, proc, awaits_user); !tracked) {
    co_return std::move(tracked).error();
  }
  boost::json::object started;
  started["program"] = spec->program;
  started["resume"] = resume;
  core_->record_event(session_id, "agent_started", started);
  core_->report(session_id, Signal::AgentStarted);

  watch_agent_exit(session_id, proc);
  if (typer_sub) type_when_ready(proc, std::move(*typer_sub), *spec->prompt_to_type);
  if (attention_sub) spawn_attention_watch(session_id, proc, std::move(*attention_sub), std::move(questions), asking);
  if (heuristics_sub) spawn_heuristics(session_id, proc, std::move(*heuristics_sub), adapter->heuristics(), asking);
  co_return ok();
}

// ---- Watchers ------------------------------------------------------------------

namespace {

// What an agent's exit means for its session.
void agent_exited(Sessions& self, const std::string& id, const pty::Proc& proc, int code) {
  boost::json::object payload;
  payload["exit_code"] = code;
  self.record_event(id, "agent_exited", payload);
  // A process the session no longer tracks was let go on purpose (archived,
  // replaced by a newer agent, or the core is stopping): its exit says
  // nothing about the session.
  if (!self.procs().is_tracked(id, proc)) return;
  // From here on the exit is the last word: the code is stored, so the
  // output watchers of this process change nothing any more (`observe`).
  if (auto row = self.load(id); row && row->session.status == SessionStatus::archived) return;
  std::optional<std::string> message;
  if (code != 0) message = "The agent exited (code " + std::to_string(code) + "). Resume to continue.";
  self.report(id, Signal::AgentExited, std::move(message));
  self.attention(id, types::AttentionKind::finished, "The agent stopped.");
}

awaitable<void> exit_handling(std::shared_ptr<Sessions> self, std::string id, std::shared_ptr<pty::Proc> proc,
                              int code) {
  agent_exited(*self, id, *proc, code);
  co_return;
}

awaitable<void> prompt_typer(std::shared_ptr<pty::Proc> proc, pty::Subscription sub, std::string text) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(30);
  // Output that came before the watch began counts as seen.
  bool seen = !sub.snapshot.empty();
  for (;;) {
    const Next next = co_await next_output_within(sub.receiver, std::chrono::milliseconds(500));
    if (next == Next::Closed) co_return;
    if (next == Next::Chunk) seen = true;
    if ((next == Next::Quiet && seen) || clock::now() > deadline) break;
  }
  std::string keys = text + "\r";
  (void)co_await proc->write_async(std::move(keys));
}

// Raises `question`: the session waits for the user, who is told what for.
// Only a running session is moved (and told); false otherwise.
bool raise_question(Sessions& self, const std::string& id, const pty::Proc& proc, Question question) {
  if (!self.observe(id, proc, Signal::Question)) return false;
  self.attention(id, types::AttentionKind::needs_input, std::string(question_text(question)));
  return true;
}

// The agent's output stopped: is its screen asking something? A question
// the attention watch still sees (drawn again after the status moved on,
// say by an interrupt) asks again. (A plain function, out of the watcher's
// long-lived frame.)
void went_quiet(Sessions& self, checkpoints::Checkpoints& checkpoints, const std::string& id, pty::Proc& proc,
                const RE2* pattern, const QuestionState& asking) {
  if (const Question q = asking.showing.load(); q != Question::none) {
    if (raise_question(self, id, proc, q)) checkpoints.checkpoint_later(id, "Agent went quiet");
    return;
  }
  const std::string screen(trim_white_space_end(strip_ansi(proc.recent_output(400))));
  const bool prompt = pattern && RE2::PartialMatch(screen, *pattern);
  if (self.observe(id, proc, prompt ? Signal::QuietAsking : Signal::Quiet)) {
    checkpoints.checkpoint_later(id, "Agent went quiet");
  }
}

// One agent's output heuristics: running while output flows, and once the
// agent went quiet, parked on its receiver (`on_news`) with no task at all
// until output comes again: most agents and shells wait for their user for
// far longer than they work, and a parked watch costs this record alone.
struct HeuristicsWatch {
  std::shared_ptr<Sessions> self;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints;
  std::string id;
  std::shared_ptr<pty::Proc> proc;
  pty::WatchReceiver receiver;
  std::shared_ptr<RE2> pattern;
  std::chrono::seconds quiet;
  std::shared_ptr<const QuestionState> asking;
};

awaitable<void> heuristics_watch(std::shared_ptr<HeuristicsWatch> w, bool active);

// Parks `w` until its agent's output moves again (or ends), then runs the
// watch anew as a task of the core's group; a stopping core (its group
// closed) lets it go.
void park(std::shared_ptr<HeuristicsWatch> w) {
  pty::WatchReceiver& receiver = w->receiver;
  receiver.on_news([w = std::move(w)]() mutable {
    Sessions& self = *w->self;
    self.tasks().spawn(heuristics_watch(std::move(w), false), "output heuristics");
  });
}

awaitable<void> heuristics_watch(std::shared_ptr<HeuristicsWatch> w, bool active) {
  for (;;) {
    if (!active) {
      // Quiet: only output matters now, and nothing is timed.
      auto r = w->receiver.try_recv();
      if (std::holds_alternative<runtime::Empty>(r)) {
        park(std::move(w));
        co_return;
      }
      if (std::holds_alternative<runtime::Closed>(r)) co_return;
      if (std::holds_alternative<pty::Chunk>(r)) {
        active = true;
        // An agent drawing its question again still waits for the answer.
        if (w->asking->showing.load() == Question::none) w->self->observe(w->id, *w->proc, Signal::Output);
      }
      continue;
    }
    const Next next = co_await next_output_within(w->receiver, w->quiet);
    if (next == Next::Closed) co_return;
    if (next == Next::Quiet) {
      active = false;
      went_quiet(*w->self, *w->checkpoints, w->id, *w->proc, w->pattern.get(), *w->asking);
    }
  }
}

// The tail of the output a question is looked for in.
constexpr std::size_t kQuestionTail = 4000;

awaitable<void> attention_watch(std::shared_ptr<Sessions> self, std::string id,
                                std::shared_ptr<pty::Proc> proc, pty::Subscription sub,
                                ScreenQuestions questions, std::shared_ptr<QuestionState> asking) {
  // Bytes of output looked at: since the start, or since the session left
  // the wait a raised question put it in. Only a question drawn again after
  // that asks again: an answered one lingers in the tail until later output
  // pushes it out, while the agent has long moved on.
  std::size_t fresh = kQuestionTail;
  bool raised = false;  // a question was raised and the session may still wait
  Question told = Question::none;  // the question the user was last told of
  // A question already on screen when the watch begins is checked at once.
  for (bool first = !sub.snapshot.empty();; first = false) {
    if (!first) {
      auto r = co_await sub.receiver.recv();
      if (const auto* chunk = std::get_if<pty::Chunk>(&r)) {
        fresh = std::min(kQuestionTail, fresh + (*chunk)->size());
        // Output after the user answered (or anything else moved the
        // session on) is the agent's reply: only it counts from here.
        if (raised && !self->waits_for_user(id)) {
          raised = false;
          fresh = std::min(kQuestionTail, (*chunk)->size());
        }
      } else if (std::holds_alternative<runtime::Lagged>(r)) {
        fresh = kQuestionTail;
      } else {
        co_return;
      }
    }
    const Question q = fresh == 0 ? Question::none : questions.on(proc->recent_output(fresh));
    asking->showing.store(q);
    // A session not running (waiting already, say) is not asked again
    // here; when output moves it back to running, the question is raised
    // then, or when the agent goes quiet.
    if (q == Question::none) continue;
    if (raise_question(*self, id, *proc, q)) {
      fresh = 0;
      raised = true;
      told = q;
    } else if (raised && q != told && self->waits_for_user(id)) {
      // Another question took the screen while the session still waits
      // (a sign-in drawn while the trust question lingered): the user is
      // told what the agent asks now.
      self->attention(id, types::AttentionKind::needs_input, std::string(question_text(q)));
      fresh = 0;
      told = q;
    }
  }
}

}  // namespace

void AgentControl::watch_agent_exit(std::string session_id, std::shared_ptr<pty::Proc> proc) {
  // No task waits while the agent runs: the terminal's reactor tells the
  // exit, and its handling runs then as a task of the core's group (which a
  // stopping core has closed, so the exits its stop causes are left alone,
  // as they were when a waiting task was cancelled).
  pty::Proc& target = *proc;
  target.on_exit([core = core_, id = std::move(session_id), proc = std::move(proc)](int code) mutable {
    core->tasks().spawn(exit_handling(core, std::move(id), std::move(proc), code), "agent exit");
  });
}

// The watches are handed subscriptions taken right after the process
// started, so that no output before their task's first wait is missed.

void AgentControl::type_when_ready(std::shared_ptr<pty::Proc> proc, pty::Subscription sub, std::string text) {
  core_->tasks().spawn(prompt_typer(std::move(proc), std::move(sub), std::move(text)), "prompt typer");
}

void AgentControl::spawn_heuristics(std::string session_id, std::shared_ptr<pty::Proc> proc,
                                pty::Subscription sub, const adapters::Heuristics& heuristics,
                                std::shared_ptr<const QuestionState> asking) {
  std::shared_ptr<RE2> pattern;
  if (heuristics.prompt_regex) {
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<RE2>(*heuristics.prompt_regex, options);
    if (compiled->ok()) pattern = std::move(compiled);  // a broken pattern is dropped silently
  }
  // At least a second; a huge setting means "never" without overflowing a timer.
  const auto quiet = std::chrono::seconds(std::clamp<std::uint64_t>(heuristics.idle_seconds, 1, 1'000'000'000));
  auto watch = std::make_shared<HeuristicsWatch>(HeuristicsWatch{core_, checkpoints_, std::move(session_id),
                                                                  std::move(proc), std::move(sub.receiver),
                                                                  std::move(pattern), quiet, std::move(asking)});
  core_->tasks().spawn(heuristics_watch(std::move(watch), true), "output heuristics");
}

void AgentControl::spawn_attention_watch(std::string session_id, std::shared_ptr<pty::Proc> proc,
                                     pty::Subscription sub, ScreenQuestions questions,
                                     std::shared_ptr<QuestionState> asking) {
  core_->tasks().spawn(attention_watch(core_, std::move(session_id), std::move(proc), std::move(sub),
                                 std::move(questions), std::move(asking)),
                 "attention watch");
}

// ---- Input and interruption ------------------------------------------------------

awaitable<Result<void>> AgentControl::send_input(std::string session_id, std::string text) {
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  if (row->session.mode == types::SessionMode::chat) co_return co_await chat_->chat_send(session_id, std::move(text));

  auto proc = core_->agent_proc_if_running(session_id);
  if (!proc) co_return Error::invalid("the agent is not running; resume it first");
  // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
  std::string project_id = row->session.project_id;
  std::string root = row->root_path;
  const config::RepoConfig trusted = co_await core_->configs().load_trusted(std::move(project_id), std::move(root));
  const adapters::Registry adapters = adapters::registry(trusted.agents);
  const adapters::AgentAdapter* adapter = adapters::find_adapter(adapters, row->session.agent);
  std::string bytes = text;
  bytes += adapter ? adapter->submit_keys() : std::string("\r");
  // Input answers what the agent asked: it works again. Moved before the
  // write, so that a question the agent draws again in reply finds the
  // session running and is raised anew.
  core_->observe(session_id, *proc, Signal::Input);
  // One write, so another caller's bytes never land between text and keys.
  // Handed to the process's writer, not awaited: how fast the agent reads
  // its input is no business of the caller's.
  auto written = proc->write_queued(std::move(bytes));
  if (!written) {
    if (written.error().is_conflict()) co_return conflict(std::string(kAgentNotReading));
    co_return std::move(written).error();
  }
  boost::json::object payload;
  payload["text"] = std::move(text);
  core_->record_event(session_id, "input", payload);
  co_return ok();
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

  // Unlike input, an agent that exited but is still attached gets the keys.
  auto proc = core_->procs().agent(session_id);
  if (!proc) co_return Error::invalid("the agent is not running");
  // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
  std::string project_id = row->session.project_id;
  std::string root = row->root_path;
  const config::RepoConfig trusted = co_await core_->configs().load_trusted(std::move(project_id), std::move(root));
  const adapters::Registry adapters = adapters::registry(trusted.agents);
  const adapters::AgentAdapter* adapter = adapters::find_adapter(adapters, row->session.agent);
  // A question on screen (trust, sign-in) is no turn to stop: the key that
  // stops a turn cancels the question instead, and a program that cannot
  // go on without its answer then quits.
  if (adapter && row->session.status == SessionStatus::waiting_for_input &&
      ScreenQuestions::of(*adapter).on(proc->recent_output(kQuestionTail)) != Question::none) {
    co_return ok();
  }
  std::string keys = adapter ? adapter->interrupt_keys() : std::string("\x03");
  co_return co_await proc->write_async(std::move(keys));
}

}  // namespace kelvo::agent
