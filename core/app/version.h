// The version of this core, as `--version`, core.json and the API report it.
#pragma once

#include <string_view>

namespace kelvo::app {

inline constexpr std::string_view kVersion = "0.2.4";

}  // namespace kelvo::app
