// Writing small private files (the start-up record, the master token, the
// settings, files written for an agent) so that a reader sees either the old
// or the new content, never a torn one, and nobody but the owner can read it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kelvo::paths {

// Replaces the file at `path` with `bytes`: they go to a temporary sibling
// (see `temp_path_for`) opened without following a symbolic link and set to
// mode 0600, are flushed to stable storage, and the sibling is renamed over
// `path`. The folder must exist. Blocking; meant for files of a few
// kilobytes.
//
// Writers of the same temporary file in this process take turns, so two
// writers of one target (or of `core.json` and `core.token`, which share
// `core.tmp`) never tear each other's file; the last rename wins.
//
// Errors: a failure to open, write or sync is the bare system error; a
// failed rename has the context "writing {path}". The temporary file is left
// behind after a failure and the target is untouched.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// The temporary sibling of `path`: the extension of its last component
// replaced by "tmp" ("core.json" -> "core.tmp"), or ".tmp" added when it has
// none.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace kelvo::paths
