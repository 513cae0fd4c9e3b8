// Reading the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// The value of environment variable `name` when it is set and is valid
// UTF-8 text; nothing otherwise (a value that is not text counts as unset).
std::optional<std::string> env_text(const char* name);

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// `bytes` as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kelvo
