/*
 * Supplies the wording and value sets that the schemas of the project records show. The header
 * decides each member's type and initial value, and the entries here add what the type can't say,
 * such as what an empty text means or which texts a string may hold. An entry names its member as
 * text, so a member renamed in the header has to be renamed here too.
 */
#include "api-types/project.h"

#include "api-types/trust.h"

namespace kelvo::types {

// `trust` is a string in the record, and its choices come from TrustStatus. The description spells
// out the same states by hand, so a change to that enum needs a change here.
json::RecordSpec record_spec(const Project*) {
  return {.name = "Project",
          .fields = {
              {.member = "config_diagnostics",
               .description = "Problems in `kelvo.toml` (errors and warnings) to show the user."},
              {.member = "trust",
               .description =
                   "Whether Kelvo may run the commands in the main checkout's kelvo.toml (`[setup]`,\n"
                   "`[run]`, `[teardown]`, `[env]`, `[agents]`): `trusted` (the user approved them or\n"
                   "wrote the file in Kelvo), `needs_approval` (new or changed since; nothing runs until\n"
                   "the user reviews them) or `none` (no commands to approve).",
               .values = json::enum_names<TrustStatus>},
          }};
}

// `defaulted` lets the key be missing: a body with only `path` reads with `init` false, so making
// a repository has to be asked for.
json::RecordSpec record_spec(const RegisterProject*) {
  return {.name = "RegisterProject",
          .fields = {
              {.member = "path", .description = "Any path inside the repository."},
              {.member = "init",
               .description = "The folder isn't a git repository yet: make it one (git init and a first commit)\n"
                              "so teammates can each work on their own copy.",
               .defaulted = true},
          }};
}

json::RecordSpec record_spec(const UpdateProject*) {
  return {.name = "UpdateProject",
          .fields = {
              {.member = "name",
               .description = "Display name (also saved as `[project] name` when the project has a kelvo.toml)."},
              {.member = "default_agent",
               .description = "Empty string clears the project's own default (the global one applies)."},
          }};
}

// Only `name` has to be sent. `parent` and `team` are optionals, and the folder named as the
// default for `parent` is wording only: nothing here fills it in.
json::RecordSpec record_spec(const CreateWorkspace*) {
  return {.name = "CreateWorkspace",
          .description =
              "A new, empty workspace for work that isn't code (marketing, sales, research): Kelvo creates\n"
              "the folder, makes it a git repository (so every member gets its own copy) and adds it.",
          .fields = {
              {.member = "name", .description = "Shown in the sidebar; also the folder name (made safe)."},
              {.member = "parent", .description = "Where to create it; defaults to `~/Kelvo`."},
              {.member = "team",
               .description = "Team template to suggest for it (saved in its kelvo.toml), e.g. `campaign`."},
          }};
}

json::RecordSpec record_spec(const PickedFolder*) {
  return {.name = "PickedFolder",
          .description = "The folder the user picked in the system dialog, if any.",
          .fields = {
              {.member = "is_repo", .description = "It's inside a git repository (else adding it needs `init`)."},
          }};
}

}  // namespace kelvo::types
