/*
 * Each builder fills one `Operation` through chained setters: a summary, then the inputs, the
 * success schema and the refusals. The entries only describe the handlers of the same names, so a
 * change to a handler's inputs or results has to be repeated here by hand. `refuses` lists problem
 * answers alone: `collect` adds those of the layers around the routes, and `to_json` adds what
 * reading the declared inputs can refuse.
 */
#include "core/api/onboarding/docs.h"

#include "api-types/config_edit.h"
#include "api-types/onboarding.h"
#include "api-types/project.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::onboarding::docs {

using openapi::Security;

void suggest_config(openapi::Operation& o) {
  o.summary("Detect the project's stack and propose a kelvo.toml (nothing is written).")
      .path("id")
      .returns<types::ConfigSuggestion>()
      .refuses({400, 404, 500});
}

void pick_folder(openapi::Operation& o) {
  // No input is declared because the handler ignores its request. Without a 500 in the list,
  // `collect` adds no 503 or 507 either.
  o.summary("Open the system's folder picker on this computer (to add a project).")
      .returns<types::PickedFolder>()
      .refuses({400});
}

void repo_suggestions(openapi::Operation& o) {
  // Optional here because the handler reads `limit` into a `std::optional` and hands an absent one
  // on unset. The 12 is description text only and sets nothing.
  o.summary("Git repositories found in common code folders on this machine, newest activity first,\n"
            "excluding registered projects. Powers one-click \"add your first repository\".")
      .query("limit", {{"type", "integer"}, {"minimum", 0}}, false, "Max results (default 12).")
      .returns_list<types::RepoSuggestion>()
      .refuses({400, 500});
}

void save_config(openapi::Operation& o) {
  o.summary("Save kelvo.toml into the project's main checkout (validated; 409 if it exists and\n"
            "`overwrite` is false). New sessions use it even before it is committed.")
      .path("id")
      .body<types::SaveConfig>()
      .returns<types::Project>()
      .refuses({400, 404, 409, 500});
}

void propose_config(openapi::Operation& o) {
  o.summary("Ask Claude for a kelvo.toml edit from a plain-words description. Returns the current and\n"
            "proposed file and whether the proposal matches the schema; nothing is written.")
      .path("id")
      .body<types::ProposeConfig>()
      .returns<types::ConfigProposal>()
      .refuses({400, 404, 500});
}

void open_in(openapi::Operation& o) {
  o.summary("Open the session's worktree in the user's editor or file manager (local cores only).")
      .path("id")
      .body<types::OpenRequest>()
      .returns<types::OpenResult>()
      .refuses({400, 404, 409, 500});
}

}  // namespace kelvo::api::onboarding::docs
