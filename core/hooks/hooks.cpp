#include "core/hooks/hooks.h"

#include <utility>

#include <boost/json.hpp>

#include "core/adapters/registry.h"
#include "core/agent/agent_control.h"
#include "core/chat/turn_end.h"
#include "core/checkpoints/checkpoints.h"
#include "core/sessions/sessions.h"

namespace kelvo::hooks {

using namespace sessions;

using types::SessionStatus;

bool Hooks::first_end(const std::string& id, adapters::HookSignal::Kind kind, bool working) {
  using Kind = adapters::HookSignal::Kind;
  std::lock_guard lock(mu_);
  switch (kind) {
    case Kind::prompt_submitted: {
      // Claude reports a message sent during a turn as it queues it, and
      // may run it as a turn of its own after the first one's end: the
      // session's turn ends with the last of them. A prompt while the
      // session is not working starts afresh (a turn stopped by the user
      // reports no end).
      int& owed = turns_owed_[id];
      owed = working ? owed + 1 : 1;
      return true;
    }
    case Kind::turn_finished:
    case Kind::turn_failed: {
      const auto it = turns_owed_.find(id);
      if (it == turns_owed_.end()) return true;
      if (it->second == 0) return false;
      // A failure ends them all: the queued message's turn is not run.
      it->second = kind == Kind::turn_failed ? 0 : it->second - 1;
      return it->second == 0 || kind == Kind::turn_failed;
    }
    case Kind::ended:
      turns_owed_.erase(id);
      return true;
    default:
      return true;
  }
}

awaitable<Result<void>> Hooks::hook(std::string token, boost::json::value payload) {
  auto found = core_->session_for_token(token);
  if (!found) co_return std::move(found).error();
  std::string id = std::move(*found);

  // The session's agent reads the payload; an agent the built-in adapters
  // do not know (a custom one) reads it as every adapter does.
  const adapters::AgentAdapter* adapter = nullptr;
  bool working = false;
  if (auto row = core_->load(id)) {
    adapter = adapters::built_in(row->session.agent);
    working = row->session.status == SessionStatus::running;
  }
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

  if (!first_end(id, signal.kind, working)) co_return ok();  // a queued message's turn is still to end
  const bool held = !failure && signal.kind == Kind::turn_finished &&
                    co_await agent_->turn_end_reported(std::string(id)) != agent::ReportedEnd::tell;
  if (held) {
    // A dialog the turn left on screen, or the queued message's turn to
    // come: the session goes on waiting or working.
  } else if (failure || signal.kind == Kind::turn_finished) {
    // The agent's screen may have told this failure already (its banner).
    const bool told = failure && (!agent_->claim_error_notice(id) || core_->failure_told(id, *failure));
    core_->report(id, Signal::TurnFinished, failure);
    if (told) {
      checkpoints_->checkpoint_later(id, "Agent turn finished");
    } else {
      chat::announce_turn_end(*core_, *checkpoints_, id, chat::TurnEnd::of(std::move(failure)));
    }
  } else if (signal.kind == Kind::ended) {
    core_->report(id, Signal::SessionEnded);
  } else if (signal.kind == Kind::prompt_submitted) {
    // A message queued during the turn is now the agent's: its hooks
    // follow it from here, and its own end comes as a hook too.
    agent_->prompt_taken(id);
    core_->report(id, Signal::TurnStarted);
  } else if (signal.kind == Kind::session_started) {
    // Without a prompt the agent, once up, waits for the user: the first
    // start report of such a run says so.
    core_->report(id, core_->procs().take_agent_awaits_user(id) ? Signal::SessionStartedWithoutPrompt
                                                                 : Signal::SessionStarted);
  } else if (signal.kind == Kind::needs_input) {
    // The agent's screen reader tells a dialog within a moment of its
    // drawing; the agent's own notification of it comes seconds later and
    // is not told twice.
    const bool told = core_->waits_for_user(id);
    std::string body = signal.text.value_or("");
    core_->report(id, Signal::NeedsInput);
    if (!told) core_->attention(id, types::AttentionKind::needs_input, std::move(body));
  }
  co_return ok();
}

}  // namespace kelvo::hooks
