// Recovery after a restart: nothing of the previous run is alive any more,
// so the stored state is put back in line with that before any request is
// served.

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/paths/whole_file.h"
#include "core/sessions/chat/transcript.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "core/time/rfc3339.h"
#include "json/members.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;

namespace {

// The limit is compared with size(), so it counts bytes, not characters. The ellipsis comes on top
// of it.
constexpr std::size_t kMaxToolResult = 24000;

const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  return obj.if_contains(key);
}

// A missing key and a value that is not a JSON boolean, such as 1 or "true", both read as false.
bool flag(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::string text_or(const boost::json::object& obj, std::string_view key, std::string_view fallback) {
  return json::text_or(&obj, key, fallback);
}

// A tool result of more than 24,000 bytes keeps its end, behind "…".
std::string cap_result(std::string text) {
  if (text.size() <= kMaxToolResult) return text;
  return "\u2026" + std::string(utf8_tail(text, kMaxToolResult));
}

// An unreadable file and one that is not valid UTF-8 give the same empty result, and the import
// then simply does not happen.
std::optional<std::string> read_text(const fs::path& path) {
  std::optional<std::string> text = paths::read_whole(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;  // not UTF-8 text
  return text;
}

constexpr const char* kSetupInterrupted =
    "Setup was interrupted before the worktree was made. Archive this session and start a new one.";

// A session left setting up whose worktree was never made (or holds no
// checkout) has nothing to resume into: it ends in `error`, saying so,
// instead of being reset to idle with a promise of resuming.
Result<void> fail_unmade_worktrees(db::Conn& conn) {
  // The rows are copied out first, so the updates below run after the query has finished.
  struct Pending {
    std::string id;
    std::string worktree;
  };
  // A row whose id or path is not text is left out instead of failing the whole recovery. It keeps
  // `setting_up` and is picked up by the general reset in recover().
  auto pending = conn.query_skipping(
      "SELECT id, worktree_path FROM session WHERE archived_at IS NULL AND status = 'setting_up'", {},
      [](const db::Row& r) -> Result<Pending> {
        auto id = r.text(0);
        if (!id) return std::move(id).error();
        auto worktree = r.text(1);
        if (!worktree) return std::move(worktree).error();
        return Pending{std::move(*id), std::move(*worktree)};
      });
  if (!pending) return std::move(pending).error();
  for (const Pending& p : *pending) {
    std::error_code ec;
    // The overload with an error code keeps a failed lookup from throwing out of the recovery.
    if (fs::exists(fs::path(p.worktree) / ".git", ec)) continue;
    auto failed = conn.execute("UPDATE session SET status = 'error', last_error = ?2 WHERE id = ?1",
                               {db::Value(p.id), db::Value(kSetupInterrupted)});
    if (!failed) return std::move(failed).error();
  }
  return ok();
}

}  // namespace

// Imports Claude Code's own transcript of a conversation that was carried
// on in its terminal, so that the chat can resume it.
void Sessions::import_transcript(const std::string& id) {
  auto row = load(id);
  if (!row) return;
  auto items = stored_chat_items(id);
  // Only a session with no stored items is imported. Numbering starts at 1 and chat_emit
  // overwrites on an equal seq, so importing into a filled transcript would replace its rows.
  if (!items || !items->empty() || !row->agent_session_id) return;
  const std::optional<fs::path> file = chat::claude_transcript(*row->agent_session_id);
  if (!file) return;
  const std::optional<std::string> text = read_text(*file);
  if (!text) return;

  std::int64_t counter = 0;
  // Tool calls still waiting for their result, by tool id. Each entry is a full copy of the stored
  // item, including its seq, so that the result can later be written to the same row.
  std::map<std::string, types::ChatItem> open_tools;
  auto store = [&](types::ChatItem item) { chat_emit(id, std::move(item), true); };

  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves one past it and
    // the loop stops.
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(line, ec);
    // A blank or damaged line fails to parse and costs only itself.
    if (ec || !parsed.is_object()) continue;
    const boost::json::object& obj = parsed.get_object();
    // One set flag is enough to skip the line. This comes before its blocks are read, so such a
    // line neither opens a tool call nor closes one.
    if (flag(obj, "isMeta") || flag(obj, "isSidechain") || flag(obj, "isCompactSummary") ||
        flag(obj, "isVisibleInTranscriptOnly")) {
      continue;
    }
    const std::string type = text_or(obj, "type", "");
    if (type != "user" && type != "assistant") continue;

    // The import time stands in when the timestamp is missing, not a string or not parseable.
    std::int64_t at = now_ms();
    if (const auto* ts = member(obj, "timestamp"); ts && ts->is_string()) {
      if (auto parsed_ts = parse_rfc3339_ms(ts->get_string())) at = *parsed_ts;
    }
    const boost::json::value* content = nullptr;
    if (const auto* message = member(obj, "message"); message && message->is_object()) {
      content = member(message->get_object(), "content");
    }

    // Items of this line gather here with seq 0 and get their numbers below, so skipped blocks
    // leave no gaps in the numbering.
    std::vector<types::ChatItem> fresh;
    if (type == "assistant") {
      if (content == nullptr || !content->is_array()) continue;
      for (const auto& block : content->get_array()) {
        if (!block.is_object()) continue;
        const auto& b = block.get_object();
        const std::string kind = text_or(b, "type", "");
        if (kind == "text") {
          std::string body = text_or(b, "text", "");
          if (is_blank(body)) continue;
          fresh.push_back({0, at, types::TextBody{std::move(body), false}});
        } else if (kind == "tool_use") {
          const auto* input = member(b, "input");
          // The call is stored as open, with no result yet; a later user line carries the result.
          fresh.push_back({0, at,
                           types::ToolBody{text_or(b, "id", ""), text_or(b, "name", "tool"),
                                           input ? *input : boost::json::value(), std::nullopt, false,
                                           false}});
        }
      }
    } else {
      // Text blocks of one line are joined without a separator: "ab" and "cd" become one message
      // "abcd".
      std::string collected;
      if (content != nullptr && content->is_string()) collected = std::string(content->get_string());
      if (content != nullptr && content->is_array()) {
        for (const auto& block : content->get_array()) {
          if (!block.is_object()) continue;
          const auto& b = block.get_object();
          const std::string kind = text_or(b, "type", "");
          if (kind == "text") {
            collected += text_or(b, "text", "");
          } else if (kind == "tool_result") {
            const auto it = open_tools.find(text_or(b, "tool_use_id", ""));
            // A result for an unknown call is dropped. That includes a second result for the same
            // id, because the first one removed the entry.
            if (it == open_tools.end()) continue;
            // The item keeps the seq and time of the call. A call stored as 4 whose result arrives
            // after item 7 is rewritten in place as 4, and the counter does not move.
            types::ChatItem item = std::move(it->second);
            open_tools.erase(it);
            auto& tool = std::get<types::ToolBody>(item.body);
            const auto* result = member(b, "content");
            const auto* is_error = member(b, "is_error");
            tool.result = cap_result(chat::result_text(result ? *result : boost::json::value()));
            tool.is_error = is_error && is_error->is_bool() && is_error->get_bool();
            tool.done = true;
            store(std::move(item));
          }
        }
      }
      const std::string_view trimmed = trim_white_space(collected);
      // Blank text and text whose first visible character is '<' make no user message. Tool
      // results from the same line are already stored at this point.
      if (!trimmed.empty() && trimmed.front() != '<') {
        fresh.push_back({0, at, types::UserBody{std::string(trimmed)}});
      }
    }
    for (types::ChatItem& item : fresh) {
      item.seq = ++counter;
      // The copy must be taken before the item is moved into store() below. If an id repeats,
      // emplace keeps the first call.
      if (const auto* tool = std::get_if<types::ToolBody>(&item.body)) open_tools.emplace(tool->id, item);
      store(std::move(item));
    }
  }
  // Calls that never got a result are closed without one. Left open, they would be marked as
  // interrupted by close_open_items, which recover() runs next.
  for (auto& [tool_id, item] : open_tools) {
    std::get<types::ToolBody>(item.body).done = true;
    store(std::move(item));
  }
  // With five imported items the notice becomes number 6. If nothing was imported there is no
  // notice, the transcript stays empty and the next start tries again.
  if (counter > 0) {
    store({counter + 1, now_ms(),
           types::NoticeBody{"Earlier conversation from the terminal. Send a message to continue it here.",
                             "info"}});
  }
}

// Closes what the previous run left open in a chat transcript.
void Sessions::close_open_items(const std::string& id) {
  auto items = stored_chat_items(id);
  if (!items) return;
  bool changed = false;
  // Three kinds of item can be open: text still streaming, a tool call not done and a permission
  // request without a decision. Others are left as they are.
  for (types::ChatItem& item : *items) {
    bool closed = false;
    if (auto* text = std::get_if<types::TextBody>(&item.body); text && text->streaming) {
      text->streaming = false;
      closed = true;
    } else if (auto* tool = std::get_if<types::ToolBody>(&item.body); tool && !tool->done) {
      tool->result = "Interrupted: Kelvo was restarted.";
      tool->is_error = true;
      tool->done = true;
      closed = true;
    } else if (auto* ask = std::get_if<types::PermissionBody>(&item.body); ask && !ask->decision) {
      ask->decision = "expired";
      closed = true;
    }
    if (closed) {
      // The seq is unchanged, so this replaces the stored row. Once closed, an item no longer
      // matches on the next start, and the notice below is not repeated for it.
      chat_emit(id, std::move(item), true);
      changed = true;
    }
  }
  if (changed) {
    // One notice covers all the closed items. Its number comes from the table and not from the
    // last item read, because damaged rows are missing from that list but still hold their seq.
    chat_emit(id,
              {static_cast<std::int64_t>(chat_max_seq(id)) + 1, now_ms(),
               types::NoticeBody{"Kelvo was restarted while the agent was working. Send a message to "
                                 "continue where it left off.",
                                 "info"}},
              true);
  }
}

Result<std::uint64_t> Sessions::recover() {
  std::vector<std::string> chats;
  {
    // The connection is confined to this block, because the per-session steps below lock the
    // database themselves.
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    auto ids = conn->query_skipping("SELECT id FROM session WHERE archived_at IS NULL AND mode = 'chat'", {},
                                    [](const db::Row& r) { return r.text(0); });
    if (!ids) return std::move(ids).error();
    chats = std::move(*ids);
  }
  for (const std::string& id : chats) {
    import_transcript(id);
    close_open_items(id);
  }
  // Before the reset below, which leaves a session marked `error` here alone.
  if (auto reported = report_interrupted_restores(); !reported) return std::move(reported).error();
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  // This has to run before the reset, which would turn `setting_up` into `idle` and hide the
  // sessions this looks for.
  if (auto failed = fail_unmade_worktrees(*conn); !failed) return std::move(failed).error();
  // The reset below touches three statuses only, so a restart message on a chat session that is
  // already idle has to be cleared here.
  auto cleared = conn->execute(
      "UPDATE session SET last_error = NULL\n"
      "                 WHERE mode = 'chat' AND last_error LIKE 'Kelvo was restarted%'",
      {});
  if (!cleared) return std::move(cleared).error();
  // A running chat becomes idle with no error, since its transcript carries the notice; a running
  // session of another mode becomes idle with the message to resume.
  auto reset = conn->execute(
      "UPDATE session SET status = 'idle',\n"
      "                    last_error = CASE WHEN mode = 'chat' THEN NULL\n"
      "                        ELSE 'Kelvo was restarted. Resume to continue the agent.' END\n"
      "                 WHERE archived_at IS NULL AND status IN ('setting_up','running','waiting_for_input')",
      {});
  if (!reset) return std::move(reset).error();
  // Counts the sessions reset to idle, not those marked `error` above.
  return static_cast<std::uint64_t>(*reset);
}

}  // namespace kelvo::sessions
