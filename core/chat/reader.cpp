#include "core/chat/reader.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api-types/chat.h"
#include "base/unicode.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/claude_messages.h"
#include "core/chat/claude_stream.h"
#include "core/chat/log_tail.h"
#include "core/chat/transcript.h"
#include "core/chat/turn_end.h"
#include "core/checkpoints/checkpoints.h"
#include "core/log/log.h"
#include "core/process/process.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::chat {

namespace {

constexpr std::string_view kTarget = "kelvo_core::chat";
// How much of the end of agent.log an exit notice quotes.
constexpr std::size_t kLogTail = 600;

using sessions::Signal;
using types::SessionStatus;

std::string exit_notice(int code, const std::string& tail) {
  if (code == 0) return "The agent stopped. Send a message to continue.";
  if (!tail.empty()) return "The agent exited (code " + std::to_string(code) + "): " + tail;
  return "The agent exited (code " + std::to_string(code) + "). Send a message to continue.";
}

class Reader {
 public:
  Reader(ReaderServices svc, std::string id, std::shared_ptr<ChatProcess> proc,
         std::shared_ptr<runtime::AsyncMutex> chat_lock)
      : svc_(std::move(svc)), id_(std::move(id)), proc_(std::move(proc)), chat_lock_(std::move(chat_lock)) {}

  boost::asio::awaitable<void> handle(stream::Message msg) {
    if (auto* m = std::get_if<stream::UnsupportedRequest>(&msg)) {
      co_await answer_unsupported(m->request_id);
    } else if (auto* u = std::get_if<stream::UnreadableRequest>(&msg)) {
      // Unanswered, the agent would wait for good.
      co_await answer_unsupported(u->request_id);
      emit(types::NoticeBody{std::string(kUnreadableRequest), "error"});
    } else if (auto* r = std::get_if<stream::TurnResult>(&msg)) {
      // A turn's end and its telling are one step under the chat lock: a
      // message sent meanwhile comes before (and the turn goes on) or after
      // (and sets `running` after this `idle`), and a process let go when
      // idle goes only once the end is told.
      runtime::AsyncMutex::Guard guard;
      if (chat_lock_) guard = co_await chat_lock_->lock();
      on(*r);
    } else {
      std::visit([this](auto& m) { on(m); }, msg);
    }
  }

  // A line over the cap was cut: it is no message, and the user is told.
  void line_too_long(std::uint64_t skipped) {
    log::warn(kTarget, "agent line too long", {{"session", id_}, {"skipped", skipped}});
    emit(types::NoticeBody{std::string(kLineTooLong), "error"});
  }

  boost::asio::awaitable<void> exit_sequence() {
    const process::ExitStatus status = co_await proc_->child()->wait();
    const int code = status.code.value_or(-1);

    runtime::AsyncMutex::Guard guard;
    if (chat_lock_) guard = co_await chat_lock_->lock();
    const bool was_alive = proc_->mark_dead();
    svc_.chat->chat_finish_stream(id_, *proc_);
    boost::json::object data;
    data["exit_code"] = code;
    svc_.core->record_event(id_, "agent_exited", data);

    // A process let go leaves nothing behind: the next launch starts anew.
    if (proc_->released()) {
      svc_.core->procs().drop_chat(id_, *proc_);
      co_return;
    }
    auto row = svc_.core->load(id_);
    if (row && row->session.status == SessionStatus::archived) co_return;
    // The core stopped the process itself: whoever did says what follows.
    if (!was_alive) co_return;

    const std::string tail = log_tail(svc_.core->state_dir(id_) / "agent.log", kLogTail);
    const std::string text = exit_notice(code, tail);
    emit(types::NoticeBody{text, code == 0 ? "info" : "error"});

    // A turn the process took and never ended is cut off: no end will come
    // for it, so its end is told here, as a failure with the exit's text.
    const bool cut_off = proc_->turn_step(turn::Gone{std::chrono::steady_clock::now()}).does.cut_off;
    // A cut-off turn's failure says what of it could not be stored, too.
    const std::string failure = cut_off ? *svc_.chat->failure_with_unsaved(id_, text) : text;
    if (code != 0 || cut_off) {
      svc_.core->report(id_, Signal::AgentExited, failure);
    } else if (auto again = svc_.core->load(id_);
               again && (again->session.status == SessionStatus::running ||
                         again->session.status == SessionStatus::waiting_for_input)) {
      svc_.core->report(id_, Signal::AgentExited);
    }
    if (cut_off) announce_turn_end(*svc_.core, *svc_.checkpoints, id_, TurnEnd::of(failure));
  }

 private:
  // A new item of the session, stored.
  void emit(types::ChatBody body) {
    svc_.chat->chat_emit(id_, {static_cast<std::int64_t>(proc_->take_seq()), now_ms(), std::move(body)}, true);
  }

  void finish_stream() { svc_.chat->chat_finish_stream(id_, *proc_); }

  // A status the process's own messages imply; none once the process is
  // known to be gone, so that a line read after its stop or exit never
  // overrides what the core did since (a new turn of a new process).
  void report(Signal signal) {
    if (proc_->alive()) svc_.core->report(id_, signal);
  }
  // The same with the error the status comes with (none clears it).
  void report(Signal signal, std::optional<std::string> last_error) {
    if (proc_->alive()) svc_.core->report(id_, signal, std::move(last_error));
  }

  void warn(const Error& error) {
    log::warn(kTarget, "chat event", {{"session", id_}, {"error", log::long_form(error)}});
  }

  void on(stream::Ignored&) {}

  void on(stream::SystemInit& m) {
    if (!m.session_id) return;
    if (auto stored = svc_.core->set_agent_session_id(id_, *m.session_id); !stored) warn(stored.error());
  }

  void on(stream::MessageStart& m) {
    proc_->with_stream([&](StreamState& s) { s.message_id = std::move(m.id); });
  }

  void on(stream::TextBlockStart&) {
    finish_stream();
    const std::uint64_t seq = proc_->take_seq();
    proc_->with_stream([&](StreamState& s) {
      s.open_text = OpenText{seq, {}};
      if (s.message_id) s.streamed_ids.insert(*s.message_id);
    });
  }

  void on(stream::TextDelta& m) {
    std::optional<types::ChatItem> item = proc_->with_stream([&](StreamState& s) -> std::optional<types::ChatItem> {
      if (!s.open_text) return std::nullopt;
      if (m.text) s.open_text->text += *m.text;
      return types::ChatItem{static_cast<std::int64_t>(s.open_text->seq), now_ms(),
                             types::TextBody{s.open_text->text, true}};
    });
    // Each delta carries the whole text so far; only the final text is
    // stored, when its block ends.
    if (item) svc_.chat->chat_emit(id_, std::move(*item), false);
  }

  void on(stream::BlockStop&) { finish_stream(); }

  void on(stream::Assistant& m) {
    const bool streamed = proc_->with_stream([&](StreamState& s) { return s.streamed_ids.contains(m.id); });
    for (stream::AssistantBlock& block : m.blocks) {
      if (auto* thinking = std::get_if<stream::ThinkingBlock>(&block)) {
        if (!is_blank(thinking->text)) emit(types::ThinkingBody{std::move(thinking->text)});
      } else if (auto* tool = std::get_if<stream::ToolUseBlock>(&block)) {
        types::ChatItem item{static_cast<std::int64_t>(proc_->take_seq()), now_ms(),
                             types::ToolBody{tool->id, std::move(tool->name), std::move(tool->input), std::nullopt,
                                             false, false}};
        svc_.chat->chat_emit(id_, item, true);
        proc_->with_stream([&](StreamState& s) { s.pending_tools.insert_or_assign(tool->id, std::move(item)); });
      } else if (auto* text = std::get_if<stream::TextBlock>(&block)) {
        // A streamed message's text is already an item.
        if (!streamed && !is_blank(text->text)) emit(types::TextBody{std::move(text->text), false});
      }
    }
  }

  void on(stream::ToolResults& m) {
    for (stream::ToolResult& result : m.results) {
      std::optional<types::ChatItem> item = proc_->with_stream([&](StreamState& s) -> std::optional<types::ChatItem> {
        auto node = s.pending_tools.extract(result.tool_use_id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
      });
      if (!item) continue;
      auto& tool = std::get<types::ToolBody>(item->body);
      tool.result = cap_result(std::move(result.text));
      tool.is_error = result.is_error;
      tool.done = true;
      svc_.chat->chat_emit(id_, std::move(*item), true);
    }
  }

  void on(stream::UserEcho& m) { proc_->turn_step(turn::Taken{std::move(m.texts)}); }

  void on(stream::TurnResult& m) {
    finish_stream();
    const turn::Outcome out = proc_->with_stream([](StreamState& s) {
      s.pending_tools.clear();  // calls without a result stay open in the transcript
      return s.turn.step(turn::Result{std::chrono::steady_clock::now()});
    });
    std::optional<std::int64_t> duration = m.duration_ms;
    if (!duration && out.started) {
      const auto elapsed = std::chrono::steady_clock::now() - *out.started;
      duration = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    types::ChatItem item{static_cast<std::int64_t>(proc_->take_seq()), now_ms(),
                         types::TurnEndBody{m.is_error, duration, m.total_cost_usd,
                                            m.is_error ? m.error_text : std::nullopt}};
    svc_.chat->chat_emit(id_, item, true);
    // An interrupted turn ends in an error result as well: the user's stop,
    // neither a failure nor finished work. What could not be stored fails
    // the turn whatever it was: the user hears of it nowhere else.
    std::optional<std::string> failure;
    if (m.is_error && !out.does.as_stop) failure = failure_text(m.error_text);
    // A message the agent has not taken yet runs next as a turn of its
    // own: the session keeps working, and a finished turn is told at that
    // turn's end. A failed one is told now as any failure is (its error on
    // the session, which stays `running`, and its attention): the next
    // turn's end would not say it. A status told once the process is known
    // gone would override what the core did since (a new turn of a new
    // process).
    svc_.chat->tell_turn_end(id_, *proc_,
                             {.last = out.does.tell_end, .failure = std::move(failure),
                              .stopped = m.is_error && out.does.as_stop, .item = std::move(item),
                              .report = proc_->alive()});
    if (out.does.let_go) svc_.chat->let_go_later(id_);
  }

  void on(stream::CanUseTool& m) {
    types::ChatItem item{static_cast<std::int64_t>(proc_->take_seq()), now_ms(),
                         types::PermissionBody{m.request_id, m.tool_name, std::move(m.input), m.description,
                                               std::nullopt}};
    svc_.chat->chat_emit(id_, item, true);
    proc_->turn_step(turn::Asked{m.request_id, PendingPermission{std::move(item), std::move(m.permission_suggestions)},
                                 std::chrono::steady_clock::now()});
    report(Signal::NeedsInput);
    svc_.core->attention(id_, types::AttentionKind::needs_input,
                         m.tool_name == "AskUserQuestion" ? std::string("The agent has a question for you.")
                                                          : "The agent wants to use " + m.tool_name + ".");
  }

  void on(stream::UnsupportedRequest&) {}  // answered in `handle`, which can wait
  void on(stream::UnreadableRequest&) {}   // the same

  boost::asio::awaitable<void> answer_unsupported(const std::string& request_id) {
    auto sent = co_await proc_->send_line(unsupported_request(request_id));
    if (!sent) warn(sent.error());
  }

  ReaderServices svc_;
  std::string id_;
  std::shared_ptr<ChatProcess> proc_;
  std::shared_ptr<runtime::AsyncMutex> chat_lock_;  // the session's chat lock, or null
};

}  // namespace

boost::asio::awaitable<void> read_chat(ReaderServices services, std::string session_id,
                                       std::shared_ptr<ChatProcess> proc,
                                       std::shared_ptr<runtime::AsyncMutex> chat_lock) {
  const std::size_t max_line = services.max_line;
  Reader reader(std::move(services), std::move(session_id), proc, std::move(chat_lock));
  process::Child& child = *proc->child();
  for (;;) {
    std::size_t bytes = 0;
    {
      // A read error ends the output like its end does.
      auto line = co_await child.read_line(max_line);
      if (!line || !*line) break;
      bytes = (*line)->text.size();
      if ((*line)->skipped > 0) reader.line_too_long((*line)->skipped);
      co_await reader.handle(stream::read_line((*line)->text));
    }
    release_after_line(bytes);
  }
  co_await reader.exit_sequence();
}

std::string failure_text(const std::optional<std::string>& said) {
  if (said && !is_blank(*said)) return std::string(trim_white_space(*said));
  return "The agent's turn failed.";
}

void release_after_line(std::size_t line_bytes) {
  if (line_bytes > process::LineBuffer::kKeep) ::malloc_trim(0);
}

bool start_reader(runtime::TaskGroup& group, ReaderServices services, std::string session_id,
                  std::shared_ptr<ChatProcess> proc, std::shared_ptr<runtime::AsyncMutex> chat_lock) {
  return group.spawn(read_chat(std::move(services), std::move(session_id), std::move(proc), std::move(chat_lock)),
                     "chat reader");
}

}  // namespace kelvo::chat
