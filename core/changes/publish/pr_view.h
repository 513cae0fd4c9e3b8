// Reading what `gh pr view --json url,state,isDraft,statusCheckRollup`
// prints into the pull-request status clients show.
#pragma once

#include <string_view>

#include "api-types/git.h"
#include "base/result.h"

namespace kelvo::changes {

// The pull request's address, state and draft flag, its checks in order,
// and one summary word: `none` without checks, `failing` when any check
// failed, else `pending` when any has no result yet, else `passing`. A
// state that is none of `types::pr_states` is logged and left empty.
// Missing or mistyped members take defaults; only text that is not one JSON
// value fails, with the reader's message and position.
Result<types::PrStatus> parse_pr_view(std::string_view output);

}  // namespace kelvo::changes
