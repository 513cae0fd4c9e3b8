/*
 * Describes the two upload operations for the API document: parameters, body, reply and refusals.
 * Nothing here is derived from the handlers, so a change there must be repeated here.
 */
#include "core/api/uploads/docs.h"

#include "api-types/system.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::uploads::docs {

using openapi::Security;

void upload(openapi::Operation& o) {
  o.summary("Attach a file (the raw bytes as the body, at most 25 MB). Messages then mention its path\n"
            "so the agent can open it.")
      .query("name", {{"type", "string"}}, true, "The file's name.")
      .query("project", {{"type", "string"}}, false, "The project it's for: only that project's agents can read it.")
      // The bytes are stored as sent, whatever type the client names them.
      .raw_body("*/*", openapi::binary_schema())
      .returns<types::Upload>()
      .refuses({400, 404, 500});
}

void get_upload(openapi::Operation& o) {
  // The handler answers a missing and an unreadable file alike, so one 404 stands for both.
  o.summary("An attached file (for previews). Only files inside Kelvo's uploads folder.")
      .path("id")
      .path("name")
      .returns_bytes(200)
      .refuses({404});
}

}  // namespace kelvo::api::uploads::docs
