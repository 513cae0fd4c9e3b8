// A chat transcript after a restart: the terminal's conversation imported,
// what the previous run left open closed.
#include "core/chat/chat.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/paths/whole_file.h"
#include "core/chat/transcript.h"
#include "core/log/log.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "core/time/rfc3339.h"
#include "json/codec.h"
#include "json/members.h"

namespace kelvo::chat {

using namespace sessions;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions";

const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  return obj.if_contains(key);
}

bool flag(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::string text_or(const boost::json::object& obj, std::string_view key, std::string_view fallback) {
  return json::text_or(&obj, key, fallback);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::optional<std::string> text = paths::read_whole(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;  // not UTF-8 text
  return text;
}

}  // namespace

// Imports Claude Code's own transcript of a conversation that was carried
// on in its terminal, so that the chat can resume it.
void Chat::import_transcript(const std::string& id) {
  auto row = core_->load(id);
  if (!row) return;
  auto items = stored_chat_items(id);
  if (!items || !items->empty() || !row->agent_session_id) return;
  const std::optional<fs::path> file = claude_transcript(*row->agent_session_id);
  if (!file) return;
  const std::optional<std::string> text = read_text(*file);
  if (!text) return;

  std::int64_t counter = 0;
  std::map<std::string, types::ChatItem> open_tools;
  auto store = [&](types::ChatItem item) { chat_emit(id, std::move(item), true); };

  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // The JSON reader's own depth, not the generic parser's 32: a tool's
    // input may nest deeper than that.
    auto read = json::read<boost::json::value>(line);
    if (!read || !read->is_object()) continue;
    const boost::json::object& obj = read->get_object();
    if (flag(obj, "isMeta") || flag(obj, "isSidechain") || flag(obj, "isCompactSummary") ||
        flag(obj, "isVisibleInTranscriptOnly")) {
      continue;
    }
    const std::string type = text_or(obj, "type", "");
    if (type != "user" && type != "assistant") continue;

    std::int64_t at = now_ms();
    if (const auto* ts = member(obj, "timestamp"); ts && ts->is_string()) {
      if (auto parsed_ts = parse_rfc3339_ms(ts->get_string())) at = *parsed_ts;
    }
    const boost::json::value* content = nullptr;
    if (const auto* message = member(obj, "message"); message && message->is_object()) {
      content = member(message->get_object(), "content");
    }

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
          fresh.push_back({0, at,
                           types::ToolBody{text_or(b, "id", ""), text_or(b, "name", "tool"),
                                           input ? *input : boost::json::value(), std::nullopt, false,
                                           false}});
        }
      }
    } else {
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
            if (it == open_tools.end()) continue;
            types::ChatItem item = std::move(it->second);
            open_tools.erase(it);
            auto& tool = std::get<types::ToolBody>(item.body);
            const auto* result = member(b, "content");
            const auto* is_error = member(b, "is_error");
            tool.result = cap_result(result_text(result ? *result : boost::json::value()));
            tool.is_error = is_error && is_error->is_bool() && is_error->get_bool();
            tool.done = true;
            store(std::move(item));
          }
        }
      }
      const std::string_view trimmed = trim_white_space(collected);
      if (!trimmed.empty() && trimmed.front() != '<') {
        fresh.push_back({0, at, types::UserBody{std::string(trimmed)}});
      }
    }
    for (types::ChatItem& item : fresh) {
      item.seq = ++counter;
      if (const auto* tool = std::get_if<types::ToolBody>(&item.body)) open_tools.emplace(tool->id, item);
      store(std::move(item));
    }
  }
  for (auto& [tool_id, item] : open_tools) {
    std::get<types::ToolBody>(item.body).done = true;
    store(std::move(item));
  }
  if (counter > 0) {
    store({counter + 1, now_ms(),
           types::NoticeBody{"Earlier conversation from the terminal. Send a message to continue it here.",
                             "info"}});
  }
}

// Whether the previous run left the session in a turn that never ended: it
// read `running` or `waiting_for_input`, and its transcript's last turn item
// is the user's message. Nothing ends that turn any more: its process died
// with the run (what it streamed, never stored, with it).
bool Chat::turn_cut_off(const std::string& id) {
  auto row = core_->load(id);
  if (!row) return false;
  const types::SessionStatus status = row->session.status;
  if (status != types::SessionStatus::running && status != types::SessionStatus::waiting_for_input) return false;
  auto last = last_turn_item(id);
  return last && *last && std::holds_alternative<types::UserBody>((*last)->body);
}

// Closes what the previous run left open in a chat transcript, and says
// that a turn was cut off.
void Chat::close_open_items(const std::string& id) {
  auto items = stored_chat_items(id);
  if (!items) return;
  // Asked before anything changes: the items closed below are the turn's.
  bool changed = turn_cut_off(id);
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
      chat_emit(id, std::move(item), true);
      changed = true;
    }
  }
  if (!changed) return;
  // Without the maximum the notice has no number of its own: it would
  // overwrite an item.
  const auto max = chat_max_seq(id);
  if (!max) {
    log::warn(kTarget, "chat event", {{"session", id}, {"error", log::long_form(max.error())}});
    return;
  }
  chat_emit(id,
            {static_cast<std::int64_t>(*max) + 1, now_ms(),
             types::NoticeBody{"Kelvo was restarted while the agent was working. Send a message to "
                               "continue where it left off.",
                               "info"}},
            true);
}

void Chat::recover_transcript(const std::string& id) {
  import_transcript(id);
  close_open_items(id);
}

}  // namespace kelvo::chat
