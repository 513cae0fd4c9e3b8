// Reading what Claude Code itself keeps of a conversation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace kelvo::chat {

// The text of a tool result: a string as is; of a list of content blocks,
// the "text" blocks' texts and "[image]" for image blocks, joined by line
// feeds; null gives the empty text; any other value its compact JSON.
std::string result_text(const boost::json::value& content);

// The most of a tool result's text that is kept, in bytes.
inline constexpr std::size_t kMaxToolResult = 24000;

// A tool result of more than `kMaxToolResult` bytes keeps its end, behind
// "…" (a character is never cut, so the end kept may be a little shorter).
std::string cap_result(std::string text);

// The transcript file Claude Code keeps for conversation `id`: the first
// "<id>.jsonl" regular file in a folder under "projects" of its
// configuration folder ($CLAUDE_CONFIG_DIR, else ~/.claude). None when there
// is no such file.
std::optional<std::filesystem::path> claude_transcript(std::string_view id);

}  // namespace kelvo::chat
