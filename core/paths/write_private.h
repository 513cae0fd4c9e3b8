// Writing small private files (the start-up record, the master token, the
// settings, files written for an agent) so that a reader sees either the old
// or the new content, never a torn one, and nobody but the owner can read it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kelvo::paths {

// Replaces the file at `path` with `bytes`: they go to a temporary sibling
// of a name no other file has (`temp_path_for` with a random part before
// its extension, "core.json" -> "core.Xa9fQ2.tmp"), created new with mode
// 0600, so that no leftover file or symbolic link in its place is ever
// opened or followed; they are flushed to stable storage, and the sibling
// is renamed over `path`. The folder must exist. Blocking; meant for files
// of a few kilobytes.
//
// Every write has its own temporary file, so writers of one target (or of
// several) never tear each other's file; the last rename wins. No lock is
// taken.
//
// Errors name the target: the system's reason in the context "writing
// {path}", whichever step failed. The temporary file is removed after a
// failure and the target is untouched.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to the open file `fd`, going on after short writes
// and interrupted calls. Fails with the system's reason, or "failed to
// write whole buffer" when the file takes nothing more.
Result<void> write_all(int fd, std::string_view bytes);

// The stem of the temporary sibling of `path`: the extension of its last
// component replaced by "tmp" ("core.json" -> "core.tmp"), or ".tmp" added
// when it has none. `write_private` puts a random part before that ".tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace kelvo::paths
