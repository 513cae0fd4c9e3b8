// Which model names an agent accepts.
#pragma once

#include <string_view>

namespace kelvo::chat {

// Whether `agent` accepts `model`. The name is trimmed; an empty name or one
// holding white space is refused, and a trailing "[1m]" is set aside.
// What is left is the agent's to judge (`AgentAdapter::accepts_model` of
// the built-in adapter of that id); an agent without a built-in adapter
// accepts any name.
bool valid_model(std::string_view agent, std::string_view model);

}  // namespace kelvo::chat
