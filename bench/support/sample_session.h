// A realistic session record for the benchmarks that encode or publish
// one: a chat session of Claude Code with its prompt, branch, worktree,
// ports, an agent and a setup process and a running service. `n` varies its
// id, title, branch, status and times, and whether it has a model, an error
// and unread output, so that no two records of a list are alike.
#pragma once

#include "api-types/session.h"

namespace kelvo::bench {

types::Session sample_session(int n);

}  // namespace kelvo::bench
