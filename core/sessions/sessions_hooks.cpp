// Agent hook events: what the agents report about their turns, read by their
// adapters and acted on here.
#include <boost/json.hpp>

#include "core/adapters/registry.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"

namespace kelvo::sessions {

using types::SessionStatus;

Result<std::string> Sessions::session_for_token(std::string_view token) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  auto found = conn->query_row("SELECT id FROM session WHERE hook_token = ?1 AND archived_at IS NULL",
                               {db::Value(std::string(token))}, [](const db::Row& r) { return r.text(0); });
  if (!found) return std::move(found).error();
  if (!*found) return not_found("session");
  return std::move(**found);
}

awaitable<Result<void>> Sessions::hook(std::string token, boost::json::value payload) {
  auto found = session_for_token(token);
  if (!found) co_return std::move(found).error();
  std::string id = std::move(*found);

  // The session's agent reads the payload; an agent the built-in adapters
  // do not know (a custom one) reads it as every adapter does.
  const adapters::AgentAdapter* adapter = nullptr;
  if (auto row = load(id)) adapter = adapters::built_in(row->session.agent);
  const adapters::HookSignal signal =
      adapter ? adapter->parse_hook(payload) : adapters::parse_hook_payload(payload);
  using Kind = adapters::HookSignal::Kind;

  // The first id reported wins.
  if (signal.agent_session_id) {
    if (auto conn = db_.lock()) {
      (void)conn->execute(
          "UPDATE session SET agent_session_id = COALESCE(agent_session_id, ?1) WHERE id = ?2",
          {db::Value(*signal.agent_session_id), db::Value(id)});
    }
  }

  // A failed turn ends the turn as "Stop" does, with the failure as the
  // session's message.
  std::optional<std::string> failure;
  if (signal.kind == Kind::turn_failed) failure = signal.text;

  boost::json::object entry;
  entry["event"] = signal.event;
  if (failure) entry["error"] = *failure;
  event(id, "hook", entry);

  if (failure) {
    set_status(id, SessionStatus::idle, *failure);
    checkpoint_later(id, "Agent turn finished");
    attention(id, types::AttentionKind::error, *failure);
  } else if (signal.kind == Kind::turn_finished) {
    set_status(id, SessionStatus::idle);
    checkpoint_later(id, "Agent turn finished");
    attention(id, types::AttentionKind::finished, "Finished \u2014 ready for review.");
  } else if (signal.kind == Kind::ended) {
    set_status(id, SessionStatus::idle);
  } else if (signal.kind == Kind::prompt_submitted) {
    set_status(id, SessionStatus::running);
  } else if (signal.kind == Kind::session_started) {
    if (auto row = load(id); row && row->session.status == SessionStatus::setting_up) {
      set_status(id, SessionStatus::running);
    }
  } else if (signal.kind == Kind::needs_input) {
    std::string body = signal.text.value_or("");
    set_status(id, SessionStatus::waiting_for_input);
    attention(id, types::AttentionKind::needs_input, std::move(body));
  }
  co_return ok();
}

}  // namespace kelvo::sessions
