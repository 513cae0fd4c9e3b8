// The errors of the services that callers tell apart.
//
// A missing entity and a request the current state forbids carry the kinds
// of base/error.h, which survive any added context so that the HTTP layer
// can answer 404 and 409. A request the service refuses otherwise is marked
// Invalid (400); its own failures keep the Internal default (500).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::sessions {

// "{entity} not found", e.g. "session not found". Entities named by the
// service: session, project, checkpoint, card, teammate, team, team lead,
// team member, comment, permission request, upload.
inline Error not_found(std::string_view entity) { return Error::not_found(entity); }

// The message as is, marked as a conflict with the current state.
inline Error conflict(std::string message) { return Error::conflict(std::move(message)); }

// "agent {} is not available in this project": the session's agent is not
// offered by the project's effective configuration. Marked Invalid.
Error agent_unavailable(std::string_view agent);

// "The commands in this project's kelvo.toml are new or changed. Review and
// approve them in Kelvo (Review setup commands) first.": what the project's
// configuration would run waits for the user's approval. A conflict.
Error commands_need_approval();

// "chat sessions are not supported yet; use terminal mode": a chat session
// whose agent runs no chat of the kind asked for. Marked Invalid.
Error chat_unsupported();

// "the session is archived": work asked of a session whose worktree is
// gone, or going under its clean-up, and of which nothing runs again. A
// conflict.
inline Error session_archived() { return Error::conflict("the session is archived"); }

// "the session's worktree is missing ({path})": the operation needs the
// session's worktree folder and there is none. Marked Invalid.
Error worktree_missing(std::string_view path);

}  // namespace kelvo::sessions
