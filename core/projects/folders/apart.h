// The folders a project is never made of: Kelvo's data folder, and for a
// repository the core makes (`init`), the user's home folder and its hidden
// folders. Folders are compared as the file system knows them, so that no
// link, "..", or second mount (a bind mount) of a folder or of one holding
// it hides where it lies: by device and inode along their real paths, and
// by their places in their file systems (mount_table.h).
//
// Blocking (a few file-system look-ups and a read of the mount table); no
// state, any thread.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "core/projects/folders/mount_table.h"

namespace kelvo::projects {

// Refuses a project at `folder` that is Kelvo's data folder `data_dir`,
// lies inside it or holds it: the data folder holds the master token, the
// database, the account's secret and every session's worktree, which a
// project holding it would commit (with `init`) and hand to each of its
// sessions' worktrees, and a project inside it would mix the user's work
// with the core's own files. A folder still to be made counts where it
// would be. A folder that cannot be resolved passes, left to the later
// steps, which say why.
Result<void> apart_from_data(const std::filesystem::path& folder, const std::filesystem::path& data_dir);
// Refuses to make a repository (`init`) of the user's home folder `home`
// or of a folder holding it, compared as `apart_from_data` compares: its
// first commit would take every file in it, keys and tokens among them.
// Fails with "{folder} is your home folder and holds your secrets; register
// a folder in it instead" or "{folder} holds your home folder {home} and
// its secrets; register a folder that doesn't" (Invalid).
Result<void> init_apart_from_home(const std::filesystem::path& folder, const std::filesystem::path& home);
// Refuses to make a repository of a hidden folder of the home folder `home`
// (its entries whose names start with ".", such as `.ssh`, `.gnupg` or
// `.config`) or of any folder inside one: they hold keys, tokens and the
// settings of the user's programs. A hidden folder counts however it is
// reached: by a path, by a link (an entry that is a link counts as the
// folder it leads to, unless that holds the home folder), or through a
// second mount of it, of a folder inside it or of the home folder.
// Fails with "{folder} is a hidden folder of your home folder and may hold
// your secrets; register another folder instead" or "{folder} is in
// {hidden folder}, a hidden folder of your home folder that may hold your
// secrets; register another folder instead", naming the home folder's
// entry (Invalid). Lists the home folder.
Result<void> init_apart_from_hidden_home(const std::filesystem::path& folder, const std::filesystem::path& home);

// The same, with the mount table given rather than read.
Result<void> apart_from_data(const std::filesystem::path& folder, const std::filesystem::path& data_dir,
                             const MountTable& mounts);
Result<void> init_apart_from_home(const std::filesystem::path& folder, const std::filesystem::path& home,
                                  const MountTable& mounts);
Result<void> init_apart_from_hidden_home(const std::filesystem::path& folder, const std::filesystem::path& home,
                                         const MountTable& mounts);

}  // namespace kelvo::projects
