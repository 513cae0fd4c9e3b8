/*
 * Turns tool results into bounded text and locates the transcript file of a conversation.
 * `result_text` flattens the JSON and `cap_result` shortens a text from the front; neither calls
 * the other, so a caller wanting both has to chain them. `claude_transcript` searches one level of
 * folders and reports every failure as no file.
 */
#include "core/chat/transcript.h"

#include <sys/stat.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/sessions/text/expand_home.h"

namespace kelvo::chat {

namespace fs = std::filesystem;

std::string result_text(const boost::json::value& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return std::string(content.get_string());
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& element : content.get_array()) {
      std::optional<std::string> piece;
      if (const auto* block = element.if_object()) {
        const auto* type = block->if_contains("type");
        if (type != nullptr && type->is_string()) {
          if (type->get_string() == "text") {
            if (const auto* text = block->if_contains("text"); text && text->is_string()) {
              piece = std::string(text->get_string());
            }
          } else if (type->get_string() == "image") {
            piece = "[image]";
          }
        }
      }
      // Blocks of another type, or with a missing or non-string text, add neither text nor a line
      // feed.
      if (!piece) continue;
      // A flag rather than a test for empty `out`: texts "" and "a" give "\na", keeping the empty
      // block's line.
      if (!first) out += '\n';
      out += *piece;
      first = false;
    }
    return out;
  }
  return boost::json::serialize(content);
}

std::string cap_result(std::string text) {
  if (text.size() <= kMaxToolResult) return text;
  // The mark comes on top of the limit: its three bytes make the result at most 24003 bytes long.
  return "\u2026" + std::string(utf8_tail(text, kMaxToolResult));
}

std::optional<fs::path> claude_transcript(std::string_view id) {
  fs::path config;
  // A value that is not valid UTF-8 is treated as unset.
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir != nullptr && is_valid_utf8(dir)) {
    config = dir;
  } else if (auto home = sessions::home_dir()) {
    config = *home / ".claude";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  fs::directory_iterator it(config / "projects", ec);
  if (ec) return std::nullopt;
  const std::string file = std::string(id) + ".jsonl";
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / file;
    // `stat` follows links, so a link to a regular file counts. Folder order is unspecified: with
    // two matches, either may be returned.
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kelvo::chat
