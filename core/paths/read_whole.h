// Reading a small file the core keeps or serves, whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::paths {

// The bytes of the file at `path`, or nothing when it cannot be opened or a
// read fails. Blocking; meant for files of a few megabytes at most.
std::optional<std::string> read_whole(const std::filesystem::path& path);

}  // namespace kelvo::paths
