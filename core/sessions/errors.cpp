/*
 * Words the refusals that need more than a one-line helper and marks each as a conflict or as an
 * invalid request.
 */
#include "core/sessions/errors.h"

namespace kelvo::sessions {

Error agent_unavailable(std::string_view agent) {
  std::string message = "agent ";
  message += agent;
  message += " is not available in this project";
  return Error::invalid(std::move(message));
}

Error commands_need_approval() {
  return Error::conflict(
      "The commands in this project's kelvo.toml are new or changed. Review and approve them in Kelvo "
      "(Review setup commands) first.");
}

Error chat_unsupported() { return Error::invalid("chat sessions are not supported yet; use terminal mode"); }

// The path goes into the message unquoted and unchanged, so an empty one shows as `()`.
Error worktree_missing(std::string_view path) {
  std::string message = "the session's worktree is missing (";
  message += path;
  message += ")";
  return Error::invalid(std::move(message));
}

}  // namespace kelvo::sessions
