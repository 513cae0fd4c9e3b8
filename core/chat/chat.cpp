#include "core/chat/chat.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/adapters/registry.h"
#include "core/chat/chat_process.h"
#include "core/chat/claude_messages.h"
#include "core/chat/context_blocks.h"
#include "core/log/log.h"
#include "core/events/event_bus.h"
#include "core/process/process.h"
#include "core/runtime/task_group.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::chat {

using namespace sessions;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions";

}  // namespace

Chat::Chat(runtime::Runtime& rt, std::shared_ptr<sessions::Sessions> core,
           std::shared_ptr<checkpoints::Checkpoints> checkpoints, Instructions instructions)
    : rt_(rt),
      core_(std::move(core)),
      checkpoints_(std::move(checkpoints)),
      instructions_(std::move(instructions)),
      place_(std::make_shared<NoPlace>()),
      tasks_(std::make_unique<runtime::TaskGroup>(rt)) {}

Chat::~Chat() = default;

// ---- Sending -------------------------------------------------------------------

awaitable<Result<void>> Chat::chat_send(std::string session_id, std::string text) {
  // An empty message is refused before the session is even looked up; an
  // archived session is a conflict with its state, not bad input.
  const std::string message(trim_white_space(text));
  if (message.empty()) co_return Error::invalid("the message is empty");
  auto adapter = message_adapter(session_id);
  if (!adapter) co_return std::move(adapter).error();
  // An agent that runs one process per turn gets the message on its
  // command line.
  if ((*adapter)->capabilities().chat == adapters::ChatRun::per_turn) {
    co_return co_await codex_turn(std::move(session_id), message);
  }

  std::shared_ptr<runtime::AsyncMutex> lock = core_->procs().chat_lock(session_id);
  runtime::AsyncMutex::Guard held = co_await lock->lock();
  auto launched = co_await launch_locked(held, session_id, lock);
  if (!launched) co_return std::move(launched).error();
  const std::shared_ptr<ChatProcess> proc = std::move(*launched);

  // Clients see the message at once, before the agent has it; one that
  // cannot be kept is refused before the agent has it.
  auto said = keep_user_item(session_id, proc->take_seq(), message);
  if (!said) co_return std::move(said).error();
  start_turn(session_id, std::move(*said));
  proc->turn_step(turn::Sent{message, std::chrono::steady_clock::now()});
  // `running` before the line is written, still under the chat lock: the
  // reply, which sets `idle`, cannot come before its message, and an end of
  // the process told since the launch is seen here. (Set after the write,
  // a quick reply could be told first and leave the session `running`.)
  if (proc->alive()) core_->report(session_id, Signal::TurnStarted);
  held.unlock();

  const boost::json::value line = user_message(message);
  // A failed write means the process's input is gone: its reader tells
  // its end, or whoever stopped it says what follows.
  if (auto sent = co_await proc->send_line(line); !sent) {
    proc->turn_step(turn::Unsent{message});
    co_return std::move(sent).error();
  }
  boost::json::object input;
  input["text"] = message;
  core_->record_event(session_id, "input", input);
  co_return ok();
}

Result<void> Chat::can_send(std::string_view session_id) {
  auto adapter = message_adapter(session_id);
  if (!adapter) return std::move(adapter).error();
  return ok();
}

Result<const adapters::AgentAdapter*> Chat::message_adapter(std::string_view session_id) {
  auto row = core_->load_live(session_id);
  if (!row) return std::move(row).error();
  const adapters::AgentAdapter* adapter = adapters::built_in(row->session.agent);
  if (!adapter) return chat_unsupported();
  const adapters::ChatRun run = adapter->capabilities().chat;
  if (run != adapters::ChatRun::per_turn && run != adapters::ChatRun::long_lived) return chat_unsupported();
  return adapter;
}

// ---- Transcript --------------------------------------------------------------

Result<std::vector<types::ChatItem>> Chat::chat_items(std::string_view id) {
  // A transcript belongs to a session: an unknown id is not found rather
  // than an empty transcript.
  if (auto row = core_->load(id); !row) return std::move(row).error();
  return stored_chat_items(id);
}

Result<std::vector<types::ChatItem>> Chat::stored_chat_items(std::string_view id) {
  Result<std::vector<std::string>> texts = [&]() -> Result<std::vector<std::string>> {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    return conn->query_skipping("SELECT item_json FROM chat_item WHERE session_id = ?1 ORDER BY seq",
                                {db::Value(id)}, [](const db::Row& r) { return r.text(0); });
  }();
  if (!texts) return std::move(texts).error();
  // One damaged row (not text, or not an item any more) costs only itself:
  // the rest of the transcript stays readable.
  std::vector<types::ChatItem> items;
  items.reserve(texts->size());
  // As deep as an agent's line may nest: an item keeps a tool input whole.
  const json::ReadOptions deep{.max_depth = json::kForeignText.max_depth};
  for (const std::string& text : *texts) {
    if (auto item = json::read<types::ChatItem>(text, deep)) items.push_back(std::move(*item));
  }
  return items;
}

Result<std::optional<types::ChatItem>> Chat::last_turn_item(std::string_view id) {
  Result<std::vector<std::string>> texts = [&]() -> Result<std::vector<std::string>> {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    // Backwards by the key: only the items after the last such one are
    // looked at, and a row that is not JSON is no error.
    return conn->query_skipping(
        "SELECT item_json FROM chat_item WHERE session_id = ?1 AND CASE WHEN json_valid(item_json) "
        "THEN json_extract(item_json, '$.kind') IN ('user', 'turn_end') ELSE 0 END ORDER BY seq DESC LIMIT 4",
        {db::Value(id)}, [](const db::Row& r) { return r.text(0); });
  }();
  if (!texts) return std::move(texts).error();
  const json::ReadOptions deep{.max_depth = json::kForeignText.max_depth};
  for (const std::string& text : *texts) {
    if (auto item = json::read<types::ChatItem>(text, deep)) return std::optional<types::ChatItem>(std::move(*item));
  }
  return std::optional<types::ChatItem>();
}

Result<std::uint64_t> Chat::chat_max_seq(std::string_view id) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto max = conn->query_row("SELECT COALESCE(MAX(seq), 0) FROM chat_item WHERE session_id = ?1",
                             {db::Value(id)}, [](const db::Row& r) { return r.int64(0); });
  if (!max) return std::move(max).error();
  if (!*max) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(**max, 0));
}

Result<void> Chat::store_item(std::string_view id, const types::ChatItem& item) {
  const std::string text = json::to_string(item);
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto done = conn->execute(
      "INSERT INTO chat_item(session_id, seq, item_json, created_at) VALUES (?1,?2,?3,?4)\n"
      "ON CONFLICT(session_id, seq) DO UPDATE SET item_json = excluded.item_json",
      {db::Value(id), db::Value(item.seq), db::Value(text), db::Value(item.at)});
  if (!done) return std::move(done).error();
  return ok();
}

void Chat::chat_emit(std::string_view id, types::ChatItem item, bool persist) {
  if (persist) {
    // Clients still get the item: they show it, although a later read of
    // the transcript will miss it, which the turn's end then tells.
    if (auto stored = store_item(id, item); !stored) {
      log::warn(kTarget, "chat event", {{"session", id}, {"error", log::long_form(stored.error())}});
      std::lock_guard lock(unsaved_mu_);
      unsaved_.try_emplace(std::string(id), std::move(stored).error());
    }
  }
  core_->events().publish(types::ChatItemEvent{std::string(id), std::move(item)});
}

Result<types::ChatItem> Chat::keep_user_item(const std::string& id, std::uint64_t seq, const std::string& message) {
  types::ChatItem item{static_cast<std::int64_t>(seq), now_ms(), types::UserBody{message}};
  // The caller answers (and so logs) the failure.
  if (auto stored = store_item(id, item); !stored) return std::move(stored).error();
  return item;
}

void Chat::drop_user_item(const std::string& id, const types::ChatItem& item) {
  auto conn = core_->db().lock();
  if (!conn) return;
  (void)conn->execute("DELETE FROM chat_item WHERE session_id = ?1 AND seq = ?2",
                      {db::Value(id), db::Value(item.seq)});
}

void Chat::start_turn(const std::string& id, types::ChatItem item) {
  core_->events().publish(types::ChatItemEvent{id, std::move(item)});
  if (turn_starts_) turn_starts_(id);
}

std::optional<Error> Chat::take_unsaved(std::string_view id) {
  std::lock_guard lock(unsaved_mu_);
  auto at = unsaved_.find(id);
  if (at == unsaved_.end()) return std::nullopt;
  Error cause = std::move(at->second);
  unsaved_.erase(at);
  return cause;
}

bool Chat::turn_running(std::string_view id) {
  std::shared_ptr<ChatProcess> proc = chat_proc(id);
  return proc && proc->with_stream([](StreamState& s) { return s.busy(); });
}

std::string unsaved_text(const Error& cause) {
  std::string why;
  switch (cause.fault()) {
    case Fault::disk_full: why = "the disk holding the data folder is full"; break;
    case Fault::locked: why = "the database is locked by another program"; break;
    case Fault::none: why = cause.message(); break;
  }
  return "Part of this turn could not be saved (" + why + "), so the transcript is missing it.";
}

std::shared_ptr<ChatProcess> Chat::chat_proc(std::string_view id) {
  auto proc = std::dynamic_pointer_cast<ChatProcess>(core_->procs().chat(id));
  if (!proc || !proc->alive()) return nullptr;
  return proc;
}

Result<SeqCounter> Chat::item_counter(std::string_view id) {
  if (SeqCounter counter = core_->procs().item_counter(id)) return counter;
  auto max = chat_max_seq(id);
  if (!max) return std::move(max).error();
  // Two first callers may both read the maximum: the table keeps the
  // counter of the one that comes first, and both get it.
  return core_->procs().item_counter(id, *max + 1);
}

void Chat::chat_finish_stream(std::string_view id, ChatProcess& proc) {
  // Taken out under the stream lock, stored after it: the lock is never
  // held across a database write or an event.
  std::optional<OpenText> open =
      proc.with_stream([](StreamState& s) { return std::exchange(s.open_text, std::nullopt); });
  if (!open) return;
  chat_emit(id,
            {static_cast<std::int64_t>(open->seq), now_ms(), types::TextBody{std::move(open->text), false}},
            true);
}

}  // namespace kelvo::chat
