/*
 * Builds the schema texts of the onboarding records. Each function is chosen by overload on its
 * pointer type and never reads the pointer, so a null one of the right type is enough. Only
 * members that need wording or a set of values get an entry; the others are known from the
 * describe lists in the header.
 */
#include "api-types/onboarding.h"

namespace kelvo::types {

json::RecordSpec record_spec(const ConfigSuggestion*) {
  return {.name = "ConfigSuggestion",
          .fields = {
              {.member = "detected",
               .description = "Human-readable stacks found, e.g. `[\"Django (uv)\", \"Vite + React (pnpm) in "
                              "frontend/\"]`."},
              {.member = "toml", .description = "Proposed kelvo.toml content."},
              {.member = "notes", .description = "Things the user should check before saving."},
              {.member = "exists", .description = "A kelvo.toml already exists in the main checkout."},
          }};
}

json::RecordSpec record_spec(const RepoSuggestion*) {
  return {.name = "RepoSuggestion",
          .fields = {
              {.member = "last_active",
               .description = "Last activity (mtime of `.git/index` or `.git/HEAD`), unix ms."},
          }};
}

// `target` is plain text in the struct, so the names of OpenTarget are attached here. They are
// passed as a function, not called, and follow the enum when it changes.
json::RecordSpec record_spec(const OpenRequest*) {
  return {.name = "OpenRequest",
          .fields = {
              {.member = "target",
               .description = "`editor` (Cursor, VS Code, Zed, Windsurf) or `folder` (file manager).",
               .values = json::enum_names<OpenTarget>},
          }};
}

json::RecordSpec record_spec(const OpenResult*) {
  return {.name = "OpenResult",
          .fields = {
              {.member = "opened_with", .description = "What was opened, e.g. \"Cursor\"."},
          }};
}

}  // namespace kelvo::types
