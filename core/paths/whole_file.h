// Reading and writing a small file whole, for files the core keeps, serves
// or writes for others (not private: see write_private.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::paths {

// The bytes of the file at `path`, or nothing when it cannot be opened or a
// read fails. Blocking; meant for files of a few megabytes at most.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// Replaces the content of the file at `path` (created when missing, in
// place, with the usual mode) with `bytes`. Fails with the system's reason
// in the context "writing {path}".
Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvo::paths
