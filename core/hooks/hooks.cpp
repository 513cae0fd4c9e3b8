#include "core/hooks/hooks.h"

#include <utility>

#include <boost/json.hpp>

#include "core/adapters/registry.h"
#include "core/agent/agent_control.h"
#include "core/checkpoints/checkpoints.h"
#include "core/sessions/sessions.h"

namespace kelvo::hooks {

using namespace sessions;

using types::SessionStatus;

awaitable<Result<void>> Hooks::hook(std::string token, boost::json::value payload) {
  auto found = core_->session_for_token(token);
  if (!found) co_return std::move(found).error();
  std::string id = std::move(*found);

  // The session's agent reads the payload; an agent the built-in adapters
  // do not know (a custom one) reads it as every adapter does.
  const adapters::AgentAdapter* adapter = nullptr;
  if (auto row = core_->load(id)) adapter = adapters::built_in(row->session.agent);
  const adapters::HookSignal signal =
      adapter ? adapter->parse_hook(payload) : adapters::parse_hook_payload(payload);
  using Kind = adapters::HookSignal::Kind;

  // The first id reported wins.
  if (signal.agent_session_id) {
    core_->store().set_agent_session_id_once(id, *signal.agent_session_id);
  }

  // A failed turn ends the turn as "Stop" does, with the failure as the
  // session's message.
  std::optional<std::string> failure;
  if (signal.kind == Kind::turn_failed) failure = signal.text;

  boost::json::object entry;
  entry["event"] = signal.event;
  if (failure) entry["error"] = *failure;
  core_->record_event(id, "hook", entry);

  if (signal.kind == Kind::prompt_submitted || signal.kind == Kind::turn_finished ||
      signal.kind == Kind::turn_failed || signal.kind == Kind::ended || signal.kind == Kind::needs_input) {
    // The session's turn decides what a turn's start or end tells: a
    // queued message's turn still to end, a dialog the turn left on screen,
    // a failure its screen or an earlier hook told already. The hook gives
    // what it reports, nothing of the session's stored status: the turn
    // knows which ends its reported prompts still owe, and what it told,
    // and which turn an end that names its last message is.
    // (A notice that the agent waits for the user is a fact of the turn as
    // well: whether it is news, the turn knows, not the stored status.)
    agent::TurnHook turn{signal.kind, signal.kind == Kind::needs_input ? signal.text : failure, signal.last_message};
    // (Named first: GCC 12 destroys temporaries inside a co_await operand twice.)
    auto handled = agent_->hook_turn(id, std::move(turn));
    co_await std::move(handled);
  } else if (signal.kind == Kind::session_started) {
    // Without a prompt the agent, once up, waits for the user: the first
    // start report of such a run says so.
    core_->report(id, core_->procs().take_agent_awaits_user(id) ? Signal::SessionStartedWithoutPrompt
                                                                 : Signal::SessionStarted);
  }
  co_return ok();
}

}  // namespace kelvo::hooks
