#include "core/adapters/hook_signal.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "json/members.h"

namespace kelvo::adapters {
namespace {

using json::text_member;

constexpr std::string_view kCodexTitleRequest = "Generate a concise, single-line task title";

bool plain_agent_id(const std::string& id) {
  static const RE2 pattern("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
  return RE2::FullMatch(id, pattern);
}

HookSignal::Kind kind_of(std::string_view name) {
  using Kind = HookSignal::Kind;
  if (name == "Stop") return Kind::turn_finished;
  if (name == "StopFailure") return Kind::turn_failed;
  if (name == "SessionEnd") return Kind::ended;
  if (name == "UserPromptSubmit") return Kind::prompt_submitted;
  if (name == "SessionStart") return Kind::session_started;
  if (name == "Notification") return Kind::needs_input;
  return Kind::none;
}

// Codex titles a task by a short turn of its own, on a thread of its own,
// and reports its end as it reports the user's turns: its one input message
// is Codex's request for a title.
bool codex_title_turn(const boost::json::object* obj) {
  const boost::json::value* inputs = obj ? obj->if_contains("input-messages") : nullptr;
  if (!inputs || !inputs->is_array() || inputs->get_array().size() != 1) return false;
  const boost::json::value& first = inputs->get_array()[0];
  return first.is_string() && std::string_view(first.get_string()).starts_with(kCodexTitleRequest);
}

// The last of Codex's input messages, where it is a text.
std::optional<std::string> codex_last_message(const boost::json::object* obj) {
  const boost::json::value* inputs = obj ? obj->if_contains("input-messages") : nullptr;
  if (!inputs || !inputs->is_array() || inputs->get_array().empty()) return std::nullopt;
  const boost::json::value& last = inputs->get_array().back();
  if (!last.is_string()) return std::nullopt;
  return std::string(last.get_string());
}

// Claude Code's reminder, a while after a turn, that it still waits at its
// prompt: nothing asks, and the turn (failed or not) is as it was. Older
// versions send it without a type.
bool idle_reminder(const boost::json::object* obj) {
  if (const auto* type = text_member(obj, "notification_type")) return *type == "idle_prompt";
  const auto* message = text_member(obj, "message");
  return message && *message == "Claude is waiting for your input";
}

}  // namespace

std::string turn_failure_text(const boost::json::object* payload) {
  const boost::json::object* error_object = nullptr;
  if (payload) {
    if (const auto* e = payload->if_contains("error")) error_object = e->if_object();
  }
  for (const auto* text : {text_member(payload, "error_details"), text_member(payload, "message"),
                           text_member(error_object, "message"),
                           text_member(payload, "last_assistant_message"), text_member(payload, "error")}) {
    if (text && !text->empty()) return std::string(*text);
  }
  return "The agent's turn failed.";
}

HookSignal parse_hook_payload(const boost::json::value& payload) {
  const boost::json::object* obj = payload.if_object();
  HookSignal signal;
  if (const auto* type = text_member(obj, "type"); type && *type == "agent-turn-complete") {
    // Codex's own side turn is not the session's: only recorded, and its
    // thread is not the conversation to resume.
    if (codex_title_turn(obj)) return HookSignal{HookSignal::Kind::none, "SideTurn", std::nullopt, std::nullopt};
    signal.event = "Stop";
    signal.last_message = codex_last_message(obj);
  } else if (const auto* name = text_member(obj, "hook_event_name")) {
    signal.event = std::string(*name);
  }
  signal.kind = kind_of(signal.event);
  if (signal.kind == HookSignal::Kind::needs_input && idle_reminder(obj)) signal.kind = HookSignal::Kind::none;

  std::optional<std::string> id;
  if (const auto* thread = text_member(obj, "thread-id")) {
    id = std::string(*thread);
  } else if (const auto* session = text_member(obj, "session_id")) {
    id = std::string(*session);
  }
  if (id && !id->empty() && plain_agent_id(*id)) signal.agent_session_id = std::move(id);

  if (signal.kind == HookSignal::Kind::turn_failed) {
    signal.text = turn_failure_text(obj);
  } else if (signal.kind == HookSignal::Kind::needs_input) {
    // An empty message is shown as it is.
    const auto* message = text_member(obj, "message");
    signal.text = message ? std::string(*message) : std::string("The agent needs your input.");
  }
  return signal;
}

}  // namespace kelvo::adapters
