// Which model names an agent accepts.
#pragma once

#include <string_view>

namespace kelvo::chat {

// Whether `agent` accepts `model`. The name is trimmed; an empty name or one
// holding white space is refused, and a trailing "[1m]" is set aside.
// "claude-code" accepts its aliases (opus, haiku, fable, sonnet, default,
// opusplan) and full ids "claude-..." of at least ten bytes; "codex" accepts
// names starting with "gpt-", "o" or "codex"; both only in a-z, 0-9, '-' and
// '.'. Every other agent accepts any name.
bool valid_model(std::string_view agent, std::string_view model);

}  // namespace kelvo::chat
