/*
 * Fills in the API-document entry of each settings operation by chaining its summary, input and
 * answer, and any refusal statuses, onto the Operation it is handed.
 */
#include "core/api/settings/docs.h"

#include "api-types/settings.h"
#include "api-types/system.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::settings::docs {

using openapi::Security;

void get_settings(openapi::Operation& o) {
  o.summary("The user's settings on this machine.")
      .returns<types::Settings>();
}

void put_settings(openapi::Operation& o) {
  o.summary("Replace the user's settings.")
      .body<types::Settings>()
      .returns<types::Settings>()
      .refuses({400, 500});
}

// `project_id` is marked as not required, matching the handler, which reads it into an optional.
void agents(openapi::Operation& o) {
  o.summary("Agents available (built-in + custom from the project's kelvo.toml) and whether installed.")
      .query("project_id", {{"type", "string"}}, false)
      .returns_list<types::AgentInfo>()
      .refuses({404, 500});
}

}  // namespace kelvo::api::settings::docs
