// Reading the version git reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kelvo::git {

// (major, minor) from the output of `git --version`: its third
// white-space separated word, split at '.'; each part an unsigned 32-bit
// decimal with at most one leading '+'. None when the output has no such
// word or a part is not such a number.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view output);

// Whether a version is at least the oldest git the core works with (2.38).
bool supported_version(std::uint32_t major, std::uint32_t minor);

}  // namespace kelvo::git
