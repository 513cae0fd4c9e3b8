// Starting one child in a new pseudo-terminal.
//
// The child leads a new session and process group, has the terminal as its
// controlling terminal and as standard input, output and error, default
// signal dispositions, an empty signal mask and no descriptor above 2; it
// is killed when the core ends, and its group is recorded when the core
// keeps records of them (core/process/group_record.h). The
// call returns only once the child has replaced itself with the program (or
// failed to), so a process-group signal sent afterwards always reaches it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/pty/command.h"

namespace kelvo::pty {

struct SpawnedChild {
  int master = -1;  // the master side, close-on-exec; owned by the caller
  pid_t pid = -1;   // also the id of the child's session and process group
};

// Fails with context "opening a pseudo-terminal" or "starting {program}".
Result<SpawnedChild> spawn_in_pty(const PtyCommand& command);

// The child's environment as (name, value) pairs: the core's own, then
// TERM=xterm-256color and COLORTERM=truecolor, then `extra` in order; a pair
// replaces an earlier one of the same name in place.
std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra);

// `cwd` when it is a folder; otherwise the home folder: `home` (the child's
// HOME) when given and not empty, else the current user's home from the user
// database, else "/".
std::filesystem::path working_folder(const std::filesystem::path& cwd,
                                     const std::optional<std::string>& home);

// The file to execute for `program`: itself when it holds a slash, else the
// first executable regular file `<dir>/<program>` over the folders of
// `path_value` (relative ones taken from `cwd`; an empty piece is `cwd`);
// see base/path_search.h.
// When nothing fits, the error lists what was found:
//   "Unable to spawn {program} because:\n{finding}.\n...No viable candidates
//    found in PATH {path_value}" or "...\nUnable to resolve the PATH".
Result<std::string> find_program(std::string_view program,
                                 const std::filesystem::path& cwd,
                                 const std::optional<std::string>& path_value);

}  // namespace kelvo::pty
