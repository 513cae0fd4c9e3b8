/*
 * Describes the session endpoints for the API document, covering parameters, bodies, results and
 * refusals. Each builder only fills in the `Operation` it receives, so the builders don't depend
 * on each other or on a call order. Nothing here ties an entry to its handler's behaviour, so a
 * changed status or body has to be changed in both places.
 */
#include "core/api/sessions/docs.h"

#include "api-types/session.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::sessions::docs {

using openapi::Security;

void rename_session(openapi::Operation& o) {
  o.summary("Rename a session.")
      .path("id")
      .body<types::RenameSession>()
      .returns<types::Session>()
      .refuses({400, 404, 409, 500});
}

void list_sessions(openapi::Operation& o) {
  o.query("include_archived", {{"type", "boolean"}}, false, "Include archived sessions (default false).")
      .returns_list<types::Session>()
      .refuses({500});
}

void create_session(openapi::Operation& o) {
  // The adjacent literals join into one string, and the `\n` is the only break between its two
  // lines.
  o.summary("Create a session: worktree + branch, setup script, then the agent. Returns immediately\n"
            "with status `setting_up`; progress arrives as `session_updated` events.")
      .body<types::CreateSession>()
      .returns<types::Session>()
      .refuses({400, 404, 500, 503});
}

void get_session(openapi::Operation& o) {
  o.path("id")
      .returns<types::Session>()
      .refuses({404, 500});
}

void input(openapi::Operation& o) {
  o.summary("Send a follow-up message to the agent (typed into its terminal).")
      .path("id")
      .body<types::SessionInput>()
      .empty(204)
      .refuses({400, 404, 409, 500, 503});
}

void interrupt(openapi::Operation& o) {
  // Success is documented as a bare 204, matching the `no_body(204)` of the handler.
  o.path("id")
      .empty(204)
      .refuses({400, 404, 409, 500});
}

void run_setup(openapi::Operation& o) {
  // 202 fits a handler that answers before the script has finished. The 409 covers both commands
  // that await approval and a setup already running.
  o.summary("Run the project's `[setup]` script in this session's worktree (installs, migrations…).\n"
            "Returns at once; progress shows in the session's `setup_status` and its setup log.")
      .path("id")
      .empty(202)
      .refuses({400, 404, 409, 500});
}

void resume(openapi::Operation& o) {
  // Unlike `input` and `interrupt`, this returns the session, which the handler reads back after
  // the start.
  o.summary("Restart the agent (resuming its conversation when the agent supports it).")
      .path("id")
      .returns<types::Session>()
      .refuses({400, 404, 409, 500, 503});
}

void mark_read(openapi::Operation& o) {
  o.path("id")
      .empty(204)
      .refuses({404, 500});
}

void archive(openapi::Operation& o) {
  // `optional_body` documents that the request may come without a body, where `create_session` and
  // `input` use `body`.
  o.summary("Archive: teardown, remove the worktree, keep the branch (unless asked) and the transcript.\n"
            "Refused with 409 if the worktree has uncommitted changes and `discard_changes` is false.")
      .path("id")
      .optional_body<types::ArchiveRequest>()
      .empty(204)
      .refuses({404, 409, 500});
}

}  // namespace kelvo::api::sessions::docs
