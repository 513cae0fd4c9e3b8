// Finding an agent program on the core's PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvo::adapters {

// The first `<dir>/<name>` over the non-empty pieces of the core's PATH that
// is a regular file after following symbolic links; nothing when PATH is
// unset or nothing matches. Whether the file is executable plays no part:
// the start reports that. Looked up afresh at every call, so a program
// installed while the core runs is found without a restart. `name` is a
// bare program name; the walk is base/path_search.h's.
std::optional<std::filesystem::path> which(std::string_view name);

}  // namespace kelvo::adapters
