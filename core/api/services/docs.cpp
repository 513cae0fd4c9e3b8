/*
 * Describes the terminal and service endpoints for the API document. Each builder fills the
 * `Operation` it is handed through chained calls.
 */
#include "core/api/services/docs.h"

#include "api-types/session.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::services::docs {

using openapi::Security;

void open_terminal(openapi::Operation& o) {
  o.summary("Open (or reuse) the user's shell in the session's worktree.")
      .path("id")
      .returns<types::TerminalOpened>()
      .refuses({400, 404, 409, 500, 503});
}

void start_service(openapi::Operation& o) {
  // The path parameters repeat the placeholders of the route, `{id}` and then `{name}`, so a
  // renamed placeholder has to change here too.
  o.summary("Start a `[run]` service (dev server) from kelvo.toml for this session.")
      .path("id")
      .path("name")
      .returns<types::Session>()
      .refuses({400, 404, 409, 500, 503});
}

void stop_service(openapi::Operation& o) {
  o.path("id")
      .path("name")
      .returns<types::Session>()
      .refuses({404, 409, 500});
}

}  // namespace kelvo::api::services::docs
