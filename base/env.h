// Reading the process environment.
#pragma once

#include <optional>
#include <string>

namespace kelvo {

// The value of environment variable `name` when it is set and is valid
// UTF-8 text; nothing otherwise (a value that is not text counts as unset).
std::optional<std::string> env_text(const char* name);

}  // namespace kelvo
