#include "core/chat/valid_model.h"

#include <algorithm>

#include "base/unicode.h"

namespace kelvo::chat {

namespace {

bool plain_id(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

bool valid_model(std::string_view agent, std::string_view model) {
  std::string_view name = trim_white_space(model);
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    if (is_white_space(next_char(name, pos))) return false;
  }
  if (name.size() >= 4 && name.ends_with("[1m]")) name.remove_suffix(4);

  if (agent == "claude-code") {
    for (std::string_view alias : {"opus", "haiku", "fable", "sonnet", "default", "opusplan"}) {
      if (name == alias) return true;
    }
    return name.size() >= 10 && name.starts_with("claude-") && plain_id(name);
  }
  if (agent == "codex") {
    return !name.empty() &&
           (name.starts_with("gpt-") || name.starts_with("o") || name.starts_with("codex")) &&
           plain_id(name);
  }
  return true;
}

}  // namespace kelvo::chat
