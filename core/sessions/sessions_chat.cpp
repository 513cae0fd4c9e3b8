// What the session service needs of chat sessions: their stored transcript,
// session titles, and the entry points of the chat agents themselves.
#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/events/event_bus.h"
#include "core/process/process.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;

// ---- Chat agents -------------------------------------------------------------
// Chat agents (Claude Code over stream-JSON, Codex turns) are not part of
// this build: creation refuses chat sessions, and one stored by an earlier
// version cannot start its agent.

awaitable<Result<void>> Sessions::chat_send(std::string session_id, std::string text) {
  // An empty message is refused before the session is even looked up; an
  // archived session is a conflict with its state, not bad input.
  if (is_blank(text)) co_return Error("the message is empty");
  auto row = load(session_id);
  if (!row) co_return std::move(row).error();
  if (row->session.status == types::SessionStatus::archived) co_return conflict("the session is archived");
  co_return chat_unsupported();
}

awaitable<Result<void>> Sessions::launch_chat(std::string session_id) {
  auto row = load(session_id);
  if (!row) co_return std::move(row).error();
  co_return chat_unsupported();
}

// ---- Transcript --------------------------------------------------------------

Result<std::vector<types::ChatItem>> Sessions::chat_items(std::string_view id) {
  // A transcript belongs to a session: an unknown id is not found rather
  // than an empty transcript.
  if (auto row = load(id); !row) return std::move(row).error();
  return stored_chat_items(id);
}

Result<std::vector<types::ChatItem>> Sessions::stored_chat_items(std::string_view id) {
  Result<std::vector<std::string>> texts = [&]() -> Result<std::vector<std::string>> {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    return conn->query_skipping("SELECT item_json FROM chat_item WHERE session_id = ?1 ORDER BY seq",
                                {db::Value(id)}, [](const db::Row& r) { return r.text(0); });
  }();
  if (!texts) return std::move(texts).error();
  // One damaged row (not text, or not an item any more) costs only itself:
  // the rest of the transcript stays readable.
  std::vector<types::ChatItem> items;
  items.reserve(texts->size());
  for (const std::string& text : *texts) {
    if (auto item = json::read<types::ChatItem>(text)) items.push_back(std::move(*item));
  }
  return items;
}

std::uint64_t Sessions::chat_max_seq(std::string_view id) {
  auto conn = db_.lock();
  if (!conn) return 0;
  auto max = conn->query_row("SELECT COALESCE(MAX(seq), 0) FROM chat_item WHERE session_id = ?1",
                             {db::Value(id)}, [](const db::Row& r) { return r.int64(0); });
  if (!max || !*max) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(**max, 0));
}

void Sessions::chat_emit(std::string_view id, types::ChatItem item, bool persist) {
  if (persist) {
    const std::string text = json::to_string(item);
    if (auto conn = db_.lock()) {
      (void)conn->execute(
          "INSERT INTO chat_item(session_id, seq, item_json, created_at) VALUES (?1,?2,?3,?4) "
          "ON CONFLICT(session_id, seq) DO UPDATE SET item_json = excluded.item_json",
          {db::Value(id), db::Value(item.seq), db::Value(text), db::Value(now_ms())});
    }
  }
  events_->publish(types::ChatItemEvent{std::string(id), std::move(item)});
}

// ---- Titles --------------------------------------------------------------------

namespace {

constexpr std::size_t kPromptChars = 2000;
constexpr std::size_t kTitleChars = 80;

// The first line of the reply without surrounding quotes and full stops.
std::string clean_title(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_white_space(line);
  const auto strip = [](char c) { return c == '"' || c == '\'' || c == '.'; };
  while (!line.empty() && strip(line.front())) line.remove_prefix(1);
  while (!line.empty() && strip(line.back())) line.remove_suffix(1);
  return std::string(first_chars(line, kTitleChars));
}

awaitable<void> title_task(std::shared_ptr<Sessions> self, std::string id, std::string program,
                           std::string prompt) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = {"-p",
              "--model",
              "haiku",
              "--setting-sources",
              "",
              "--strict-mcp-config",
              "--disable-slash-commands",
              "--tools",
              "",
              "--no-session-persistence",
              "Write a short title for this coding task: at most 6 words, sentence case, in the same "
              "language as the task, no quotes and no full stop. Reply with the title only.\n\nTask: " +
                  std::string(first_chars(prompt, kPromptChars))};
  cmd.cwd = fs::temp_directory_path();
  cmd.timeout = std::chrono::seconds(30);
  auto result = co_await process::run(std::move(cmd));
  if (!result || !result->success()) co_return;
  const std::string title = clean_title(lossy_utf8(result->out));
  // A title is applied only when it also fits in 80 bytes.
  if (title.empty() || title.size() > kTitleChars) co_return;
  (void)self->rename(id, title);
}

}  // namespace

void Sessions::generate_title_later(runtime::Runtime& rt, std::string session_id) {
  auto row = load(session_id);
  if (!row) return;
  const std::string_view prompt = trim_white_space(row->session.prompt);
  if (char_count(prompt) < 12) return;
  if (!ai_titles_allowed()) return;
  auto program = claude_bin();
  if (!program) return;
  runtime::spawn(rt, title_task(shared_from_this(), std::move(session_id), std::move(*program),
                            std::string(prompt)),
                 "session title");
}

Result<void> Sessions::rename(std::string_view id, std::string_view title) {
  const std::string_view trimmed = trim_white_space(title);
  if (trimmed.empty()) return Error("the title is empty");
  {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    auto done = conn->execute("UPDATE session SET title = ?1, updated_at = ?2 WHERE id = ?3",
                              {db::Value(trimmed), db::Value(now_ms()), db::Value(id)});
    if (!done) return std::move(done).error();
  }
  publish(id);
  return ok();
}

}  // namespace kelvo::sessions
