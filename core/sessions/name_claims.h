// Which branch names and worktree folders live sessions hold.
//
// A session's row names its branch and worktree folder from the moment it
// is stored, well before its setup makes them on disk. Creation counts a
// name that a live (not archived) session's row holds as taken, and the
// clean-up of one session leaves alone whatever another live session's row
// names, so that the end of one session never removes another's work.
//
// Each check is one statement on a connection the caller holds.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/db/db.h"

namespace kelvo::sessions {

// Whether a live session of the project, other than `except`, has the
// branch `branch`.
Result<bool> branch_claimed(db::Conn& conn, std::string_view project_id, std::string_view branch,
                            std::string_view except = {});

// Whether a live session, other than `except`, has the worktree folder
// `worktree_path` (compared as stored).
Result<bool> worktree_claimed(db::Conn& conn, std::string_view worktree_path, std::string_view except = {});

}  // namespace kelvo::sessions
