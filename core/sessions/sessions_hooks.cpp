// Agent hook events: what Claude Code and Codex report about their turns.
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <re2/re2.h>

#include "core/runtime/runtime.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "json/members.h"

namespace kelvo::sessions {

using types::SessionStatus;

namespace {

// The agent's own session id later becomes a file name and a command-line
// argument (resume), so only plain ids are recorded.
bool plain_agent_id(const std::string& id) {
  static const RE2 pattern("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
  return RE2::FullMatch(id, pattern);
}

using json::text_member;

// The readable text of a failed turn. Claude Code reports the failure's kind
// in `error` (a code such as "authentication_failed") and what it showed the
// user in `last_assistant_message`; longer details, or an error object with
// its own `message`, are preferred when present. Empty texts do not count.
std::string turn_failure_text(const boost::json::object* obj) {
  const boost::json::object* error_object = nullptr;
  if (obj) {
    if (const auto* e = obj->if_contains("error")) error_object = e->if_object();
  }
  for (const auto* text : {text_member(obj, "error_details"), text_member(obj, "message"),
                           text_member(error_object, "message"), text_member(obj, "last_assistant_message"),
                           text_member(obj, "error")}) {
    if (text && !text->empty()) return std::string(*text);
  }
  return "The agent's turn failed.";
}

}  // namespace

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

  const boost::json::object* obj = payload.if_object();
  std::string name;
  if (const auto* type = text_member(obj, "type"); type && *type == "agent-turn-complete") {
    name = "Stop";
  } else if (const auto* hook_name = text_member(obj, "hook_event_name")) {
    name = std::string(*hook_name);
  }

  // The first id reported wins.
  std::optional<std::string> agent_id;
  if (const auto* thread = text_member(obj, "thread-id")) {
    agent_id = std::string(*thread);
  } else if (const auto* claude = text_member(obj, "session_id")) {
    agent_id = std::string(*claude);
  }
  if (agent_id && !agent_id->empty() && plain_agent_id(*agent_id)) {
    if (auto conn = db_.lock()) {
      (void)conn->execute(
          "UPDATE session SET agent_session_id = COALESCE(agent_session_id, ?1) WHERE id = ?2",
          {db::Value(*agent_id), db::Value(id)});
    }
  }

  // A failed turn ends the turn as "Stop" does, with the failure as the
  // session's message.
  std::optional<std::string> failure;
  if (name == "StopFailure") failure = turn_failure_text(obj);

  boost::json::object entry;
  entry["event"] = name;
  if (failure) entry["error"] = *failure;
  event(id, "hook", entry);

  const auto ex = co_await boost::asio::this_coro::executor;
  if (failure) {
    set_status(id, SessionStatus::idle, *failure);
    checkpoint_later(runtime::Runtime::of(ex), id, "Agent turn finished");
    attention(id, types::AttentionKind::error, *failure);
  } else if (name == "Stop") {
    set_status(id, SessionStatus::idle);
    checkpoint_later(runtime::Runtime::of(ex), id, "Agent turn finished");
    attention(id, types::AttentionKind::finished, "Finished \u2014 ready for review.");
  } else if (name == "SessionEnd") {
    set_status(id, SessionStatus::idle);
  } else if (name == "UserPromptSubmit") {
    set_status(id, SessionStatus::running);
  } else if (name == "SessionStart") {
    if (auto row = load(id); row && row->session.status == SessionStatus::setting_up) {
      set_status(id, SessionStatus::running);
    }
  } else if (name == "Notification") {
    std::string body = "The agent needs your input.";
    if (const auto* message = text_member(obj, "message")) body = std::string(*message);
    set_status(id, SessionStatus::waiting_for_input);
    attention(id, types::AttentionKind::needs_input, std::move(body));
  }
  co_return ok();
}

}  // namespace kelvo::sessions
