/*
 * Describes each project operation for the API document: its inputs, its success response and the
 * refusals its handler gives. Builders and handlers do not check each other, so a change to a
 * handler's inputs or statuses has to be made here as well. Refusals that come from reading the
 * inputs are left to Operation, which adds them when it prints.
 */
#include "core/api/projects/docs.h"

#include "api-types/project.h"
#include "api-types/trust.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::projects::docs {

using openapi::Security;

namespace {

// A plain list of names has no record type, hence no component to refer to. response takes its
// schema by value, so each use is a copy.
const boost::json::object kStringList{{"type", "array"}, {"items", {{"type", "string"}}}};

}  // namespace

void list_projects(openapi::Operation& o) {
  o.returns_list<types::Project>()
      .refuses({500});
}

void register_project(openapi::Operation& o) {
  o.summary("Register the git repository containing `path`.")
      .body<types::RegisterProject>()
      .returns<types::Project>()
      .refuses({400, 500});
}

// 400 is not in the list of refusals because reading the path and query already brings it. Both
// flags count as false when left out.
void remove_project(openapi::Operation& o) {
  o.summary("Remove a project from Kelvo (the folder stays). 409 while it has sessions, unless\n"
            "`archive_sessions`.")
      .path("id")
      .query("archive_sessions", {{"type", "boolean"}}, false, "Also archive the project's teams and sessions.")
      .query("discard_changes", {{"type", "boolean"}}, false, "Archive them even with uncommitted changes.")
      .empty(204)
      .refuses({404, 409, 500});
}

void update_project(openapi::Operation& o) {
  o.summary("Change a project's base branch or default agent.")
      .path("id")
      .body<types::UpdateProject>()
      .returns<types::Project>()
      .refuses({400, 404, 500});
}

void branches(openapi::Operation& o) {
  o.path("id")
      .response(200, kStringList)
      .refuses({404, 500});
}

void create_workspace(openapi::Operation& o) {
  o.summary("Create an empty workspace (folder + git) for work that isn't code, and add it as a project.")
      .body<types::CreateWorkspace>()
      .returns<types::Project>()
      .refuses({400, 409, 500});
}

void config_trust(openapi::Operation& o) {
  o.summary("What the project's kelvo.toml would run (commands, and env variable names, not values) and\n"
            "whether the user approved it; what changed since the last approval.")
      .path("id")
      .returns<types::ConfigTrust>()
      .refuses({404, 500});
}

void approve_config(openapi::Operation& o) {
  o.summary("Approve the commands in the project's kelvo.toml, as reviewed (`hash`; 409 if the file\n"
            "changed since). Setup, dev servers and teardown run from then on.")
      .path("id")
      .body<types::ApproveConfig>()
      .returns<types::Project>()
      .refuses({400, 404, 409, 500});
}

}  // namespace kelvo::api::projects::docs
