// The chat context: the system-prompt addition that tells a chat agent
// where it runs and how it is expected to work (its worktree and branch
// rules, ports and environment, the setup script and dev servers, the
// core's tools, its team and board, the user's standing instructions).
//
// Built afresh each time from values the caller has looked up; never
// stored. Pure: no I/O, any thread, cannot fail. A lookup that failed is
// passed as absent and leaves its piece out. Values are inserted as stored,
// nothing escaped.
#pragma once

#include <optional>
#include <string>

#include "api-types/session.h"
#include "core/chat/context_blocks.h"
#include "config/repo_config.h"

namespace kelvo::chat {

// What the context of one session is built from.
struct ContextInputs {
  // As the session load gives it: id, branch, base_ref, worktree_path,
  // ports (the first is the main port) and team_id are read.
  types::Session session;
  // The project's repository root (its main checkout).
  std::string repo_root;
  // The session's effective configuration (commands awaiting approval
  // dropped, services the agent defined added); nothing when it could not
  // be read.
  std::optional<config::RepoConfig> config;
  // Whether the repository's commands wait for the user's approval.
  bool needs_approval = false;
  // The user's standing instructions (the settings' `instructions`).
  std::string instructions;
  // The session's place in its project's team and board, and the branch of
  // another session; without `place` the team and board blocks are left out.
  PlaceLookup* place = nullptr;
  BranchOf branch_of = [](std::string_view) { return std::optional<std::string>(); };
};

// The whole context text of the session.
std::string chat_context(const ContextInputs& inputs);

}  // namespace kelvo::chat
