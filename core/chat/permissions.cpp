// The user's side of a chat agent's permission requests, and the changes of
// a session's permission mode, model and effort.
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "base/unicode.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/claude_messages.h"
#include "core/chat/modes.h"
#include "core/chat/valid_model.h"
#include "core/runtime/async_mutex.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"

namespace kelvo::chat {

using sessions::Signal;
using types::SessionStatus;

namespace {

// A write to the agent that failed: the user's remedy is to send a message,
// which starts the agent again.
Error write_failed(const Error& error) { return Error::invalid(error.message()); }

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

awaitable<Result<void>> Chat::answer_permission(std::string session_id, types::PermissionAnswer answer) {
  // An archived session's agent is gone for good: a message would not
  // restart it either.
  if (auto row = core_->load_live(session_id); !row) co_return std::move(row).error();
  const std::shared_ptr<ChatProcess> proc = chat_proc(session_id);
  if (!proc) co_return Error::invalid("the agent is not running; send a message to restart it");
  // Checked before the request is taken out: a misspelt decision leaves it
  // answerable.
  const std::string& decision = answer.decision;
  if (!json::enum_from_name<types::PermissionDecision>(decision)) {
    co_return Error::invalid("unknown decision " + decision);
  }

  // Taken out under the stream lock: of two answers to one request, one
  // proceeds and the other finds nothing.
  std::optional<PendingPermission> pending = proc->turn_step(turn::Answered{answer.request_id}).answered;
  if (!pending) co_return sessions::not_found("permission request");
  // A refused answer puts the request back, unless the agent asked again
  // under the same id meanwhile.
  auto put_back = [&] { proc->turn_step(turn::Refused{answer.request_id, *pending}); };
  auto* permission = std::get_if<types::PermissionBody>(&pending->item.body);
  if (!permission) {
    put_back();
    co_return Error::invalid("not a permission request");
  }

  const boost::json::value no_answers;
  const boost::json::value line =
      decision == "deny"
          ? permission_denied(answer.request_id, answer.message.value_or(""))
          : permission_allowed(answer.request_id, permission->input, answer.answers ? *answer.answers : no_answers,
                               decision == "always" ? Grant::always : Grant::once, pending->suggestions);
  if (auto sent = co_await proc->send_line(line); !sent) {
    put_back();
    co_return write_failed(sent.error());
  }

  permission->decision = decision;
  chat_emit(session_id, std::move(pending->item), true);
  // The agent goes on with its turn once nothing of it waits for the user
  // (unless the process was stopped meanwhile: whoever stopped it decides).
  const bool none_left = proc->with_stream([](StreamState& s) { return s.turn.phase() != turn::Phase::asking; });
  if (none_left && proc->alive()) core_->report(session_id, Signal::TurnStarted);
  co_return ok();
}

awaitable<Result<types::Session>> Chat::set_permission_mode(std::string session_id, std::string mode) {
  if (!is_permission_mode(mode)) co_return Error::invalid("unknown permission mode " + mode);
  // Kept for the agent's next start, which an archived session never has.
  if (auto row = core_->load_live(session_id); !row) co_return std::move(row).error();
  if (auto stored = core_->store().set_permission_mode(session_id, mode); !stored) co_return std::move(stored).error();

  // A process without input (a Codex turn) takes the mode with its next
  // turn; a Claude Code process switches now, whatever it is doing.
  if (const std::shared_ptr<ChatProcess> proc = chat_proc(session_id)) {
    const bool open = co_await proc->input_open();
    if (open) {
      const boost::json::value line = chat::set_permission_mode(mode);
      if (auto sent = co_await proc->send_line(line); !sent) co_return write_failed(sent.error());
    }
  }
  core_->publish(session_id);
  co_return core_->get(session_id);
}

awaitable<Result<void>> Chat::set_model(std::string session_id, types::SetModel request) {
  // Kept for the agent's next start, which an archived session never has.
  auto row = core_->load_live(session_id);
  if (!row) co_return std::move(row).error();
  const types::Session& session = row->session;
  const std::string model(trim_white_space(request.model));
  const std::string effort(trim_white_space(request.effort));
  if (!model.empty() && !valid_model(session.agent, model)) {
    co_return Error::invalid(model + " isn't a model " + session.agent + " knows");
  }
  if (!effort.empty() && !is_effort(effort)) co_return Error::invalid("unknown effort " + effort);
  if (auto stored = core_->store().set_model(session_id, unless_empty(model), unless_empty(effort)); !stored) {
    co_return std::move(stored).error();
  }

  // Judged by the status read before the update. A turn in progress
  // switches its model live (effort only takes hold at a launch); any other
  // process is stopped, and the next message starts it with the stored
  // values.
  if (const std::shared_ptr<ChatProcess> proc = chat_proc(session_id)) {
    if (session.status == SessionStatus::running) {
      if (!model.empty()) {
        const boost::json::value line = chat::set_model(model);
        (void)co_await proc->send_line(line);
      }
    } else {
      // Under the chat lock, so that a message sent meanwhile starts its new
      // process (and sets `running`) after the stop, not before it.
      const std::shared_ptr<runtime::AsyncMutex> lock = core_->procs().chat_lock(session_id);
      runtime::AsyncMutex::Guard held = co_await lock->lock();
      proc->kill();
      // The reader of a process the core stopped leaves the status alone: a
      // session that waited for an answer the agent can no longer take waits
      // for nothing now.
      if (session.status == SessionStatus::waiting_for_input) core_->report(session_id, Signal::AgentExited);
    }
  }
  core_->publish(session_id);
  co_return ok();
}

}  // namespace kelvo::chat
