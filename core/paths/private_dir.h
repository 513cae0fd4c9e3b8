// Folders only their owner may enter: the data directory and what the core
// keeps under it (the session state folders with their terminal logs, the
// uploads) hold tokens, prompts and files of the user that other accounts
// on the machine must not read.
//
// Blocking file-system calls; no lock, no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace kelvo::paths {

// Creates `dir` with every missing parent, each folder made here with mode
// 0700; folders that exist already are left as they are. The empty path
// (the working directory) needs nothing. Fails with the system's reason in
// the context "creating {folder}", naming the folder that could not be made.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Takes group and other access away from the existing folder `dir` when
// this user owns it (0755 becomes 0700; the owner's own bits stay). Gives
// the mode it had when it changed it, nothing when there was nothing to do:
// already private, owned by another user, or the empty path (the working
// directory, never changed behind the user's back). Fails with the system's
// reason in the context "making {dir} private".
Result<std::optional<mode_t>> make_dir_private(const std::filesystem::path& dir);

}  // namespace kelvo::paths
