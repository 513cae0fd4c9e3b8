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
#include "base/unique_fd.h"

namespace kelvo::paths {

// Creates `dir` with every missing parent, each folder made here with mode
// 0700; folders that exist already are left as they are. The empty path
// (the working directory) needs nothing. Fails with the system's reason in
// the context "creating {folder}", naming the folder that could not be made.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Opens the folder `folder` inside the open folder `parent` (the folder
// `folder.parent_path()` names), making it with mode 0700 when missing, and
// never through a symbolic link: a link in its place, wherever it points,
// fails the call, as does anything else that is no folder. `folder` serves
// the messages and gives the name (its last component; "." and ".." are
// refused). Fails with the system's reason in the context
// "creating {folder}", or "a symbolic link is there, and none is followed"
// in that context.
Result<UniqueFd> open_private_dir_at(int parent, const std::filesystem::path& folder);

// Opens the folder `rel` (a relative path of plain names; empty for `top`
// itself) below `top`, as `open_private_dir_at` does each component in
// turn, so no link below `top` is ever followed: for folders others may
// write into (the uploads, which agents read and write), where a link
// would send what is written there anywhere on the machine. `top` is made
// when missing and is no link either (a folder of the data folder that
// someone replaced by a link is refused); its parent is the core's own
// path, made as `create_private_dirs` makes it when missing, and reached
// however its path leads.
Result<UniqueFd> open_private_dirs_below(const std::filesystem::path& top, const std::filesystem::path& rel);

// Takes group and other access away from the existing folder `dir` when
// this user owns it (0755 becomes 0700; the owner's own bits stay). Gives
// the mode it had when it changed it, nothing when there was nothing to do:
// already private, owned by another user, or the empty path (the working
// directory, never changed behind the user's back). Fails with the system's
// reason in the context "making {dir} private".
Result<std::optional<mode_t>> make_dir_private(const std::filesystem::path& dir);

}  // namespace kelvo::paths
